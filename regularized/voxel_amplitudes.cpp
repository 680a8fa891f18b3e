// voxel_amplitudes.cpp - R2* by grid (eight voxels at a time) and Brent's method, then the 2x2 amplitude
// solve (voxel_amplitudes.hpp).
#include "regularized/voxel_amplitudes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/bracketed_minimum.hpp"
#include "core/echo_model.hpp"
#include "core/projection_residual.hpp"
#include "core/water_fat_projection.hpp"

namespace orvex::regularized {
namespace {

// R2* is wanted to within 0.01 1/s (the search stops with the minimiser within 2 x this tolerance). A
// change of R2* by 0.01 1/s changes the decay of an echo at t_k by the factor exp(-0.01 t_k), less than
// 2e-4 relative even at t_k = 20 ms, while the noise of an echo is 1/SNR, 3e-2 relative at SNR 30: two
// orders of magnitude below it. The Cramer-Rao standard deviation of R2* at SNR 30 is several 1/s, so the
// search's own error is below 1 % of the estimate's. Water and fat decay together, so the fat fraction
// moves even less.
constexpr double kR2StarTolerancePerS = 0.005;

// Brent's method between the neighbours of grid value `best` of one demodulated voxel, whose residual there
// is `best_residual`.
double refine_r2(const FieldSearch &s, const std::complex<double> *z, double energy, int best, double best_residual) {
    const int n = static_cast<int>(s.r2_grid.size());
    if (n < 2) return s.r2_grid[best];
    // The neighbours' residuals, with the tabulated decays and factors as in the grid scan (the same
    // arithmetic as one lane of it): with the best one they are the first parabola of the refinement.
    auto grid_residual = [&](int i) {
        return demodulated_residual(s, z, energy, s.decay.col(i).data(), s.explained[i]);
    };
    double decay[kMaxEchoes];
    auto residual_at = [&](double r2) {
        for (int k = 0; k < s.n_echoes; ++k) decay[k] = std::exp(-(r2 * s.te_s[k]));
        return demodulated_residual(s, z, energy, decay, explained_energy(s, decay));
    };
    // Between the best grid value's neighbours (the residual is smooth and, over one grid interval,
    // unimodal in practice); at an end of the grid only its one neighbour is known.
    const int lo = std::max(best - 1, 0), hi = std::min(best + 1, n - 1);
    EvaluatedPoint left_point{s.r2_grid[lo], lo == best ? best_residual : grid_residual(lo)};
    EvaluatedPoint right_point{s.r2_grid[hi], hi == best ? best_residual : grid_residual(hi)};
    if (lo == best) left_point = right_point;
    if (hi == best) right_point = left_point;
    const bool right_is_better = right_point.f < left_point.f;  // the second-best point of the search
    return bracketed_minimum(residual_at, s.r2_grid[lo], s.r2_grid[hi], kR2StarTolerancePerS,
                             {s.r2_grid[best], best_residual}, right_is_better ? right_point : left_point,
                             right_is_better ? left_point : right_point, s.r2_grid[1] - s.r2_grid[0])
        .x;
}

}  // namespace

void best_r2_at_fields(const FieldSearch &s, const std::complex<double> *signals, const double *fieldmap_hz, int count,
                       double *r2) {
    using namespace projection;
    const int n = s.n_echoes;
    // Lane v holds voxel v, demodulated at its own field value (z_k = s_k exp(-i 2 pi fm t_k), once per
    // voxel), and conj(c_k) z_k, echo k of lane v at k * kLanes + v; unused lanes hold zeros.
    std::complex<double> z[kLanes][kMaxEchoes];
    alignas(64) double z_re[kMaxEchoes * kLanes] = {}, z_im[kMaxEchoes * kLanes] = {};
    alignas(64) double zf_re[kMaxEchoes * kLanes] = {}, zf_im[kMaxEchoes * kLanes] = {}, energy[kLanes] = {};
    for (int v = 0; v < count; ++v) {
        const std::complex<double> *signal = signals + std::ptrdiff_t{v} * n;
        for (int k = 0; k < n; ++k) {
            z[v][k] = signal[k] * std::polar(1.0, -((kTwoPi * fieldmap_hz[v]) * s.te_s[k]));
            energy[v] += std::norm(signal[k]);
            const std::complex<double> zf = conj_times(s.fat_basis[k], z[v][k]);
            z_re[k * kLanes + v] = z[v][k].real();
            z_im[k * kLanes + v] = z[v][k].imag();
            zf_re[k * kLanes + v] = zf.real();
            zf_im[k * kLanes + v] = zf.imag();
        }
    }
    // The grid's decays and factors are tabulated; the shared kernel scans them for the eight lanes at once.
    const R2Grid grid{n, static_cast<int>(s.r2_grid.size()), s.decay.data(), s.explained.data()};
    alignas(64) double best_residual[kLanes], best_index[kLanes];
    scan_r2_grid_to({z_re, z_im, zf_re, zf_im, energy}, grid, best_residual, best_index);
    for (int v = 0; v < count; ++v)
        r2[v] = refine_r2(s, z[v], energy[v], static_cast<int>(best_index[v]), best_residual[v]);
}

double best_r2_at_field(const FieldSearch &s, const std::complex<double> *signal, double fieldmap_hz) {
    double r2;
    best_r2_at_fields(s, signal, &fieldmap_hz, 1, &r2);
    return r2;
}

void solve_amplitudes(const FieldSearch &s, const std::complex<double> *signal, double fieldmap_hz, double r2,
                      bool common_phase, std::complex<double> &water, std::complex<double> &fat) {
    const WaterFatAmplitudes rho =
        common_phase
            ? solve_water_fat_common_phase(s.n_echoes, s.te_s.data(), s.fat_basis.data(), signal, fieldmap_hz, r2)
            : solve_water_fat(s.n_echoes, s.te_s.data(), s.fat_basis.data(), signal, fieldmap_hz, r2);
    water = rho.water;
    fat = rho.fat;
}

}  // namespace orvex::regularized
