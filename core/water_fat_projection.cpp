// water_fat_projection.cpp - Gram factors and ridge-regularised amplitudes (see water_fat_projection.hpp).
#include "core/water_fat_projection.hpp"

#include <Eigen/Cholesky>
#include <cmath>
#include <limits>

#include "core/echo_model.hpp"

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

ProjectionFactors decayed_projection_factors(int n_echoes, const double *decay_sq,
                                             const std::complex<double> *fat_basis, const double *fat_basis_sq) {
    const Eigen::Map<const Eigen::VectorXd> d2(decay_sq, n_echoes), c2(fat_basis_sq, n_echoes);
    const Eigen::Map<const Eigen::VectorXcd> c(fat_basis, n_echoes);
    const std::complex<double> g = (d2.cast<std::complex<double>>().array() * c.array()).sum();
    return projection_factors(d2.sum(), d2.dot(c2), g);
}

namespace {

// Complex products with every rounding written out: a product that is rounded on its own is a separate
// multiplication, one that is not is the multiplicand of a fused multiply-add. Left to the compiler, the
// choice of which product to fuse depends on the code around the expression (-mfma contracts a*b + c
// wherever it finds one), so the same source could round differently at two call sites. When both parts
// come out NaN (an infinity times zero), the product is taken again as the language defines it, which
// recovers the infinities as std::complex does.
using Complex = std::complex<double>;

Complex times(Complex u, Complex v) {
    const Complex z(std::fma(u.real(), v.real(), -(u.imag() * v.imag())),
                    std::fma(u.real(), v.imag(), u.imag() * v.real()));
    return std::isnan(z.real()) && std::isnan(z.imag()) ? u * v : z;
}

// conj(u) v.
Complex conj_times(Complex u, Complex v) {
    const Complex z(std::fma(u.real(), v.real(), u.imag() * v.imag()),
                    std::fma(-u.imag(), v.real(), u.real() * v.imag()));
    return std::isnan(z.real()) && std::isnan(z.imag()) ? std::conj(u) * v : z;
}

// |u|^2.
double squared_magnitude(Complex u) { return std::fma(u.real(), u.real(), u.imag() * u.imag()); }

}  // namespace

WaterFatAmplitudes solve_water_fat(int n_echoes, const double *te_s, const std::complex<double> *fat_basis,
                                   const std::complex<double> *signal, double fieldmap_hz, double r2star_per_s) {
    const double omega = fieldmap_hz * kTwoPi;  // rad/s
    // Normal matrix A^H A of the columns a_k and a_k c_k (Hermitian; the factorisation reads its lower
    // triangle) and right-hand side A^H s.
    double m00 = 0.0, m11 = 0.0;
    Complex m10 = 0.0, b0 = 0.0, b1 = 0.0;
    for (int k = 0; k < n_echoes; ++k) {
        const Complex phase = std::polar(1.0, omega * te_s[k]);
        const double decay = std::exp(-(r2star_per_s * te_s[k]));
        const Complex water(phase.real() * decay, phase.imag() * decay);
        const Complex fat = times(water, fat_basis[k]);
        m00 += squared_magnitude(water);
        m11 += squared_magnitude(fat);
        m10 += conj_times(fat, water);
        b0 += conj_times(water, signal[k]);
        b1 += conj_times(fat, signal[k]);
    }
    Eigen::Matrix2cd normal;
    normal << m00, std::conj(m10), m10, m11;
    // The ridge is added with one rounding per diagonal entry: trace * 1e-9 + diagonal as a fused multiply-add.
    const double trace = (normal(1, 1).real() + normal(0, 0).real()) + std::numeric_limits<double>::epsilon();
    normal(0, 0).real(std::fma(trace, 1e-9, normal(0, 0).real()));
    normal(1, 1).real(std::fma(trace, 1e-9, normal(1, 1).real()));
    const Eigen::Vector2cd rho = Eigen::LDLT<Eigen::Matrix2cd, Eigen::Lower>(normal).solve(Eigen::Vector2cd(b0, b1));
    return {rho[0], rho[1]};
}

}  // namespace orvex
