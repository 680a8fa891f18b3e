// pixel_loop.hpp - the steps of the per-pixel loop that the fitters share.
//
// Every fitter visits the pixels of one slice (x outer, y inner, pixel p = x + nx*y), treats a pixel whose
// mask value is not above 0.1 as background, loads a fitted pixel's echoes from the per-echo image stacks
// (echo k of pixel p at p + k*nx*ny) and drives one Eigen Levenberg-Marquardt minimiser that it configures
// once per image. What a fitter writes for a background pixel, and how it reads the echoes, is its own.
// Nothing here allocates.
#pragma once

#include <cstdint>

#include "fit_results.hpp"
#include "orvex.h"

namespace orvex {

// The knobs of Eigen's Levenberg-Marquardt minimiser (MINPACK lmder) that the fitters set. External scaling
// is always off: the minimiser scales each parameter by the column norm of the first Jacobian of a pixel.
struct MinimiserSettings {
    double factor;  // initial step bound, relative to the scaled norm of the start
    int maxfev;     // residual evaluations per pixel, the one at the start included
    double ftol;    // stop when the relative reduction of the sum of squares falls below ftol
    double xtol;    // stop when the relative change of the scaled parameters falls below xtol
    double gtol;    // stop when the residual is this close to orthogonal to every Jacobian column
};

template <class Minimiser>
void configure_minimiser(Minimiser &lm, const MinimiserSettings &s) {
    lm.parameters.factor = s.factor;
    lm.parameters.maxfev = s.maxfev;
    lm.parameters.ftol = s.ftol;
    lm.parameters.xtol = s.xtol;
    lm.parameters.gtol = s.gtol;
    lm.parameters.epsfcn = 0.0;  // every functor has an analytic Jacobian; no finite differences
    lm.useExternalScaling = false;
}

// Background pixels are not fitted. NaN is not <= 0.1, so a NaN mask value counts as foreground.
inline bool is_background(double mask_value) { return mask_value <= 0.1; }

// Copies one pixel's complex echoes into the fitter's buffers, conjugated when the acquisition's precession
// sense asks for it (the model precesses as exp(+i 2 pi fm t)).
inline void load_complex_echoes(const double *images_r, const double *images_i, int64_t p, int64_t plane,
                                int32_t nTE, bool conjugate, double *data_r, double *data_i) {
    for (int32_t k = 0; k < nTE; ++k) {
        data_r[k] = images_r[p + k * plane];
        data_i[k] = conjugate ? -images_i[p + k * plane] : images_i[p + k * plane];
    }
}

// A background pixel has no fitted signal.
inline void clear_fitted_echoes(FitResults &r, int64_t p, int64_t plane, int32_t nTE) {
    for (int32_t k = 0; k < nTE; ++k) r.fitSr[p + k * plane] = r.fitSi[p + k * plane] = 0.0;
}

// The complex, magnitude and mixed fitters keep a background pixel's initial amplitudes and R2*, with a
// field map of 0 Hz (not the initial one: there is no signal to support it) and no fitted signal.
inline void write_initial_values_as_background(FitResults &r, const initParams_str &init, int64_t p,
                                               int64_t plane, int32_t nTE) {
    r.outWr[p] = init.water_r_init[p];
    r.outWi[p] = init.water_i_init[p];
    r.outFr[p] = init.fat_r_init[p];
    r.outFi[p] = init.fat_i_init[p];
    r.outR2[p] = init.r2s_init[p];
    r.outFieldmap[p] = 0.0;
    clear_fitted_echoes(r, p, plane, nTE);
}

}  // namespace orvex
