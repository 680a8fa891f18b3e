// candidate_search.cpp - the hot loop of the reconstruction (see candidate_search.hpp for the contract).
//
// For basis vectors w_e = phase_e d_e (water) and f_e = phase_e c_e d_e (fat), with d_e = exp(-R2* t_e),
// the projections of a voxel's signal y are
//     pw = sum_e conj(w_e) y_e = sum_e d_e z_e,   z_e  = conj(phase_e) y_e,
//     pf = sum_e conj(f_e) y_e = sum_e d_e zf_e,  zf_e = conj(phase_e c_e) y_e,
// so each field-map value demodulates the voxels once (z, zf) and each R2* value then costs only
// real-by-complex multiply-adds: 4 nTE fused multiply-adds per voxel and grid pair. The least-squares
// amplitudes rho = G^-1 (pw, pf) explain the energy X = (pw, pf)^H G^-1 (pw, pf); with the LDL^T factors of
// G^-1 (GramFactors) this is
//     X = |pw|^2 / a + (a / det G) |pf - (conj(c) / a) pw|^2,
// ten fused operations per voxel, and the residual is r = max(0, E - X) with E = sum_e |y_e|^2. The
// amplitudes themselves are not needed. The scan over the R2* grid and the residual are the kernel that the
// regularised method shares (core/projection_residual.hpp).
//
// When the echo times lie on a common step the residual is instead a trigonometric polynomial in the field
// map whose coefficients depend on the voxel and the R2* value only (lut/lag_domain.hpp): each tile computes
// them once per R2* value, and every grid pair then costs 2(nTE - 1) fused multiply-adds and no
// demodulation. Other echo trains take the demodulated path above.
//
// Work is done one tile of eight voxels (two AVX2 registers) at a time: the tile's signals, its demodulated
// operands and its running minima stay in registers and the L1 cache for the whole grid, so the kernel
// reads the (small) tables and nothing else. The summation order of the projections and of E differs from
// a literal evaluation of the definition, so residuals may differ from it in the last bits.
#include "lut/candidate_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/echo_model.hpp"
#include "core/projection_residual.hpp"

namespace orvex::lut {
namespace {

using namespace orvex::projection;

constexpr int kTile = kLanes;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A fat basis that vanishes (no peaks) or is parallel to the water basis (one echo) makes G singular: the
// shared projection adds its small ridge there.
CandidateSearch::GramFactors gram_factors(const BasisTables &tables, int k) {
    return decayed_projection_factors(tables.echoes(), tables.decay_sq_lut.col(k).data(), tables.fat_lut.data(),
                                      tables.fat_lut_sq.data());
}

// Keeps the column minimum (col_best at R2* index col_best_k) of field-map index j where it is strictly
// smaller, so among equal residuals the lower field-map index stays.
inline void keep_smaller(Lanes col_best, Lanes col_best_k, int j, Lanes &best, Lanes &best_j, Lanes &best_k) {
    const Lanes better = less_than(col_best, best);
    best = select(better, col_best, best);
    best_j = select(better, splat(j), best_j);
    best_k = select(better, col_best_k, best_k);
}

// The whole grid of one tile from its coefficients (n_r2 blocks): per field value the R2* grid, merged
// into the tile's minima. kFixedEchoes > 0 is the echo count known at compile time, 0 reads it.
template <int kFixedEchoes>
void scan_lag_grid(const LagTables &tables, int n_fm, int n_r2, const double *coefficients, Lanes &best,
                   Lanes &best_j, Lanes &best_k) {
    for (int j = 0; j < n_fm; ++j) {
        Lanes col_best, col_best_k;
        voxel_lanes::scan_lag_r2_grid<kFixedEchoes>(tables.echoes(), n_r2, coefficients, tables.phases(j), col_best,
                                                    col_best_k);
        keep_smaller(col_best, col_best_k, j, best, best_j, best_k);
    }
}

}  // namespace

CandidateSearch::CandidateSearch(const BasisTables &tables, ThreadPool *pool)
    : tables_(tables),
      pool_(pool),
      nTE_(tables.echoes()),
      nFm_(static_cast<int>(tables.fm_grid.size())),
      nR2_(static_cast<int>(tables.r2_grid.size())) {
    gram_.resize(nR2_);
    for (int k = 0; k < nR2_; ++k) gram_[k] = gram_factors(tables, k);
    const double dt = lag::uniform_echo_spacing(nTE_, tables.te.data(), tables.fm_grid.cwiseAbs().maxCoeff());
    if (dt != 0.0) lag_.emplace(tables, gram_, dt);
    tiles_.resize(std::size_t(worker_count(pool)));
    for (Tile &tile : tiles_) {
        tile.y_re.setZero(nTE_ * kTile);
        tile.y_im.setZero(nTE_ * kTile);
        if (lag_) {
            tile.power.setZero(nTE_ * kTile);
            tile.products.setZero(2 * lag_->pairs() * kTile);
            tile.coefficients.setZero(nR2_ * lag_->coefficients() * kTile);
        } else {
            for (auto *v : {&tile.z_re, &tile.z_im, &tile.zf_re, &tile.zf_im}) v->setZero(nTE_ * kTile);
        }
        for (auto *v : {&tile.energy, &tile.best, &tile.best_j, &tile.best_k}) v->setZero(kTile);
    }
    rotation_re_.assign(std::size_t(nTE_), 1.0);
    rotation_im_.assign(std::size_t(nTE_), 0.0);
}

void CandidateSearch::generate_candidates(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                                          Eigen::Ref<Eigen::VectorXd> r2, const Eigen::MatrixXcd &signals,
                                          int64_t n, double offset) {
    search(fm_rel, weight, r2, [&](int64_t v, int e) { return signals(v, e); }, n, offset);
}

void CandidateSearch::generate_candidates(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                                          Eigen::Ref<Eigen::VectorXd> r2, const Level &level, int64_t n,
                                          double offset) {
    if (level.images)
        search(fm_rel, weight, r2, [&](int64_t v, int e) { return level.images->at(level.pixels[v], e); }, n, offset);
    else
        search(fm_rel, weight, r2, [&](int64_t v, int e) { return level.signals(v, e); }, n, offset);
}

template <class Sample>
void CandidateSearch::search(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                             Eigen::Ref<Eigen::VectorXd> r2, Sample sample, int64_t n, double offset) {
    for (int e = 0; e < nTE_; ++e) {
        const double theta = kTwoPi * offset * tables_.te[e];
        rotation_re_[e] = std::cos(theta);
        rotation_im_[e] = -std::sin(theta);
    }
    // A range of 32 tiles (256 voxels) takes about a millisecond with the default grid: long enough to make
    // the hand-out negligible. The coarse levels have only a few hundred voxels (a 256 x 256 slice's level of
    // factor 8: 1,024 voxels, about half of them kept), so their ranges are shorter, at least eight per
    // thread, to balance the threads.
    constexpr int64_t kTilesPerRange = 32;
    const int64_t n_tiles = (n + kTile - 1) / kTile;
    const int64_t tiles_per_range = std::clamp<int64_t>(n_tiles / (8 * worker_count(pool_)), 1, kTilesPerRange);
    parallel_for(pool_, n_tiles, tiles_per_range, [&](int64_t first, int64_t last, int worker) {
        for (int64_t t = first; t < last; ++t) {
            const int64_t start = t * kTile;
            const int len = static_cast<int>(std::min<int64_t>(kTile, n - start));
            search_tile(tiles_[std::size_t(worker)], fm_rel, weight, r2, sample, start, len, offset);
        }
    });
}

template <class Sample>
void CandidateSearch::search_tile(Tile &tile, Eigen::Ref<Eigen::VectorXd> &fm_rel, Eigen::Ref<Eigen::VectorXd> &weight,
                                  Eigen::Ref<Eigen::VectorXd> &r2, Sample &sample, int64_t start, int len,
                                  double offset) const {
    load_tile(tile, sample, start, len, offset);
    Lanes best = splat(kInfinity), best_j = splat(0.0), best_k = splat(0.0);
    if (lag_)
        scan_lag_domain(tile, best, best_j, best_k);
    else
        scan_demodulated(tile, best, best_j, best_k);
    store(tile.best.data(), best);
    store(tile.best_j.data(), best_j);
    store(tile.best_k.data(), best_k);
    for (int v = 0; v < len; ++v) {
        fm_rel[start + v] = tables_.fm_grid[static_cast<int>(tile.best_j[v])];
        weight[start + v] = 1.0 / (tile.best[v] + 1e-9);
        r2[start + v] = tables_.r2_grid[static_cast<int>(tile.best_k[v])];
    }
}

// y = signal * exp(-i 2 pi offset t) for the tile's voxels (an offset of exactly 0 copies), zero beyond the
// last voxel, and the signal energy E.
template <class Sample>
void CandidateSearch::load_tile(Tile &tile, Sample &sample, int64_t start, int len, double offset) const {
    tile.energy.setZero();
    for (int e = 0; e < nTE_; ++e) {
        double *yr = tile.y_re.data() + e * kTile, *yi = tile.y_im.data() + e * kTile;
        const double cr = rotation_re_[e], ci = rotation_im_[e];
        for (int v = 0; v < len; ++v) {
            const std::complex<double> s = sample(start + v, e);
            const double sr = s.real(), si = s.imag();
            yr[v] = offset == 0.0 ? sr : sr * cr - si * ci;
            yi[v] = offset == 0.0 ? si : sr * ci + si * cr;
        }
        std::fill(yr + len, yr + kTile, 0.0);
        std::fill(yi + len, yi + kTile, 0.0);
        for (int v = 0; v < kTile; ++v) tile.energy[v] += yr[v] * yr[v] + yi[v] * yi[v];
    }
}

// Per field value: demodulate, then the R2* grid by the projections (core/projection_residual.hpp).
void CandidateSearch::scan_demodulated(Tile &tile, Lanes &best, Lanes &best_j, Lanes &best_k) const {
    for (int j = 0; j < nFm_; ++j) {
        demodulate_tile(tile, j);
        Lanes col_best, col_best_k;
        scan_r2_grid({tile.z_re.data(), tile.z_im.data(), tile.zf_re.data(), tile.zf_im.data(), tile.energy.data()},
                     {nTE_, nR2_, tables_.decay_lut.data(), gram_.data()}, col_best, col_best_k);
        keep_smaller(col_best, col_best_k, j, best, best_j, best_k);
    }
}

// Once per tile the pair products and every R2* value's coefficients, then per field value the R2* grid as
// trigonometric polynomials (lag_domain.hpp).
void CandidateSearch::scan_lag_domain(Tile &tile, Lanes &best, Lanes &best_j, Lanes &best_k) const {
    const int n_coefficients = lag_->coefficients();
    voxel_lanes::pair_products(nTE_, tile.y_re.data(), tile.y_im.data(), tile.power.data(), tile.products.data());
    for (int k = 0; k < nR2_; ++k)
        voxel_lanes::lag_coefficients(nTE_, tile.power.data(), tile.products.data(), lag_->kernel(k),
                              tile.coefficients.data() + std::ptrdiff_t{k} * n_coefficients * kTile);
    const double *coefficients = tile.coefficients.data();
    // The common echo counts with their lag loop unrolled (the same operations in order).
    with_fixed_echo_count(nTE_, [&](auto fixed) {
        scan_lag_grid<decltype(fixed)::value>(*lag_, nFm_, nR2_, coefficients, best, best_j, best_k);
    });
}

// z = conj(phase_lut(e, j)) y and zf = conj(fat_phase_lut(e, j)) y for the tile.
void CandidateSearch::demodulate_tile(Tile &tile, int j) const {
    for (int e = 0; e < nTE_; ++e) {
        const int at = e * kTile;
        const std::complex<double> p = tables_.phase_lut(e, j), f = tables_.fat_phase_lut(e, j);
        const Lanes yr = load(tile.y_re.data() + at), yi = load(tile.y_im.data() + at);
        // conj(p) y = (pr - i pi)(yr + i yi) = (pr yr + pi yi) + i (pr yi - pi yr)
        store(tile.z_re.data() + at, fmadd(splat(p.imag()), yi, mul(splat(p.real()), yr)));
        store(tile.z_im.data() + at, fnmadd(splat(p.imag()), yr, mul(splat(p.real()), yi)));
        store(tile.zf_re.data() + at, fmadd(splat(f.imag()), yi, mul(splat(f.real()), yr)));
        store(tile.zf_im.data() + at, fnmadd(splat(f.imag()), yr, mul(splat(f.real()), yi)));
    }
}

}  // namespace orvex::lut
