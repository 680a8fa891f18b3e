// voxel_amplitudes.hpp - R2* and the complex water and fat amplitudes of one voxel at its chosen field map.
//
// With fm fixed (Hz), R2* (1/s) is the minimiser of the variable-projection residual r(fm, R2*) (see
// field_candidates.hpp): the best value of the search's R2* grid, then Brent's method between its grid
// neighbours (the residual is smooth and, over one grid interval, unimodal in practice) to within 0.01 1/s,
// starting from the parabola through the three grid values (core/bracketed_minimum.hpp). The amplitudes
// are then the least-squares solution of
//     s_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k)
// with a ridge of 1e-9 times the trace of the 2x2 normal matrix, which keeps the solve finite when the fat
// column is (nearly) parallel to the water column and changes well-conditioned amplitudes by ~1e-9 relative;
// or with W = w e^{i phi}, F = f e^{i phi}, w and f real and >= 0: water and fat excited together share their
// phase at the echo origin, and the two real parameters fewer keep noise from being fitted as large W and F
// of nearly opposite phase where the two columns are nearly parallel (low field, short echo trains, fast
// decay). R2* is the free fit's in both cases: R2* sought with the common-phase residual removed the last
// implausible voxels at 0.35 T but biased the PDFF of most tissues (docs/accuracy.md).
#pragma once

#include <complex>

#include "regularized/field_candidates.hpp"

namespace orvex::regularized {

// R2* minimising the residual at fieldmap_hz, within [r2_grid.front(), r2_grid.back()].
double best_r2_at_field(const FieldSearch &search, const std::complex<double> *signal, double fieldmap_hz);

// The same for `count` voxels (1 to 8; voxel v's n_echoes samples at signals + v * n_echoes, its field at
// fieldmap_hz[v]), whose grid scans share the vector lanes of the shared kernel: each voxel's R2* is the one
// best_r2_at_field gives it, bit for bit.
void best_r2_at_fields(const FieldSearch &search, const std::complex<double> *signals, const double *fieldmap_hz,
                       int count, double *r2star_per_s);

// Ridge-regularised amplitudes at known fm and R2*: complex W and F each with its own phase
// (`common_phase` false), or real w, f on one common phase (core/water_fat_projection.hpp).
void solve_amplitudes(const FieldSearch &search, const std::complex<double> *signal, double fieldmap_hz, double r2,
                      bool common_phase, std::complex<double> &water, std::complex<double> &fat);

}  // namespace orvex::regularized
