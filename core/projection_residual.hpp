// projection_residual.hpp - the variable-projection residual of the water/fat model, for eight values at
// once (AVX2) or for one.
//
// At a field map fm and an R2* the amplitudes of s_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k) are
// linear, and projecting them out leaves the residual
//     r = E - X,   E = sum_k |s_k|^2,   X = (p_w, p_f)^H G^-1 (p_w, p_f),
// with the projections p_w = sum_k d_k z_k, p_f = sum_k d_k zf_k of the demodulated signal
// z_k = s_k exp(-i 2 pi fm t_k), zf_k = conj(c_k) z_k, the decays d_k = exp(-R2* t_k) and the Gram G of the
// decayed water and fat columns (core/water_fat_projection.hpp). In the factors of G^-1,
//     X = water_scale |p_w|^2 + fat_scale |p_f - m p_w|^2,
// ten fused operations; the residual is clamped at 0 (rounding can make E - X slightly negative) and a NaN
// stays NaN. The table-driven candidate search (eight voxels at one field value) and the regularised
// field candidates (one voxel at eight field values) run the same kernel, scan_r2_grid, so their
// residuals are the same arithmetic; the scalar form serves the R2* refinement between grid values.
//
// Every operation is written as an explicit multiply, fused multiply-add or fused negated multiply-add, so
// the rounding does not depend on how the compiler contracts expressions. Prints nothing, allocates nothing.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/cache_line_allocator.hpp"
#include "core/water_fat_projection.hpp"

namespace orvex::projection {

// Eight doubles in two AVX2 registers: eight voxels, or eight field values, at once.
struct Lanes {
    __m256d lo, hi;
};
inline constexpr int kLanes = 8;

inline Lanes load(const double *p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
inline void store(double *p, Lanes v) {
    _mm256_storeu_pd(p, v.lo);
    _mm256_storeu_pd(p + 4, v.hi);
}
// Storage for the operands of load and store: a tile of lanes fills one cache line (cache_line_allocator.hpp).
using LaneBuffer = std::vector<double, CacheLineAllocator<double>>;

inline Lanes splat(double x) {
    const __m256d v = _mm256_set1_pd(x);
    return {v, v};
}
inline Lanes mul(Lanes a, Lanes b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
inline Lanes add(Lanes a, Lanes b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
// a * b + c and c - a * b, each with one rounding.
inline Lanes fmadd(Lanes a, Lanes b, Lanes c) {
    return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)};
}
inline Lanes fnmadd(Lanes a, Lanes b, Lanes c) {
    return {_mm256_fnmadd_pd(a.lo, b.lo, c.lo), _mm256_fnmadd_pd(a.hi, b.hi, c.hi)};
}
// max(0, r) that keeps a NaN residual NaN (vmaxpd returns its second operand when either is NaN), so that
// a NaN never wins a strict comparison.
inline Lanes clamp_at_zero(Lanes r) {
    const __m256d zero = _mm256_setzero_pd();
    return {_mm256_max_pd(zero, r.lo), _mm256_max_pd(zero, r.hi)};
}
// Lane-wise a < b (false where either is NaN) as a mask, and a blend by such a mask.
inline Lanes less_than(Lanes a, Lanes b) {
    return {_mm256_cmp_pd(a.lo, b.lo, _CMP_LT_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LT_OQ)};
}
inline Lanes select(Lanes mask, Lanes if_true, Lanes if_false) {
    return {_mm256_blendv_pd(if_false.lo, if_true.lo, mask.lo), _mm256_blendv_pd(if_false.hi, if_true.hi, mask.hi)};
}

// The same operations on one double, rounded exactly as one lane of the above.
inline double mul(double a, double b) { return a * b; }
inline double add(double a, double b) { return a + b; }
inline double fmadd(double a, double b, double c) { return std::fma(a, b, c); }
inline double fnmadd(double a, double b, double c) { return std::fma(-a, b, c); }
inline double clamp_at_zero(double r) { return 0.0 > r ? 0.0 : r; }

template <class V>
V broadcast(double x) {
    if constexpr (std::is_same_v<V, double>) return x;
    else return splat(x);
}

// Calls body(std::integral_constant<int, N>{}) with the echo count N of the common protocols (3 to 6 and 8
// echoes), which a kernel then compiles with its echo loop unrolled, and with N = 0 (read at run time) for
// any other count.
template <class Body>
decltype(auto) with_fixed_echo_count(int n_echoes, Body &&body) {
    switch (n_echoes) {
        case 3: return body(std::integral_constant<int, 3>{});
        case 4: return body(std::integral_constant<int, 4>{});
        case 5: return body(std::integral_constant<int, 5>{});
        case 6: return body(std::integral_constant<int, 6>{});
        case 8: return body(std::integral_constant<int, 8>{});
        default: return body(std::integral_constant<int, 0>{});
    }
}

// E - X from the projections (see the file header), not yet clamped.
template <class V>
V unexplained_energy(const ProjectionFactors &g, V energy, V pw_re, V pw_im, V pf_re, V pf_im) {
    const V m_re = broadcast<V>(g.m_re), m_im = broadcast<V>(g.m_im);
    const V pw2 = fmadd(pw_im, pw_im, mul(pw_re, pw_re));
    const V u_re = fmadd(m_im, pw_im, fnmadd(m_re, pw_re, pf_re));  // pf - m pw
    const V u_im = fnmadd(m_im, pw_re, fnmadd(m_re, pw_im, pf_im));
    const V u2 = fmadd(u_im, u_im, mul(u_re, u_re));
    return fnmadd(broadcast<V>(g.fat_scale), u2, fnmadd(broadcast<V>(g.water_scale), pw2, energy));
}

// The eight lanes' demodulated operands z, zf (echo-major: echo k of lane v at k * kLanes + v) and
// energies, with the R2* grid's decays (n_echoes x n_r2, column-major: decay[i * n_echoes + k]) and Gram
// factors (one per R2* value).
struct LaneOperands {
    const double *z_re, *z_im, *zf_re, *zf_im, *energy;
};
struct R2Grid {
    int n_echoes, n_r2;
    const double *decay;
    const ProjectionFactors *factors;
};

// The smallest clamped residual of every lane over the R2* grid and its R2* index (the lowest among equal
// residuals; a lane whose residuals are all NaN keeps +inf and index 0). Four fused multiply-adds per echo
// and grid value, the lanes' operands held in registers and the L1 cache. A caller that knows the echo
// count at compile time passes it as kFixedEchoes (it must equal grid.n_echoes): the echo loop is then
// unrolled, which frees every grid value from the loop's counter and branch. The operations and their
// order are the same.
template <int kFixedEchoes = 0>
inline void scan_r2_grid(const LaneOperands &z, const R2Grid &grid, Lanes &best, Lanes &best_index) {
    const int n_echoes = kFixedEchoes > 0 ? kFixedEchoes : grid.n_echoes;
    const Lanes energy = load(z.energy);
    best = splat(std::numeric_limits<double>::infinity());
    best_index = splat(0.0);
    for (int i = 0; i < grid.n_r2; ++i) {
        const double *decay = grid.decay + std::ptrdiff_t{i} * n_echoes;
        Lanes pw_re = splat(0.0), pw_im = pw_re, pf_re = pw_re, pf_im = pw_re;
        for (int k = 0; k < n_echoes; ++k) {
            const Lanes d = splat(decay[k]);
            const int at = k * kLanes;
            pw_re = fmadd(d, load(z.z_re + at), pw_re);
            pw_im = fmadd(d, load(z.z_im + at), pw_im);
            pf_re = fmadd(d, load(z.zf_re + at), pf_re);
            pf_im = fmadd(d, load(z.zf_im + at), pf_im);
        }
        const Lanes r = clamp_at_zero(unexplained_energy(grid.factors[i], energy, pw_re, pw_im, pf_re, pf_im));
        const Lanes better = less_than(r, best);  // strictly: equal residuals keep the lower index
        best = select(better, r, best);
        best_index = select(better, splat(i), best_index);
    }
}

// scan_r2_grid with the echo loop unrolled for the common echo counts, its lanes' smallest residuals and
// their R2* indices stored to best and best_index (kLanes values each).
inline void scan_r2_grid_to(const LaneOperands &z, const R2Grid &grid, double *best, double *best_index) {
    Lanes lowest, lowest_index;
    with_fixed_echo_count(grid.n_echoes,
                          [&](auto fixed) { scan_r2_grid<decltype(fixed)::value>(z, grid, lowest, lowest_index); });
    store(best, lowest);
    store(best_index, lowest_index);
}

// conj(c) z = (cr zr + ci zi) + i (cr zi - ci zr), every rounding written out as in the vector kernels, so
// that a voxel demodulated one at a time gets the bits of its lane.
inline std::complex<double> conj_times(std::complex<double> c, std::complex<double> z) {
    return {fmadd(c.imag(), z.imag(), mul(c.real(), z.real())), fnmadd(c.imag(), z.real(), mul(c.real(), z.imag()))};
}

// The projections p_w = sum_k d_k z_k and p_f = sum_k d_k conj(c_k) z_k of one demodulated signal z
// (n_echoes samples) at the decays d_k, with the fat basis c_k; the same arithmetic as one lane of
// scan_r2_grid.
struct Projections {
    double pw_re = 0.0, pw_im = 0.0, pf_re = 0.0, pf_im = 0.0;
};
inline Projections project(int n_echoes, const std::complex<double> *z, const std::complex<double> *fat_basis,
                           const double *decay) {
    Projections p;
    for (int k = 0; k < n_echoes; ++k) {
        const std::complex<double> zf = conj_times(fat_basis[k], z[k]);
        p.pw_re = fmadd(decay[k], z[k].real(), p.pw_re);
        p.pw_im = fmadd(decay[k], z[k].imag(), p.pw_im);
        p.pf_re = fmadd(decay[k], zf.real(), p.pf_re);
        p.pf_im = fmadd(decay[k], zf.imag(), p.pf_im);
    }
    return p;
}

// The clamped residual of one demodulated signal z (n_echoes samples, energy E) at the decays d_k and
// factors of one R2* value; the same arithmetic as one lane of scan_r2_grid.
inline double demodulated_residual(int n_echoes, const std::complex<double> *z, const std::complex<double> *fat_basis,
                                   double energy, const double *decay, const ProjectionFactors &factors) {
    const Projections p = project(n_echoes, z, fat_basis, decay);
    return clamp_at_zero(unexplained_energy(factors, energy, p.pw_re, p.pw_im, p.pf_re, p.pf_im));
}

}  // namespace orvex::projection
