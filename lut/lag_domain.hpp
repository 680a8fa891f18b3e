// lag_domain.hpp - the table-driven search's residuals in the lag domain (core/lag_residual.hpp), for
// echo trains with a common spacing: the voxel-independent tables and the kernels over eight voxels.
//
// Per tile of eight voxels (core/projection_residual.hpp's Lanes) the search forms the pair products
// once, the 2N - 1 coefficients of every R2* value once (2N(N - 1) + N fused multiply-adds per voxel), and
// each grid pair then costs 2(N - 1) fused multiply-adds against the cosine and sine table of the field
// values. A tile stores its pair products and coefficients lag-major, eight consecutive doubles per
// quantity. Prints nothing; the kernels allocate nothing.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/lag_residual.hpp"
#include "core/projection_residual.hpp"
#include "lut/basis_tables.hpp"

namespace orvex::lut {

// The voxel-independent tables of the lag-domain search: per R2* value the kernel entries that turn a
// voxel's pair products into its coefficients, per field value the lag phases.
class LagTables {
public:
    // gram_factors: the factors of G^-1 per R2* value; dt_s: the common echo spacing.
    LagTables(const BasisTables &tables, const std::vector<ProjectionFactors> &gram_factors, double dt_s);

    int echoes() const { return n_echoes_; }
    int pairs() const { return n_echoes_ * (n_echoes_ - 1) / 2; }
    // Coefficients per voxel and R2* value: a_0, then (alpha_m, beta_m) for m = 1 .. N-1.
    int coefficients() const { return 2 * n_echoes_ - 1; }
    // The kernel entries of R2* value k (lag::kernel_entries).
    const double *kernel(int k) const { return kernel_.data() + std::ptrdiff_t{k} * kernel_stride(); }
    // Per field value j: (cos, sin) of 2 pi fm_grid[j] m dt for m = 1 .. N-1.
    const double *phases(int j) const { return phases_.data() + std::ptrdiff_t{j} * 2 * (n_echoes_ - 1); }

private:
    int kernel_stride() const { return lag::kernel_size(n_echoes_); }
    int n_echoes_;
    std::vector<double> kernel_, phases_;
};

namespace voxel_lanes {

using namespace orvex::projection;

// The pair products of eight voxels (y_re, y_im: echo k of lane v at k * kLanes + v): |y_l|^2 for every echo
// (N Lanes in `power`), then conj(y_{l+m}) y_l in lag-major order, real and imaginary part (2 Lanes each in
// `products`).
inline void pair_products(int n_echoes, const double *y_re, const double *y_im, double *power, double *products) {
    for (int l = 0; l < n_echoes; ++l) {
        const Lanes yr = load(y_re + l * kLanes), yi = load(y_im + l * kLanes);
        store(power + l * kLanes, fmadd(yi, yi, mul(yr, yr)));
    }
    double *out = products;
    for (int m = 1; m < n_echoes; ++m)
        for (int l = 0; l + m < n_echoes; ++l, out += 2 * kLanes) {
            const Lanes kr = load(y_re + (l + m) * kLanes), ki = load(y_im + (l + m) * kLanes);
            const Lanes lr = load(y_re + l * kLanes), li = load(y_im + l * kLanes);
            // conj(y_k) y_l = (kr lr + ki li) + i (kr li - ki lr)
            store(out, fmadd(ki, li, mul(kr, lr)));
            store(out + kLanes, fnmadd(ki, lr, mul(kr, li)));
        }
}

// The 2N - 1 coefficients of eight voxels at one R2* value (`kernel` = LagTables::kernel(k)), stored as
// consecutive Lanes: a_0, alpha_1, beta_1, ... (lag::voxel_coefficients, eight voxels at once).
inline void lag_coefficients(int n_echoes, const double *power, const double *products, const double *kernel,
                             double *coefficients) {
    Lanes a0 = mul(splat(kernel[0]), load(power));
    for (int l = 1; l < n_echoes; ++l) a0 = fmadd(splat(kernel[l]), load(power + l * kLanes), a0);
    store(coefficients, a0);
    const double *entry = kernel + n_echoes;
    const double *q = products;
    for (int m = 1; m < n_echoes; ++m) {
        Lanes alpha = splat(0.0), beta = alpha;
        for (int l = 0; l + m < n_echoes; ++l, entry += 2, q += 2 * kLanes) {
            // With (p, s) = (-2 Re M, 2 Im M): alpha += Re(Q) p + Im(Q) s, beta += Re(Q) s - Im(Q) p.
            const Lanes p = splat(entry[0]), s = splat(entry[1]), qr = load(q), qi = load(q + kLanes);
            alpha = fmadd(qi, s, fmadd(qr, p, alpha));
            beta = fnmadd(qi, p, fmadd(qr, s, beta));
        }
        store(coefficients + (2 * m - 1) * kLanes, alpha);
        store(coefficients + 2 * m * kLanes, beta);
    }
}

// The unclamped residual R(f, r) of eight voxels from their coefficients at one R2* value and the lag
// phases of one field value (LagTables::phases(j)). The cosine and sine terms run as two chains, which
// halves the latency of the sum.
template <int kFixedEchoes = 0>
inline Lanes lag_residual(int n_echoes, const double *coefficients, const double *phases) {
    const int n = kFixedEchoes > 0 ? kFixedEchoes : n_echoes;
    Lanes even = load(coefficients), odd = splat(0.0);
    for (int m = 1; m < n; ++m) {
        const double *c = coefficients + (2 * m - 1) * kLanes;
        even = fmadd(load(c), splat(phases[2 * m - 2]), even);
        odd = fmadd(load(c + kLanes), splat(phases[2 * m - 1]), odd);
    }
    return add(even, odd);
}

// The smallest clamped residual of every lane over the R2* grid at one field value, and its R2* index (the
// lowest among equal residuals; a lane whose residuals are all NaN keeps +inf and index 0). `coefficients`
// holds the n_r2 values' coefficient blocks one after the other.
template <int kFixedEchoes = 0>
inline void scan_lag_r2_grid(int n_echoes, int n_r2, const double *coefficients, const double *phases, Lanes &best,
                             Lanes &best_index) {
    const int n = kFixedEchoes > 0 ? kFixedEchoes : n_echoes;
    const std::ptrdiff_t block = std::ptrdiff_t{2 * n - 1} * kLanes;
    best = splat(std::numeric_limits<double>::infinity());
    best_index = splat(0.0);
    for (int i = 0; i < n_r2; ++i) {
        const Lanes r = clamp_at_zero(lag_residual<kFixedEchoes>(n, coefficients + i * block, phases));
        const Lanes better = less_than(r, best);  // strictly: equal residuals keep the lower index
        best = select(better, r, best);
        best_index = select(better, splat(i), best_index);
    }
}

}  // namespace voxel_lanes
}  // namespace orvex::lut
