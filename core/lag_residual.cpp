// lag_residual.cpp - the echo-spacing decision and the kernel entries of the lag-domain residual (see
// lag_residual.hpp).
#include "core/lag_residual.hpp"

#include <algorithm>
#include <cmath>

#include "core/echo_model.hpp"
#include "orvex.h"

namespace orvex::lag {

double uniform_echo_spacing(int n, const double *te_s, double max_abs_field_hz) {
    if (n < 2) return 0.0;
    const double dt = (te_s[n - 1] - te_s[0]) / double(n - 1);
    if (!(dt != 0.0) || !std::isfinite(dt)) return 0.0;
    double worst = 0.0;
    for (int k = 1; k < n - 1; ++k) worst = std::max(worst, std::abs(te_s[k] - te_s[0] - double(k) * dt));
    return kTwoPi * max_abs_field_hz * worst <= kMaxUniformPhaseError ? dt : 0.0;
}

void kernel_entries(int n, const double *d, const std::complex<double> *fat_basis, const ProjectionFactors &g,
                    double *out) {
    // M = water_scale d d^T + fat_scale u^H u with u_l = d_l (conj(c_l) - m): the factored G^-1 (pw, pf)
    // form, written out per echo pair.
    const std::complex<double> mix(g.m_re, g.m_im);
    std::complex<double> u[ORVEX_MAX_ECHOES];
    for (int l = 0; l < n; ++l) u[l] = d[l] * (std::conj(fat_basis[l]) - mix);
    for (int l = 0; l < n; ++l) *out++ = 1.0 - g.water_scale * d[l] * d[l] - g.fat_scale * std::norm(u[l]);
    for (int m = 1; m < n; ++m)
        for (int l = 0; l < n - m; ++l) {
            const std::complex<double> entry = g.water_scale * d[l + m] * d[l] + g.fat_scale * std::conj(u[l + m]) * u[l];
            *out++ = -2.0 * entry.real();
            *out++ = 2.0 * entry.imag();
        }
}

}  // namespace orvex::lag
