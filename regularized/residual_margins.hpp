// residual_margins.hpp - how much better a voxel's chosen water/fat assignment fits its echoes than the
// opposite assignment: the residual margin behind the swap-risk map.
//
// Per voxel (echoes s_k in the model's frame, chosen amplitudes W, F, R2* r and field map f), the
// variable-projection residual R(f + df, r) (field_candidates.hpp) is sampled over one aliasing period
// P = 1 / dt_min, kMarginCurveSamples values centred on f. Each local minimum of this curve is a water- or a
// fat-dominant explanation of the voxel; the opposite assignment is a minimum whose fat share
// |F| / (|W| + |F|) lies on the other side of 1/2 and more than kSwapShareChange away from the chosen one (a
// swap turns a fat share s into about 1 - s). The best minimum of the chosen species (the estimate itself,
// df = 0, included) and the best of the other are then polished in field map and R2* together: a 5 x 5
// grid around each (steps P / 48 and kR2StarPolishStepPerS, shrunk by 2.5 per round, R2* kept inside the
// searched range). The margin is
//     m = (R_other - R_chosen) / sigma^2,
// twice the log-likelihood ratio of the two explanations under Gaussian noise of standard deviation sigma
// per real and imaginary part; negative when the voxel's own data prefer the other species.
//
// A swap affects a region, so the swap-risk map weighs the margins of a voxel's neighbourhood
// ((2 radius + 1)^2 voxels) on the same piece of field map: margin_sums adds, for every voxel, the margins
// of the neighbours inside the mask whose field map lies within a jump of its own.
//
// The curve: where the echo times lie on a common step over the curve's field range (core/lag_residual.hpp)
// it is the voxel's trigonometric polynomial in the lag domain, 2 (N - 1) fused multiply-adds per sample;
// elsewhere the voxel is demodulated at every sample. The two agree to rounding (of the order of the machine
// epsilon times the voxel's energy). The fat shares of the minima and of the polished explanations come
// from the same projections as the residuals, through the factors of the Gram matrix.
//
// Staged polish: one round for both explanations, the remaining rounds only where m after it is below
// kScreenMargin. Above it the finer rounds move the field map by a fraction of a curve sample and cannot
// bring m near the few noise units where the swap-risk map listens (it clips margins at 4). +infinity: no
// minimum of the other species, or its polish slid back to the chosen species. Prints nothing, allocates
// nothing per voxel; voxels are independent, so results do not depend on the thread that computes them.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/constants.hpp"
#include "core/model_residuals.hpp"
#include "regularized/field_candidates.hpp"

namespace orvex::regularized {

inline constexpr int kMarginCurveSamples = 48;       // field values per aliasing period
inline constexpr double kR2StarPolishStepPerS = 40;  // first step of the polish in R2* (1/s)
inline constexpr int kPolishRounds = 3;
inline constexpr double kScreenMargin = 16.0;        // noise units; see the header
inline constexpr int kPolishGrid = 5;                // trials per parameter and round

// The voxel-independent tables: the model (echo times, fat basis), the phase factors of the curve and of
// every polish round, and the R2* range.
struct MarginTables {
    FieldSearch model;  // only n_echoes, te_s and fat_basis are used
    std::vector<double> fat_basis_sq;  // |c_k|^2
    double curve_step_hz = 0.0;
    double r2_min = 0.0, r2_max = 0.0;  // 1/s
    // exp(-i 2 pi df_j t_k), curve sample j at row j (kMarginCurveSamples x n_echoes)
    std::vector<std::complex<double>> curve_phase;
    // Echo times on a common step dt (core/lag_residual.hpp): per lag m = 1 .. N-1 (row m - 1) the cosines
    // and the sines of 2 pi df_j m dt at every curve sample j; empty for other echo times.
    std::vector<double> lag_cos, lag_sin;
    // per round q and grid offset d: exp(-i 2 pi d step_q t_k) and exp(-d r2step_q t_k), index
    // (q * kPolishGrid + d) * n_echoes + k
    std::vector<std::complex<double>> polish_phase;
    std::vector<double> polish_decay;
    double polish_step_r2[kPolishRounds];
};

// Tables for echo times te_s (at least two distinct values) and fat basis c_k; R2* polished within
// [r2_min, r2_max] (1/s).
MarginTables make_margin_tables(const std::vector<double> &te_s, const std::vector<std::complex<double>> &fat_basis,
                                double r2_min, double r2_max);

// The margin m of one voxel: signal n_echoes samples in the model's frame, the chosen amplitudes, R2*
// (clipped to the tables' range) and field map, sigma^2 the noise variance. NaN when any input is not
// finite.
double residual_margin(const MarginTables &tables, const std::complex<double> *signal, std::complex<double> water,
                       std::complex<double> fat, double r2star_per_s, double fieldmap_hz, double noise_variance);

// Per voxel of an nx x ny plane (x fastest), the sum of margins[q] over the neighbours q = (x + i, y + j),
// |i|, |j| <= radius, inside the plane and the mask (mask > 0.5) whose |fieldmap[q] - fieldmap[p]| <
// jump_hz, added in the order of the offsets j (outer) and i (inner) from -radius up, starting at +0; rows
// y_first .. y_end - 1 of sums (x fastest) are written.
void margin_sums(int64_t nx, int64_t ny, const double *margins, const double *fieldmap, const double *mask,
                 int64_t radius, double jump_hz, int64_t y_first, int64_t y_end, double *sums);

// The margin map of orvex_swap_margins and the neighbourhood sums of orvex_margin_sums (orvex.h): records,
// sizes and settings are checked first (InvalidRecord); the output is written once every voxel is done.
void swap_margin_map(const imDataParams_str *im, const algoParams_str *algo, const lutOutParams_str *maps,
                     double noise_sigma, double *margins, int32_t n_threads);
void margin_sum_map(int32_t nx, int32_t ny, const double *margins, const double *fieldmap, const double *mask,
                    int32_t radius, double jump_hz, double *sums, int32_t n_threads);

}  // namespace orvex::regularized
