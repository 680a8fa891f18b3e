// lag_domain.cpp - the echo-spacing decision and the voxel-independent tables of the lag-domain search
// (see lag_domain.hpp).
#include "lag_domain.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "../model/echo_model.hpp"

namespace orvex::lut {

double uniform_echo_spacing(const Eigen::VectorXd &te_s, double max_abs_field_hz) {
    const Eigen::Index n = te_s.size();
    if (n < 2) return 0.0;
    const double dt = (te_s[n - 1] - te_s[0]) / double(n - 1);
    if (!(dt != 0.0) || !std::isfinite(dt)) return 0.0;
    double worst = 0.0;
    for (Eigen::Index k = 1; k < n - 1; ++k) worst = std::max(worst, std::abs(te_s[k] - te_s[0] - double(k) * dt));
    return kTwoPi * max_abs_field_hz * worst <= kMaxUniformPhaseError ? dt : 0.0;
}

LagTables::LagTables(const BasisTables &tables, const std::vector<ProjectionFactors> &gram_factors, double dt_s)
    : n_echoes_(tables.echoes()) {
    const int n = n_echoes_, n_r2 = static_cast<int>(tables.r2_grid.size());
    kernel_.resize(std::size_t(n_r2) * std::size_t(kernel_stride()));
    std::vector<std::complex<double>> u(static_cast<std::size_t>(n));
    for (int k = 0; k < n_r2; ++k) {
        // M = water_scale d d^T + fat_scale u^H u with u_l = d_l (conj(c_l) - m): the factored G^-1
        // (pw, pf) form, written out per echo pair.
        const ProjectionFactors &g = gram_factors[std::size_t(k)];
        const std::complex<double> mix(g.m_re, g.m_im);
        const double *d = tables.decay_lut.col(k).data();
        for (int l = 0; l < n; ++l) u[std::size_t(l)] = d[l] * (std::conj(tables.fat_lut[l]) - mix);
        double *out = kernel_.data() + std::ptrdiff_t{k} * kernel_stride();
        for (int l = 0; l < n; ++l) *out++ = 1.0 - g.water_scale * d[l] * d[l] - g.fat_scale * std::norm(u[std::size_t(l)]);
        for (int m = 1; m < n; ++m)
            for (int l = 0; l < n - m; ++l) {
                const std::complex<double> entry =
                    g.water_scale * d[l + m] * d[l] + g.fat_scale * std::conj(u[std::size_t(l + m)]) * u[std::size_t(l)];
                *out++ = -2.0 * entry.real();
                *out++ = 2.0 * entry.imag();
            }
    }
    const int n_fm = static_cast<int>(tables.fm_grid.size());
    phases_.resize(std::size_t(n_fm) * std::size_t(2 * (n - 1)));
    double *out = phases_.data();
    for (int j = 0; j < n_fm; ++j)
        for (int m = 1; m < n; ++m) {
            const double theta = kTwoPi * tables.fm_grid[j] * (double(m) * dt_s);
            *out++ = std::cos(theta);
            *out++ = std::sin(theta);
        }
}

}  // namespace orvex::lut
