// voxel_amplitudes.cpp - R2* by grid and golden section, then the 2x2 amplitude solve (voxel_amplitudes.hpp).
#include "voxel_amplitudes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../model/echo_model.hpp"
#include "../model/water_fat_projection.hpp"

namespace orvex::regularized {
namespace {

constexpr int kGoldenIterations = 24;  // shrinks the bracket to 1e-5 of two grid steps

}  // namespace

double best_r2_at_field(const FieldSearch &s, const std::complex<double> *signal, double fm_hz) {
    std::complex<double> z[kMaxEchoes];  // demodulated once; each R2* then costs one pass over the echoes
    double energy = 0.0;
    for (int k = 0; k < s.n_echoes; ++k) {
        z[k] = signal[k] * std::polar(1.0, -((kTwoPi * fm_hz) * s.te_s[k]));
        energy += std::norm(signal[k]);
    }
    const int n = static_cast<int>(s.r2_grid.size());
    int best = 0;
    double best_residual = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {  // the grid's decays and factors are tabulated
        const double r = demodulated_residual(s, z, energy, s.decay.col(i).data(), s.explained[i]);
        if (r < best_residual) best_residual = r, best = i;
    }
    if (n < 2) return s.r2_grid[best];
    double decay[kMaxEchoes];
    auto residual_at = [&](double r2) {
        for (int k = 0; k < s.n_echoes; ++k) decay[k] = std::exp(-(r2 * s.te_s[k]));
        return demodulated_residual(s, z, energy, decay, explained_energy(s, decay));
    };
    double lo = s.r2_grid[std::max(best - 1, 0)], hi = s.r2_grid[std::min(best + 1, n - 1)];
    const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = hi - ratio * (hi - lo), x2 = lo + ratio * (hi - lo);
    double f1 = residual_at(x1), f2 = residual_at(x2);
    for (int it = 0; it < kGoldenIterations; ++it) {
        if (f1 <= f2) {
            hi = x2, x2 = x1, f2 = f1;
            x1 = hi - ratio * (hi - lo);
            f1 = residual_at(x1);
        } else {
            lo = x1, x1 = x2, f1 = f2;
            x2 = lo + ratio * (hi - lo);
            f2 = residual_at(x2);
        }
    }
    const double refined = 0.5 * (lo + hi);
    // The grid point stays when the bracket's interior is no better (a minimum at the grid's end).
    return residual_at(refined) <= best_residual ? refined : s.r2_grid[best];
}

void solve_amplitudes(const FieldSearch &s, const std::complex<double> *signal, double fm_hz, double r2,
                      std::complex<double> &water, std::complex<double> &fat) {
    const WaterFatAmplitudes rho = solve_water_fat(s.n_echoes, s.te_s.data(), s.fat_basis.data(), signal, fm_hz, r2);
    water = rho.water;
    fat = rho.fat;
}

}  // namespace orvex::regularized
