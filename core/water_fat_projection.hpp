// water_fat_projection.hpp - the 2x2 water/fat projection that the whole-image methods share.
//
// At a known field map fm (Hz) and R2* (1/s) a voxel's echoes s_k are linear in the complex water and fat
// amplitudes: s_k = (W + F c_k) a_k with a_k = exp(-R2* t_k) exp(i 2 pi fm t_k) and the fat basis c_k. The
// normal matrix of (W, F) is the Hermitian 2x2 Gram G = [[a, g], [conj(g), b]], a = sum |a_k|^2,
// b = sum |a_k c_k|^2, g = sum conj(a_k) a_k c_k. It is singular where the fat column vanishes (no fat peaks)
// or is parallel to the water column (one echo, or echoes one fat period apart), so both users add a small
// ridge there. Prints nothing, allocates nothing.
#pragma once

#include <complex>
#include <cstdint>

namespace orvex {

// The factors of G^-1 with which a residual search turns the projections p_w = sum conj(a_k) s_k and
// p_f = sum conj(a_k c_k) s_k into the energy the two columns explain:
//     water_scale |p_w|^2 + fat_scale |p_f - (m_re + i m_im) p_w|^2,
// with water_scale = 1/a, fat_scale = a/det G, m_re + i m_im = conj(g)/a.
struct ProjectionFactors {
    double water_scale, fat_scale, m_re, m_im;
};

// The factors of the Gram (a, b, g). Where det G is below 1e-14 of the trace, a ridge of 1e-12 of the trace
// plus one (plus the machine epsilon) is added to both diagonal entries: the amplitudes stay finite and
// well-posed cases are untouched.
ProjectionFactors projection_factors(double a, double b, std::complex<double> g);

// The factors of the Gram of the decayed columns d_k and d_k c_k (the precession cancels in it) from the
// squared decays d_k^2, the fat basis c_k and its squared magnitudes |c_k|^2 (n_echoes values each):
// a = sum d^2, b = sum d^2 |c|^2, g = sum d^2 c, each summed as Eigen's vectorised reductions do. Eigen
// sums a from the first element of decay_sq on a 32-byte boundary, the ones before it one by one, so its
// rounding follows that address: callers pass storage at a fixed offset from aligned memory (a column of an
// Eigen table, an array declared alignas(64)), never an array wherever the stack puts it.
ProjectionFactors decayed_projection_factors(int n_echoes, const double *decay_sq,
                                             const std::complex<double> *fat_basis, const double *fat_basis_sq);

struct WaterFatAmplitudes {
    std::complex<double> water, fat;
};

// Least-squares W and F of n_echoes samples s_k at fieldmap_hz and r2star_per_s, with a ridge of 1e-9 times the
// trace of G (plus the machine epsilon) on both diagonal entries: finite where the fat column is (nearly)
// parallel to the water column, and a relative change of ~1e-9 where it is not. The regularised Gram is
// solved by Eigen's 2x2 LDL^T (the larger diagonal first). Every rounding is written out in the source,
// so the result is the same bits at every call site and in every build with the same libm.
WaterFatAmplitudes solve_water_fat(int n_echoes, const double *te_s, const std::complex<double> *fat_basis,
                                   const std::complex<double> *signal, double fieldmap_hz, double r2star_per_s);

// Least-squares water and fat with one common phase at the echo origin: W = w e^{i phi}, F = f e^{i phi},
// w and f real and >= 0 (proton densities), the model of species excited together. With the columns A = (a_k, a_k c_k) at
// fm_hz and r2_per_s, M = Re(A^H A) (real 2x2, with the ridge of solve_water_fat) and b = A^H s, the
// residual at phase phi is |s|^2 - r^T M^-1 r with r = Re(e^{-i phi} b) = cos(phi) Re b + sin(phi) Im b: a
// quadratic form in (cos phi, sin phi) whose maximum over the unit circle is the larger eigenvalue of
// Q = [Re b, Im b]^T M^-1 [Re b, Im b], at phi = atan2(2 Q_12, Q_11 - Q_22) / 2; then (w, f) = M^-1 r, and
// at phi + pi the same with both signs turned. Where w and f come out of opposite signs (noise fitted as a
// large W and F of opposite phase where the two columns are nearly parallel) the optimum with w, f >= 0
// lies on the boundary: one species alone at the phase of its projection (or the other stationary phase,
// phi + pi/2, if its amplitudes are of one sign); the candidate that explains most is returned.
// `explained` (optional) receives the energy it explains.
WaterFatAmplitudes solve_water_fat_common_phase(int n_echoes, const double *te_s,
                                                const std::complex<double> *fat_basis,
                                                const std::complex<double> *signal, double fm_hz, double r2_per_s,
                                                double *explained = nullptr);

}  // namespace orvex
