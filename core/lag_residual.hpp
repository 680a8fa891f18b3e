// lag_residual.hpp - the variable-projection residual of the water/fat model as a trigonometric polynomial
// in the field map, for echo trains with a common spacing; what both whole-image methods share of it.
//
// At field map f (Hz) and R2* r (1/s) the energy that the water and fat columns explain in a voxel's
// echoes y_k (times t_k) is
//     X(f, r) = sum_{k,l} conj(y_k) y_l M_kl(r) exp(i 2 pi f (t_k - t_l)),
// with the N x N Hermitian M(r) = A0 G^-1 A0^H of the decayed columns A0 = (d, d c): the precession
// exp(i 2 pi f t_k) is a diagonal factor of both columns, so it cancels in their Gram G and is left only in
// the outer phases. When t_k = t_0 + k dt the phase depends on the lag m = k - l alone, and the residual is
//     R(f, r) = E - X = a_0 + sum_{m=1}^{N-1} alpha_m cos(2 pi f m dt) + beta_m sin(2 pi f m dt),
//     a_0 = sum_k |y_k|^2 (1 - M_kk),   alpha_m + i beta_m = -2 conj(C_m),
//     C_m = sum_l conj(y_{l+m}) y_l M_{l+m,l}.
// Per voxel the 2N - 1 coefficients of one R2* value cost O(N^2) once, and then every field value costs
// 2(N - 1) fused multiply-adds: no demodulation per field value, and no amplitudes. M is built from the
// factors of G^-1 (water_fat_projection.hpp) that the demodulated kernel (projection_residual.hpp) uses,
// ridge included, so both forms compute the same residual in exact arithmetic; in floating point they
// differ by rounding of the order of the machine epsilon times the energy E. Prints nothing, allocates
// nothing.
#pragma once

#include <complex>

#include "core/water_fat_projection.hpp"

namespace orvex::lag {

// The largest echo phase error (rad) that treating the echo times as t_0 + k dt may cause anywhere on a
// field-map grid. An error phi in one echo changes a residual by at most about 2 phi times the signal
// energy: 1e-9 rad keeps that below a millionth of the noise energy of any realistic acquisition (SNR
// below 1e4), and echo times stored exactly on a common step stay near 1e-16 rad.
inline constexpr double kMaxUniformPhaseError = 1e-9;

// The common spacing dt (s) of n echo times t_0 + k dt, in the order given (dt = (t_{n-1} - t_0) / (n - 1)),
// when 2 pi max_abs_field_hz max_k |t_k - t_0 - k dt| <= kMaxUniformPhaseError; 0 otherwise (and for fewer
// than two echoes, or a zero spacing).
double uniform_echo_spacing(int n, const double *te_s, double max_abs_field_hz);

// Number of kernel entries per R2* value: N weights, then two per echo pair.
inline int kernel_size(int n_echoes) { return n_echoes + n_echoes * (n_echoes - 1); }

// The kernel entries of one R2* value (n_echoes <= ORVEX_MAX_ECHOES), from its decays d_k, the fat basis c_k and the factors of G^-1:
// the N weights 1 - M_ll, then per pair (m, l) in lag-major order (m = 1 .. N-1, l = 0 .. N-1-m) the two
// numbers (-2 Re M, 2 Im M) of M_{l+m,l}. With them a voxel's coefficients are
//     a_0 = sum_l |y_l|^2 w_l,   alpha_m = sum_l Re(Q) p + Im(Q) s,   beta_m = sum_l Re(Q) s - Im(Q) p,
// Q = conj(y_{l+m}) y_l, (p, s) the entry pair of (m, l).
void kernel_entries(int n_echoes, const double *decay, const std::complex<double> *fat_basis,
                    const ProjectionFactors &factors, double *out);

// One voxel's pair products, formed once for all R2* values: |y_l|^2 (n_echoes values in `power`), then
// conj(y_{l+m}) y_l in lag-major order, real and imaginary part (two values per pair in `products`).
inline void voxel_pair_products(int n_echoes, const std::complex<double> *y, double *power, double *products) {
    // Every rounding written out (one lane of the table-driven search's eight-voxel form), so the products
    // do not depend on how the compiler contracts complex arithmetic.
    for (int l = 0; l < n_echoes; ++l) power[l] = std::fma(y[l].imag(), y[l].imag(), y[l].real() * y[l].real());
    for (int m = 1; m < n_echoes; ++m)
        for (int l = 0; l + m < n_echoes; ++l, products += 2) {
            // conj(y_k) y_l = (kr lr + ki li) + i (kr li - ki lr)
            const double kr = y[l + m].real(), ki = y[l + m].imag(), lr = y[l].real(), li = y[l].imag();
            products[0] = std::fma(ki, li, kr * lr);
            products[1] = std::fma(-ki, lr, kr * li);
        }
}

// The 2N - 1 coefficients (a_0, alpha_1, beta_1, ...) of one voxel at one R2* value, from its pair
// products.
inline void voxel_coefficients(int n_echoes, const double *power, const double *products, const double *kernel,
                               double *coefficients) {
    double a0 = 0.0;
    for (int l = 0; l < n_echoes; ++l) a0 = std::fma(power[l], kernel[l], a0);
    coefficients[0] = a0;
    const double *entry = kernel + n_echoes;
    for (int m = 1; m < n_echoes; ++m) {
        double alpha = 0.0, beta = 0.0;
        for (int l = 0; l + m < n_echoes; ++l, entry += 2, products += 2) {
            alpha = std::fma(products[1], entry[1], std::fma(products[0], entry[0], alpha));
            beta = std::fma(-products[1], entry[0], std::fma(products[0], entry[1], beta));
        }
        coefficients[2 * m - 1] = alpha;
        coefficients[2 * m] = beta;
    }
}

}  // namespace orvex::lag
