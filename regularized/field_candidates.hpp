// field_candidates.hpp - per-voxel field-map candidates: the local minima of the variable-projection
// residual over one aliasing period of the field map.
//
// Model of one voxel (water basis 1, fat basis c_k of the multi-peak spectrum, echo times t_k in s):
//     s_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k).
// For fixed fm and R2* the amplitudes are linear; projecting them out leaves the residual
//     r(fm, R2*) = |s|^2 - z^H H(R2*) z,   z_k = s_k exp(-i 2 pi fm t_k),
// with H = B (B^H B)^-1 B^H the projector onto the decayed water and fat columns B = [d, d c], d_k =
// exp(-R2* t_k). Expanding the quadratic form, z^H H z = sum_k H_kk |s_k|^2 + 2 Re sum_{k<l} H_kl
// conj(s_k) s_l exp(i 2 pi fm (t_k - t_l)): H depends only on R2* and the phase factors only on fm, so both
// are tabulated once per call and a grid point costs 2 multiply-adds per echo pair.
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

#include "orvex.h"

namespace orvex::regularized {

inline constexpr int kMaxEchoes = ORVEX_MAX_ECHOES;
inline constexpr int kMaxPairs = kMaxEchoes * (kMaxEchoes - 1) / 2;

// Width of the field-map search range and period of the prior: the smallest P = m / dt_min (m = 1..8, dt_min
// the smallest echo spacing) for which every spacing is a whole multiple of 1/P to within 1% of 1/P. Then
// `exactly_periodic` is true. Echo times without such a common step (irrational ratios) get P = 8 / dt_min,
// a range the echo times resolve, over which the residual is then only nearly periodic.
struct AliasingPeriod {
    double period_hz = 0.0;
    int multiple = 1;  // m: the range holds m intervals of 1/dt_min, each with its own near-aliases
    bool exactly_periodic = false;
};
AliasingPeriod find_aliasing_period(const std::vector<double> &te_s);

// The voxel-independent tables of the search.
struct FieldSearch {
    int n_echoes = 0;
    std::vector<double> te_s;
    std::vector<std::complex<double>> fat_basis;  // c_k
    AliasingPeriod period;
    std::vector<double> fm_grid_hz;  // n_fm values, -P/2 + P j / n_fm
    std::vector<double> r2_grid;     // 1/s
    // Projector of every R2* grid value: its diagonal (n_echoes x n_r2) and its pairs k < l stacked as
    // [Re H_kl; -Im H_kl] (2 n_pairs x n_r2), so that one matrix product gives the explained energy of every
    // grid pair: Re(H q) = Re H Re q - Im H Im q.
    int n_pairs = 0;
    std::vector<int> pair_k, pair_l;
    Eigen::MatrixXd proj_diag, proj_pairs;
    // exp(i 2 pi fm_j (t_k - t_l)) for every field value and pair (n_fm x n_pairs each).
    Eigen::MatrixXd pair_phase_re, pair_phase_im;

    double fm_step_hz() const { return period.period_hz / static_cast<double>(fm_grid_hz.size()); }
};

// Automatic number of field-map samples per period: at least 64, and 16 per 1/(t_last - t_first), the
// width of a residual minimum, so that neighbouring minima stay apart on the grid. At most 4096.
int automatic_fm_samples(const AliasingPeriod &period, const std::vector<double> &te_s);

// Builds the tables. fm_samples <= 0 chooses automatic_fm_samples. The R2* grid has r2_n values from r2_min
// to r2_max (one value, r2_max, when r2_n is 1).
FieldSearch make_field_search(const std::vector<double> &te_s, const std::vector<std::complex<double>> &fat_basis,
                              double r2_min, double r2_max, int32_t r2_n, int32_t fm_samples);

// Projector H(R2*) of one R2* value: writes its diagonal (n_echoes) and its pairs stacked as
// [Re H_kl; -Im H_kl] (2 n_pairs, in pair order), the layout of one column of the tables.
void projector(const FieldSearch &search, double r2, double *diag, double *stacked_pairs);

// One voxel demodulated at one field value: its sample powers |s_k|^2 and its pair products
// 2 conj(s_k) s_l exp(i 2 pi fm (t_k - t_l)) stacked as [Re; Im]. The residual at any R2* then costs one
// projector and a dot product.
struct DemodulatedVoxel {
    double energy = 0.0;
    double power[kMaxEchoes];
    double products[2 * kMaxPairs];
};
DemodulatedVoxel demodulate(const FieldSearch &search, const std::complex<double> *signal, double fm_hz);
double residual(const FieldSearch &search, const DemodulatedVoxel &voxel, const double *diag,
                const double *stacked_pairs);

// Residual r(fm, R2*) of one voxel at any field value and R2* (signal holds n_echoes samples).
double voxel_residual(const FieldSearch &search, const std::complex<double> *signal, double fm_hz, double r2);

struct Candidate {
    double fm_hz;     // in [-P/2 - step, P/2 + step) after refinement
    double residual;  // squared signal units, >= 0
};

// Reusable per-voxel scratch of the search (sized once, then no allocation per voxel).
struct CandidateScratch {
    Eigen::MatrixXd products;   // n_fm x 2 n_pairs: [Re q, Im q] of the voxel's pair products at every fm
    Eigen::MatrixXd explained;  // n_fm x n_r2
    Eigen::RowVectorXd diag_energy;
    std::vector<double> curve;
    std::vector<int> minima;
};

// Writes up to max_candidates candidates of one voxel into out, ordered by increasing residual, and returns
// their number (at least 1 for any finite signal; 0 when the residual is NaN everywhere).
int find_candidates(const FieldSearch &search, const std::complex<double> *signal, int max_candidates,
                    CandidateScratch &scratch, Candidate *out);

}  // namespace orvex::regularized
