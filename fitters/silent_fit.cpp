// silent_fit.cpp - orvex_fit: the four per-pixel fitters without messages or files, with a status per pixel.
//
// The fwFit_*_c entry points keep the interface their callers were built against, messages and the
// magnitude fitter's debug log included. Library users (the Python package first) call orvex_fit instead:
// the same fitter set-up and the same core pixel loop, so the results are bit-identical, but nothing reaches
// standard output, standard error or the file system, and the caller learns how every pixel's minimiser run
// ended. A failure is kept for orvex_last_error() only.
#include <string>

#include "../boundary/c_boundary.hpp"
#include "complex_ls.hpp"
#include "fitter_setup.hpp"
#include "magnitude_ls.hpp"
#include "mixed_ls.hpp"
#include "orvex.h"
#include "varpro_ls.hpp"

namespace {

using SilentFit = void (*)(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *, uint8_t *,
                           int32_t);

// Indexed by the ORVEX_MODEL_* numbers.
const SilentFit kModels[] = {
    orvex::fit_silently<fwFit_ComplexLS_1r2star, orvex::ComplexPixels>,  // ORVEX_MODEL_COMPLEX
    orvex::fit_silently<fwFit_MagnLS_1r2star, orvex::MagnitudePixels>,   // ORVEX_MODEL_MAGNITUDE
    orvex::fit_silently<fwFit_MixedLS_1r2star, orvex::MixedPixels>,      // ORVEX_MODEL_MIXED
    orvex::fit_silently<fwFit_VarproLS_1r2star, orvex::VarproPixels>,    // ORVEX_MODEL_VARPRO
};
constexpr int32_t kModelCount = sizeof kModels / sizeof kModels[0];

}  // namespace

extern "C" ORVEX_API void orvex_fit(int32_t model, imDataParams_str *imData, algoParams_str *algo,
                                    initParams_str *init, outParams_str *out, uint8_t *status, int32_t n_threads) {
    orvex::run_silently("orvex_fit", [&] {
        if (model < 0 || model >= kModelCount)
            throw orvex::InvalidRecord("model must be one of ORVEX_MODEL_COMPLEX, _MAGNITUDE, _MIXED, _VARPRO, got " +
                                       std::to_string(model));
        kModels[model](imData, algo, init, out, status, n_threads);
    });
}
