// voxel_amplitudes.cpp - R2* by grid and Brent's method, then the 2x2 amplitude solve (voxel_amplitudes.hpp).
#include "voxel_amplitudes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../model/bracketed_minimum.hpp"
#include "../model/echo_model.hpp"
#include "../model/water_fat_projection.hpp"

namespace orvex::regularized {
namespace {

// R2* is wanted to within 0.01 1/s (the search stops with the minimiser within 2 x this tolerance). A
// change of R2* by 0.01 1/s changes the decay of an echo at t_k by the factor exp(-0.01 t_k), less than
// 2e-4 relative even at t_k = 20 ms, while the noise of an echo is 1/SNR, 3e-2 relative at SNR 30: two
// orders of magnitude below it. The Cramer-Rao standard deviation of R2* at SNR 30 is several 1/s, so the
// search's own error is below 1 % of the estimate's. Water and fat decay together, so the fat fraction
// moves even less.
constexpr double kR2StarTolerancePerS = 0.005;

}  // namespace

double best_r2_at_field(const FieldSearch &s, const std::complex<double> *signal, double fm_hz) {
    std::complex<double> z[kMaxEchoes];  // demodulated once; each R2* then costs one pass over the echoes
    double energy = 0.0;
    for (int k = 0; k < s.n_echoes; ++k) {
        z[k] = signal[k] * std::polar(1.0, -((kTwoPi * fm_hz) * s.te_s[k]));
        energy += std::norm(signal[k]);
    }
    // The grid's decays and factors are tabulated. The residuals of the best value's neighbours are kept:
    // with the best one they are the first parabola of the refinement.
    const int n = static_cast<int>(s.r2_grid.size());
    int best = 0;
    const double infinity = std::numeric_limits<double>::infinity();
    double best_residual = infinity, left = infinity, right = infinity, previous = infinity;
    for (int i = 0; i < n; ++i) {
        const double r = demodulated_residual(s, z, energy, s.decay.col(i).data(), s.explained[i]);
        if (r < best_residual) {
            best_residual = r, best = i, left = previous;
        } else if (i == best + 1) {
            right = r;
        }
        previous = r;
    }
    if (n < 2) return s.r2_grid[best];
    double decay[kMaxEchoes];
    auto residual_at = [&](double r2) {
        for (int k = 0; k < s.n_echoes; ++k) decay[k] = std::exp(-(r2 * s.te_s[k]));
        return demodulated_residual(s, z, energy, decay, explained_energy(s, decay));
    };
    // Between the best grid value's neighbours (the residual is smooth and, over one grid interval,
    // unimodal in practice); at an end of the grid only its one neighbour is known.
    const int lo = std::max(best - 1, 0), hi = std::min(best + 1, n - 1);
    EvaluatedPoint left_point{s.r2_grid[lo], left}, right_point{s.r2_grid[hi], right};
    if (lo == best) left_point = right_point;
    if (hi == best) right_point = left_point;
    const bool right_is_better = right_point.f < left_point.f;  // the second-best point of the search
    return bracketed_minimum(residual_at, s.r2_grid[lo], s.r2_grid[hi], kR2StarTolerancePerS,
                             {s.r2_grid[best], best_residual}, right_is_better ? right_point : left_point,
                             right_is_better ? left_point : right_point, s.r2_grid[1] - s.r2_grid[0])
        .x;
}

void solve_amplitudes(const FieldSearch &s, const std::complex<double> *signal, double fm_hz, double r2,
                      std::complex<double> &water, std::complex<double> &fat) {
    const WaterFatAmplitudes rho = solve_water_fat(s.n_echoes, s.te_s.data(), s.fat_basis.data(), signal, fm_hz, r2);
    water = rho.water;
    fat = rho.fat;
}

}  // namespace orvex::regularized
