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

WaterFatAmplitudes solve_water_fat_common_phase(int n_echoes, const double *te_s,
                                                const std::complex<double> *fat_basis,
                                                const std::complex<double> *signal, double fm_hz, double r2_per_s,
                                                double *explained) {
    const double omega = fm_hz * kTwoPi;  // rad/s
    double m00 = 0.0, m11 = 0.0, m01 = 0.0;
    Complex b0 = 0.0, b1 = 0.0;
    for (int k = 0; k < n_echoes; ++k) {
        const Complex phase = std::polar(1.0, omega * te_s[k]);
        const double decay = std::exp(-(r2_per_s * te_s[k]));
        const Complex water(phase.real() * decay, phase.imag() * decay);
        const Complex fat = times(water, fat_basis[k]);
        m00 += squared_magnitude(water);
        m11 += squared_magnitude(fat);
        m01 += conj_times(water, fat).real();
        b0 += conj_times(water, signal[k]);
        b1 += conj_times(fat, signal[k]);
    }
    const double ridge = 1e-9 * ((m00 + m11) + std::numeric_limits<double>::epsilon());
    m00 += ridge;
    m11 += ridge;
    // M^-1 = [[m11, -m01], [-m01, m00]] / det; the quadratic forms of Re b = (u0, u1), Im b = (v0, v1).
    const double det = m00 * m11 - m01 * m01;
    auto form = [&](double x0, double x1, double y0, double y1) {
        return (m11 * x0 * y0 - m01 * (x0 * y1 + x1 * y0) + m00 * x1 * y1) / det;
    };
    const double u0 = b0.real(), u1 = b1.real(), v0 = b0.imag(), v1 = b1.imag();
    const double q11 = form(u0, u1, u0, u1), q22 = form(v0, v1, v0, v1), q12 = form(u0, u1, v0, v1);
    // The stationary phases of the explained energy: the two eigenvectors of Q (phi and phi + pi/2, each up
    // to pi). Where the larger one's amplitudes differ in sign, the optimum with w, f >= 0 lies on the
    // boundary, one species alone, whose best phase is that of its projection.
    const double phi = 0.5 * std::atan2(2.0 * q12, q11 - q22);
    double best = -1.0, best_w = 0.0, best_f = 0.0;
    Complex best_common = 1.0;
    auto consider = [&](double energy, double w, double f, Complex common) {
        if (energy > best) {
            best = energy;
            best_w = w;
            best_f = f;
            best_common = common;
        }
    };
    for (const double angle : {phi, phi + kTwoPi / 4}) {
        Complex common = std::polar(1.0, angle);
        const double r0 = common.real() * u0 + common.imag() * v0, r1 = common.real() * u1 + common.imag() * v1;
        double w = (m11 * r0 - m01 * r1) / det, f = (m00 * r1 - m01 * r0) / det;
        const double energy = w * r0 + f * r1;  // r^T M^-1 r, the same at angle + pi
        if (w < 0.0 && f < 0.0) {  // angle + pi
            w = -w;
            f = -f;
            common = -common;
        }
        if (w >= 0.0 && f >= 0.0) consider(energy, w, f, common);
    }
    // One species alone: |b_j|^2 / m_jj explained, amplitude |b_j| / m_jj at the phase of b_j.
    if (std::abs(b0) > 0.0) consider(std::norm(b0) / m00, std::abs(b0) / m00, 0.0, b0 / std::abs(b0));
    if (std::abs(b1) > 0.0) consider(std::norm(b1) / m11, 0.0, std::abs(b1) / m11, b1 / std::abs(b1));
    if (explained) *explained = std::max(best, 0.0);
    return {best_w * best_common, best_f * best_common};
}

}  // namespace orvex
