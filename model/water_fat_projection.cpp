// water_fat_projection.cpp - Gram factors and ridge-regularised amplitudes (see water_fat_projection.hpp).
#include "water_fat_projection.hpp"

#include <cmath>
#include <limits>

#include "echo_model.hpp"

namespace orvex {

ProjectionFactors projection_factors(double a, double b, std::complex<double> g) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    double det = a * b - std::norm(g);
    if (1e-14 * (std::fabs(a) + std::fabs(b) + eps) > std::fabs(det)) {
        const double ridge = 1e-12 * (std::fabs(a) + std::fabs(b) + 1.0) + eps;
        a += ridge;
        b += ridge;
        det = a * b - std::norm(g);
    }
    return {1.0 / a, a / det, g.real() / a, -g.imag() / a};
}

WaterFatAmplitudes solve_water_fat(int n_echoes, const double *te_s, const std::complex<double> *fat_basis,
                                   const std::complex<double> *signal, double fm_hz, double r2_per_s) {
    // Normal equations [[m00, m01], [conj(m01), m11]] (W, F) = (b0, b1) of the columns a_k and a_k c_k.
    double m00 = 0.0, m11 = 0.0;
    std::complex<double> m01 = 0.0, b0 = 0.0, b1 = 0.0;
    const double omega = kTwoPi * fm_hz;  // rad/s
    for (int k = 0; k < n_echoes; ++k) {
        const double t = te_s[k];
        const std::complex<double> a = std::exp(-(r2_per_s * t)) * std::polar(1.0, omega * t);
        const std::complex<double> f = a * fat_basis[k];
        m00 += std::norm(a);
        m11 += std::norm(f);
        m01 += std::conj(a) * f;
        b0 += std::conj(a) * signal[k];
        b1 += std::conj(f) * signal[k];
    }
    const double ridge = 1e-9 * (m00 + m11 + std::numeric_limits<double>::epsilon());
    m00 += ridge;
    m11 += ridge;
    const double det = m00 * m11 - std::norm(m01);  // > 0: the ridge makes the matrix positive definite
    return {(m11 * b0 - m01 * b1) / det, (m00 * b1 - std::conj(m01) * b0) / det};
}

}  // namespace orvex
