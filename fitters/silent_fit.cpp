// silent_fit.cpp - orvex_fit: the four per-pixel fitters without messages or files, with a status per pixel.
//
// The fwFit_*_c entry points keep the interface their callers were built against, messages and the
// magnitude fitter's debug log included. Library users (the Python package first) call orvex_fit instead:
// the same fitter set-up and the same core pixel loop, so the results are bit-identical, but nothing reaches
// standard output, standard error or the file system, and the caller learns how every pixel's minimiser run
// ended. A failure is kept for orvex_last_error() only.
#include "../boundary/c_boundary.hpp"
#include "complex_ls.hpp"
#include "fitter_setup.hpp"
#include "magnitude_ls.hpp"
#include "mixed_ls.hpp"
#include "orvex.h"
#include "varpro_ls.hpp"

extern "C" ORVEX_API void orvex_fit(int32_t model, imDataParams_str *imData, algoParams_str *algo,
                                    initParams_str *init, outParams_str *out, uint8_t *status, int32_t n_threads) {
    (void)n_threads;
    orvex::run_silently("orvex_fit", [&] {
        switch (model) {
        case ORVEX_MODEL_COMPLEX:
            return orvex::fit_silently<fwFit_ComplexLS_1r2star, orvex::ComplexPixels>(imData, algo, init, out, status);
        case ORVEX_MODEL_MAGNITUDE:
            return orvex::fit_silently<fwFit_MagnLS_1r2star, orvex::MagnitudePixels>(imData, algo, init, out, status);
        case ORVEX_MODEL_MIXED:
            return orvex::fit_silently<fwFit_MixedLS_1r2star, orvex::MixedPixels>(imData, algo, init, out, status);
        case ORVEX_MODEL_VARPRO:
            return orvex::fit_silently<fwFit_VarproLS_1r2star, orvex::VarproPixels>(imData, algo, init, out, status);
        default:
            throw orvex::InvalidRecord("model must be one of ORVEX_MODEL_COMPLEX, _MAGNITUDE, _MIXED, _VARPRO, got " +
                                       std::to_string(model));
        }
    });
}
