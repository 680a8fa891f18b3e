// orvex_fit.cpp - orvex_fit: the five per-pixel models without messages or files, with a status per pixel.
//
// The fwFit_*_c entry points of the record interface print their messages and the magnitude fitter writes
// its debug log. Library users (the Python package first) call orvex_fit instead: the same echo model, the
// same per-pixel models and the same pixel loop, so the results are bit-identical, but nothing reaches
// standard output, standard error or the file system, and the caller learns how every pixel's minimiser
// run ended. Statuses are kept privately and copied out with the results, so a failed call writes nothing.
// The common-phase model has no fwFit_*_c of the record interface: it is this library's own.
#include <algorithm>
#include <string>
#include <vector>

#include "api/guard.hpp"
#include "core/echo_model.hpp"
#include "core/errors.hpp"
#include "core/fit_results.hpp"
#include "fit/complex_model.hpp"
#include "fit/magnitude_model.hpp"
#include "fit/mixed_model.hpp"
#include "fit/pixel_loop.hpp"
#include "fit/varpro_model.hpp"
#include "orvex.h"

namespace orvex {
namespace {

// Set-up, fit and copy-out of one model: the echo model with the model's own 2 pi, the result planes, the
// pixels over `n_threads` threads.
template <class Pixels>
void fit_model(imDataParams_str *imData, algoParams_str *algo, initParams_str *init, outParams_str *out,
               uint8_t *status, int32_t n_threads) {
    if (!imData || !algo || !init || !out) throw InvalidRecord("null record");
    EchoModel model;
    initialize_echo_model(*imData, *algo, Pixels::kTwoPi, model);
    FitResults results;
    results.allocate(model);
    // An empty plane or stack needs no array; every other output must have one.
    const bool planes = model.plane_size() > 0, stacks = model.stack_size() > 0;
    if ((planes && (!out->r2starmap || !out->fm || !out->wat_r || !out->fat_r || !out->wat_i || !out->fat_i)) ||
        (stacks && (!out->fit_r || !out->fit_i)))
        throw InvalidRecord("null output array");
    std::vector<uint8_t> statuses(allocation_size(model.plane_size()));
    fit_pixels_on_threads(Pixels(PixelSource{&model, imData, init}), results, statuses.data(), n_threads);
    results.copy_to(*out);
    if (status) std::copy(statuses.begin(), statuses.end(), status);
}

using ModelFit = void (*)(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *, uint8_t *,
                          int32_t);

// Indexed by the ORVEX_MODEL_* numbers.
const ModelFit kModels[] = {
    fit_model<ComplexPixels>,    // ORVEX_MODEL_COMPLEX
    fit_model<MagnitudePixels>,  // ORVEX_MODEL_MAGNITUDE
    fit_model<MixedPixels>,      // ORVEX_MODEL_MIXED
    fit_model<VarproPixels>,     // ORVEX_MODEL_VARPRO
    fit_model<CommonPhasePixels>,  // ORVEX_MODEL_COMMON_PHASE
};
constexpr int32_t kModelCount = sizeof kModels / sizeof kModels[0];

}  // namespace
}  // namespace orvex

extern "C" ORVEX_API void orvex_fit(int32_t model, imDataParams_str *imData, algoParams_str *algo,
                                    initParams_str *init, outParams_str *out, uint8_t *status, int32_t n_threads) {
    orvex::run_silently("orvex_fit", [&] {
        if (model < 0 || model >= orvex::kModelCount)
            throw orvex::InvalidRecord(
                "model must be one of ORVEX_MODEL_COMPLEX, _MAGNITUDE, _MIXED, _VARPRO, _COMMON_PHASE, got " +
                std::to_string(model));
        orvex::kModels[model](imData, algo, init, out, status, n_threads);
    });
}
