// field_candidates.hpp - per-voxel field-map candidates: the local minima of the variable-projection
// residual over one aliasing period of the field map.
//
// Model of one voxel (water basis 1, fat basis c_k of the multi-peak spectrum, echo times t_k in s):
//     s_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k).
// For fixed fm and R2* the amplitudes are linear; projecting them out leaves the residual
//     r(fm, R2*) = |s|^2 - p^H G^-1 p,   p = (sum_k d_k z_k, sum_k d_k conj(c_k) z_k),
// with the demodulated signal z_k = s_k exp(-i 2 pi fm t_k), the decays d_k = exp(-R2* t_k) and the 2x2
// Gram matrix G of the decayed water and fat columns [d, d c]. The explained energy p^H G^-1 p is
// evaluated from the LDL^T factors of G^-1 (ExplainedEnergy): G depends only on R2* and the phase factors
// only on fm, so both are tabulated once per call, and a grid point costs four real-by-complex
// multiply-adds per echo once the voxel is demodulated at that field value.
//
// Shifting fm by P changes every z_k by exp(-i 2 pi P t_k); when every echo spacing is a whole multiple of
// 1/P this is one common phase, which the complex amplitudes absorb: the residual is periodic with period P
// (the aliasing period, 1/dTE for uniform spacing). The search covers one period [-P/2, P/2); R2* is
// minimised on its grid at every field value, local minima of the resulting curve are the candidates
// (most voxels have two: the water- and the fat-dominant explanation), each refined by a parabola through
// its grid neighbours. Units: Hz, 1/s, residuals in squared signal units.
#pragma once

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/projection_residual.hpp"
#include "core/water_fat_projection.hpp"
#include "orvex.h"

namespace orvex::regularized {

inline constexpr int kMaxEchoes = ORVEX_MAX_ECHOES;

// Width of the field-map search range and period of the prior. Shifting the field by P changes the phase
// of echo k by 2 pi P (t_k - t_0) relative to the first echo; when every t_k - t_0 is a whole multiple n_k of
// 1/P this is a common phase, which the complex amplitudes absorb, and the residual is periodic. Scanners
// store echo times rounded (to the microsecond, say), so a train is never exactly uniform: what matters is
// the phase the deviations leave, 2 pi P max_k |t_k - t_0 - n_k / P|. When it stays below
// kMaxAliasPhaseErrorRad the echoes are treated as multiples of the common step: the residual at a field
// and at its alias then differ by less than the noise (see the constant). The step is fitted to the echo
// times (least squares over the multiples of a first guess dt_min / m, m = 1..8, dt_min the smallest
// spacing), so rounding does not accumulate along a long train; P = 1 / step and `periodic` is true.
// Echo times without such a step (irrational ratios) get P = 8 / dt_min, a range the echo times resolve,
// over which the residual is only nearly periodic, with 8 near-aliases of every minimum.
//
// The bound: a phase error phi on an echo of magnitude |s| moves the model by at most |s| phi, which stays
// below the noise sigma of that echo as long as phi < sigma / |s| = 1 / SNR. 0.02 rad is the noise of a
// per-echo SNR of 50, above what chemical-shift-encoded images reach in tissue (10 to 40), so the aliases'
// residuals differ by less than the noise in every voxel that matters. (The former rule, each spacing a
// multiple of the smallest one to within 1 %, allowed 0.063 rad per spacing but let rounding accumulate
// along the train: a 15-echo train stored to the microsecond failed it and took 6.5 times as long.)
inline constexpr double kMaxAliasPhaseErrorRad = 0.02;
struct AliasingPeriod {
    double period_hz = 0.0;
    int multiple = 1;  // m: the range holds m intervals of 1/dt_min, each with its own near-aliases
    bool periodic = false;  // the residual repeats with period_hz to within kMaxAliasPhaseErrorRad
};
AliasingPeriod find_aliasing_period(const std::vector<double> &te_s);

// The explained energy of the decayed Gram matrix G = [[a, g], [conj(g), b]] of one R2* value in factored
// form: p^H G^-1 p = water_scale |p_w|^2 + fat_scale |p_f - m p_w|^2, water_scale = 1/a, m = conj(g)/a,
// fat_scale = a / det G.
using ExplainedEnergy = ProjectionFactors;

// The field values of the residual curve are evaluated in tiles of this many, the lanes of the shared
// residual kernel (core/projection_residual.hpp).
inline constexpr int kFieldTile = 8;

// The voxel-independent tables of the search.
struct FieldSearch {
    int n_echoes = 0;
    std::vector<double> te_s;
    std::vector<std::complex<double>> fat_basis;  // c_k
    AliasingPeriod period;
    std::vector<double> fm_grid_hz;  // n_fm values, -P/2 + P j / n_fm
    std::vector<double> r2_grid;     // 1/s
    Eigen::MatrixXd decay;                 // n_echoes x n_r2: exp(-R2* t_k) of every grid value
    std::vector<ExplainedEnergy> explained;  // per R2* grid value
    // exp(-i 2 pi fm_j t_k): one column per echo, one row per field value, rows past n_fm (up to whole
    // tiles) zero.
    Eigen::MatrixXd demodulation_re, demodulation_im;
    // When the echo times lie on a common step over the grid's field range (core/lag_residual.hpp) the
    // curve is evaluated in the lag domain: lag_step_s is that step (0: the demodulated form above), with
    // the kernel entries of every R2* value (one row each, rows padded to whole tiles with zeros) and, per
    // tile of field values and lag m = 1 .. N-1, the cosines then the sines of 2 pi fm m step (eight each;
    // zero past n_fm).
    double lag_step_s = 0.0;
    Eigen::MatrixXd lag_kernel;
    projection::LaneBuffer lag_phases;

    double fm_step_hz() const { return period.period_hz / static_cast<double>(fm_grid_hz.size()); }
};

// Automatic number of field-map samples per period: at least 64, and 16 per 1/(t_last - t_first), the
// width of a residual minimum, so that neighbouring minima stay apart on the grid. At most 4096.
int automatic_fm_samples(const AliasingPeriod &period, const std::vector<double> &te_s);

// Builds the tables. fm_samples <= 0 chooses automatic_fm_samples. The R2* grid has r2_n values from r2_min
// to r2_max (one value, r2_max, when r2_n is 1).
FieldSearch make_field_search(const std::vector<double> &te_s, const std::vector<std::complex<double>> &fat_basis,
                              double r2_min, double r2_max, int32_t r2_n, int32_t fm_samples);

// The factors of the explained energy at the decays d_k (n_echoes values) of one R2* value.
ExplainedEnergy explained_energy(const FieldSearch &search, const double *decay);

// Residual |y|^2 - p^H G^-1 p of a demodulated voxel z (n_echoes samples, energy |y|^2) at the decays and
// factors of one R2* value; clamped at 0, NaN when the energy or the explained energy is NaN. The same
// arithmetic as one field value of the residual curve when the curve is not evaluated in the lag domain
// (and equal to it to rounding when it is).
double demodulated_residual(const FieldSearch &search, const std::complex<double> *z, double energy,
                            const double *decay, const ExplainedEnergy &factors);

// Residual r(fm, R2*) of one voxel at any field value and R2* (signal holds n_echoes samples).
double voxel_residual(const FieldSearch &search, const std::complex<double> *signal, double fieldmap_hz, double r2);

struct Candidate {
    double fieldmap_hz;     // in [-P/2 - step, P/2 + step) after refinement
    double residual;  // squared signal units, >= 0
};

// Reusable per-voxel scratch of the search (sized once, then no allocation per voxel), read and written a
// tile of lanes at a time, so on cache-line boundaries. The threads' scratches lie side by side in a vector,
// each on cache lines of its own: the search writes the minima list's end (inside the object) at every
// voxel, and when that line also held another thread's buffer pointers it went from core to core at every
// voxel.
struct alignas(64) CandidateScratch {
    // One tile of field values: the real and imaginary parts of z and of conj(c) z (echo-major, one
    // after the other), then the voxel's energy once per lane.
    projection::LaneBuffer demodulated;
    projection::LaneBuffer curve;  // the residual at every field value, room for whole tiles
    projection::LaneBuffer coefficients;  // lag domain: the voxel's pair products, then its coefficients
    std::vector<int> minima;
};

// Writes up to max_candidates candidates of one voxel into out, ordered by increasing residual, and returns
// their number (at least 1 for any finite signal; 0 when the residual is NaN everywhere). With two echoes
// the residual curve is zero at every field value; the candidates are then the two solutions of the
// magnitude equations (two_point_candidates.hpp), R2* held at the grid's one value.
int find_candidates(const FieldSearch &search, const std::complex<double> *signal, int max_candidates,
                    CandidateScratch &scratch, Candidate *out);

}  // namespace orvex::regularized
