// model_residuals.hpp - the residual energies of a voxel at a reconstruction's estimate that the trust maps
// need: the misfit of the delivered maps, the same misfit as a form of the fit sees the echoes (the noise
// estimate's input), and the residual of the best explanation of the other species at the voxel's field map
// and R2* (the swap-risk map's species margin).
//
// For echoes s_k (model frame), amplitudes W, F, R2* r (1/s) and field map f (Hz), with the unit water
// signal w_k = exp(-r t_k) exp(i 2 pi f t_k) and the fat signal f_k = w_k c_k:
//   misfit         sum_k |s_k - (W w_k + F f_k)|^2;
//   fit view       the same residual with the leading `magnitude_echoes` echoes compared by magnitude,
//                  (|s_k| - |model_k|)^2, the others by their real and imaginary parts;
//   other species  R_s = |s|^2 - max_{|v| = 1} |g^H s|^2 / |g|^2, g = (1 - t) v w + t f: the best fit of
//                  amplitudes whose fat share |b| / (|a| + |b|) is held at t, the edge of the other species'
//                  set nearest the chosen share s = |F| / (|W| + |F|): t = max(1/2, s + kSwapShareChange)
//                  for a water-dominant s, min(1/2, s - kSwapShareChange) for a fat-dominant one (the
//                  residual is a quadratic in the amplitudes whose minimum lies outside that set, so the
//                  set's best point is on its edge).
// The ratio's numerator and denominator are both c0 + Re(c1 v); it is stationary where
// Im((p0 q1 - q0 p1) v) = -Im(q1 conj(p1)) (the terms in v^2 cancel), whose two solutions are tried. The
// closed form multiplies fourth powers of the signal and of the basis, so it works in units of the voxel's
// largest real or imaginary part and of its largest decay (|g^H s|^2 / |g|^2 does not see the latter):
// neither extreme data nor an extreme R2* overflows, and subnormal data are divided part by part, never
// through a reciprocal.
//
// Per voxel, from its own inputs only; no allocation.
#pragma once

#include <complex>
#include <vector>

#include "core/constants.hpp"
#include "orvex.h"

namespace orvex {

// The voxel-independent part: echo times (s), fat basis c_k, and how many leading echoes the form of the
// fit sees by their magnitude (0: all complex; n_echoes or more: all by magnitude).
struct ResidualModel {
    std::vector<double> te_s;
    std::vector<std::complex<double>> fat_basis;
    int magnitude_echoes = 0;
};

struct VoxelResiduals {
    double misfit;         // |s - model|^2
    double fit_view;       // the misfit as the form of the fit sees the echoes
    double other_species;  // R_s; NaN where an input is not finite or the amplitudes or echoes are all 0
};

// The residuals of one voxel: signal te_s.size() samples in the model's frame.
VoxelResiduals model_residuals(const ResidualModel &model, const std::complex<double> *signal,
                               std::complex<double> water, std::complex<double> fat, double r2star_per_s,
                               double fieldmap_hz);

// The three residual maps of orvex_model_residuals (orvex.h): records and sizes are checked first
// (InvalidRecord), and the outputs are written only once every voxel is done.
void model_residual_maps(int32_t model, const imDataParams_str *im, const algoParams_str *algo,
                         const lutOutParams_str *maps, double *misfit, double *fit_view, double *other_species,
                         int32_t n_threads);

}  // namespace orvex
