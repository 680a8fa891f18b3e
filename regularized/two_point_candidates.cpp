// two_point_candidates.cpp - the two solutions of the dual-echo magnitude equations and their field maps
// (model in two_point_candidates.hpp).
#include "regularized/two_point_candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/constants.hpp"

namespace orvex::regularized {
namespace {

// q(eta) = |(1 - eta) + c eta|^2 = 1 + 2 (Re c - 1) eta + |1 - c|^2 eta^2: its coefficients (constant,
// linear, quadratic).
struct Quadratic {
    double constant, linear, quadratic;
    double at(double eta) const { return constant + eta * (linear + eta * quadratic); }
};

Quadratic species_mix(std::complex<double> c) { return {1.0, 2.0 * (c.real() - 1.0), std::norm(1.0 - c)}; }

// The fat shares eta in [0, 1] at which m1^2 q0 - m0^2 q1 vanishes (clipped to [0, 1]), or the vertex of
// that quadratic when its roots are complex; up to two distinct values, written to eta, their number
// returned. The roots are taken in the cancellation-free form q / a and c / q.
int fat_shares(const Quadratic &q0, const Quadratic &q1, double m0_sq, double m1_sq, std::array<double, 2> &eta) {
    const double a = m1_sq * q0.quadratic - m0_sq * q1.quadratic;
    const double b = m1_sq * q0.linear - m0_sq * q1.linear;
    const double c = m1_sq * q0.constant - m0_sq * q1.constant;
    const double discriminant = b * b - 4.0 * a * c;
    double roots[2];
    int n = 0;
    if (discriminant < 0.0) {
        roots[n++] = -b / (2.0 * a);  // a != 0 here: a c > 0
    } else {
        const double half = -0.5 * (b + std::copysign(std::sqrt(discriminant), b));
        if (half != 0.0) {
            roots[n++] = c / half;
            if (a != 0.0) roots[n++] = half / a;
        } else if (a != 0.0) {
            roots[n++] = 0.0;  // b = c = 0: a double root at 0
        }
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(roots[i])) continue;
        const double clipped = std::clamp(roots[i], 0.0, 1.0);
        if (kept == 1 && clipped == eta[0]) continue;
        eta[std::size_t(kept++)] = clipped;
    }
    if (kept == 0) {  // no equation (no signal) or no root: both pure species are candidates
        eta = {0.0, 1.0};
        kept = 2;
    }
    return kept;
}

}  // namespace

int two_point_candidates(const FieldSearch &s, const std::complex<double> *signal, Candidate *out) {
    for (int k = 0; k < 2; ++k)
        if (!std::isfinite(signal[k].real()) || !std::isfinite(signal[k].imag())) return 0;
    const double r2 = s.r2_grid.front();
    const double decay[2] = {std::exp(-(r2 * s.te_s[0])), std::exp(-(r2 * s.te_s[1]))};
    const double magnitude[2] = {std::abs(signal[0]), std::abs(signal[1])};
    const double m[2] = {magnitude[0] / decay[0], magnitude[1] / decay[1]};
    if (m[0] == 0.0 && m[1] == 0.0) {
        out[0] = {0.0, 0.0};
        return 1;
    }
    const Quadratic q0 = species_mix(s.fat_basis[0]), q1 = species_mix(s.fat_basis[1]);
    std::array<double, 2> eta{};
    const int n = fat_shares(q0, q1, m[0] * m[0], m[1] * m[1], eta);
    const double spacing_s = s.te_s[1] - s.te_s[0];
    for (int i = 0; i < n; ++i) {
        const double root0 = std::sqrt(q0.at(eta[i])), root1 = std::sqrt(q1.at(eta[i]));
        // rho fitting both magnitudes m_k ~ rho sqrt(q_k) in the least-squares sense (the decayed echoes'
        // magnitudes weighted by their decays, as the signal is)
        const double norm = decay[0] * decay[0] * q0.at(eta[i]) + decay[1] * decay[1] * q1.at(eta[i]);
        const double fitted = decay[0] * root0 * magnitude[0] + decay[1] * root1 * magnitude[1];
        const double rho = norm > 0.0 ? fitted / norm : 0.0;
        const std::complex<double> model0 = rho * decay[0] * ((1.0 - eta[i]) + s.fat_basis[0] * eta[i]);
        const std::complex<double> model1 = rho * decay[1] * ((1.0 - eta[i]) + s.fat_basis[1] * eta[i]);
        const std::complex<double> phasor = signal[1] * std::conj(model1) * std::conj(signal[0] * std::conj(model0));
        const double misfit0 = magnitude[0] - std::abs(model0), misfit1 = magnitude[1] - std::abs(model1);
        out[i] = {std::arg(phasor) / (kTwoPi * spacing_s), misfit0 * misfit0 + misfit1 * misfit1};
    }
    if (n == 2 && out[1].residual < out[0].residual) std::swap(out[0], out[1]);
    return n;
}

}  // namespace orvex::regularized
