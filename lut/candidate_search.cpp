// candidate_search.cpp - the hot loop of the reconstruction (see candidate_search.hpp for the contract).
//
// For basis vectors w_e = phase_e d_e (water) and f_e = phase_e c_e d_e (fat), with d_e = exp(-R2* t_e),
// the projections of a voxel's signal y are
//     pw = sum_e conj(w_e) y_e = sum_e d_e z_e,   z_e  = conj(phase_e) y_e,
//     pf = sum_e conj(f_e) y_e = sum_e d_e zf_e,  zf_e = conj(phase_e c_e) y_e,
// so each field-map value demodulates the voxels once (z, zf) and each R2* value then costs only
// real-by-complex multiply-adds. With the Gram matrix G = [[a, c], [conj(c), b]] (a = sum d^2,
// b = sum d^2 |c_e|^2, c = sum d^2 c_e) the least-squares amplitudes are rho = G^-1 (pw, pf) and the energy
// they explain is
//     X = Re(rho_w conj(pw)) + Re(rho_f conj(pf)) = (b |pw|^2 + a |pf|^2 - 2 Re(c pf conj(pw))) / det G,
// leaving the residual r = max(0, E - X) with E = sum_e |y_e|^2. The amplitudes themselves are not needed.
//
// Voxels are processed in blocks small enough for the block's operands to stay in the L1 cache, and inside
// a block in tiles of kTile voxels whose four projection accumulators stay in vector registers.
#include "candidate_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../model/echo_model.hpp"

namespace orvex::lut {
namespace {

constexpr int kTile = 8;
// Per-block operands (y, z, zf: six doubles per echo and voxel) sized for about 32 KiB.
constexpr int kBlockBudgetDoubles = 4096;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

int block_size(int nTE) {
    const int voxels = kBlockBudgetDoubles / (6 * std::max(nTE, 1));
    return std::max(kTile, voxels / kTile * kTile);
}

}  // namespace

CandidateSearch::CandidateSearch(const BasisTables &tables)
    : tables_(tables),
      nTE_(tables.echoes()),
      nFm_(static_cast<int>(tables.fm_grid.size())),
      nR2_(static_cast<int>(tables.r2_grid.size())),
      block_(block_size(nTE_)) {
    gram_.resize(nR2_);
    for (int k = 0; k < nR2_; ++k) {
        const auto d2 = tables.decay_sq_lut.col(k);
        double a = d2.sum();
        double b = d2.dot(tables.fat_lut_sq);
        const std::complex<double> c = (d2.cast<std::complex<double>>().array() * tables.fat_lut.array()).sum();
        double det = a * b - std::norm(c);
        // A fat basis that vanishes (no peaks) or is parallel to the water basis (one echo) makes G
        // singular; a small ridge keeps the amplitudes finite without changing well-posed cases.
        if (1e-14 * (std::abs(a) + std::abs(b) + 2.220446049250313e-16) > std::abs(det)) {
            const double delta = 1e-12 * (std::abs(a) + std::abs(b) + 1.0) + 2.220446049250313e-16;
            a += delta;
            b += delta;
            det = a * b - std::norm(c);
        }
        gram_[k] = {a, b, c.real(), c.imag(), 1.0 / det};
    }
    const std::size_t operands = std::size_t(nTE_) * block_;
    for (auto *v : {&y_re_, &y_im_, &z_re_, &z_im_, &zf_re_, &zf_im_}) v->assign(operands, 0.0);
    for (auto *v : {&energy_, &residual_, &col_best_, &col_best_k_, &best_, &best_j_, &best_k_})
        v->assign(std::size_t(block_), 0.0);
    rotation_re_.assign(std::size_t(nTE_), 1.0);
    rotation_im_.assign(std::size_t(nTE_), 0.0);
}

void CandidateSearch::generate_candidates(Eigen::Ref<Eigen::VectorXd> fm_rel, Eigen::Ref<Eigen::VectorXd> weight,
                                          Eigen::Ref<Eigen::VectorXd> r2, const Eigen::MatrixXcd &signals,
                                          int64_t n, double offset) {
    for (int e = 0; e < nTE_; ++e) {
        const double theta = kTwoPi * offset * tables_.te[e];
        rotation_re_[e] = std::cos(theta);
        rotation_im_[e] = -std::sin(theta);
    }
    for (int64_t start = 0; start < n; start += block_) {
        const int len = static_cast<int>(std::min<int64_t>(block_, n - start));
        load_block(signals, start, len, offset);
        std::fill(best_.begin(), best_.end(), kInfinity);
        std::fill(best_j_.begin(), best_j_.end(), 0.0);
        std::fill(best_k_.begin(), best_k_.end(), 0.0);
        for (int j = 0; j < nFm_; ++j) {
            demodulate_block(j);
            scan_r2_values();
            keep_best_field_map(j);
        }
        for (int v = 0; v < len; ++v) {
            fm_rel[start + v] = tables_.fm_grid[static_cast<int>(best_j_[v])];
            weight[start + v] = 1.0 / (best_[v] + 1e-9);
            r2[start + v] = tables_.r2_grid[static_cast<int>(best_k_[v])];
        }
    }
}

// y = signal * exp(-i 2 pi offset t) for the block's voxels (an offset of exactly 0 copies), zero padding
// up to a whole tile, and the signal energy E.
void CandidateSearch::load_block(const Eigen::MatrixXcd &signals, int64_t start, int len, double offset) {
    padded_ = (len + kTile - 1) / kTile * kTile;
    std::fill(energy_.begin(), energy_.begin() + padded_, 0.0);
    for (int e = 0; e < nTE_; ++e) {
        double *yr = &y_re_[std::size_t(e) * block_], *yi = &y_im_[std::size_t(e) * block_];
        const std::complex<double> *column = signals.col(e).data() + start;
        const double cr = rotation_re_[e], ci = rotation_im_[e];
        for (int v = 0; v < len; ++v) {
            const double sr = column[v].real(), si = column[v].imag();
            yr[v] = offset == 0.0 ? sr : sr * cr - si * ci;
            yi[v] = offset == 0.0 ? si : sr * ci + si * cr;
        }
        std::fill(yr + len, yr + padded_, 0.0);
        std::fill(yi + len, yi + padded_, 0.0);
        for (int v = 0; v < padded_; ++v) energy_[v] += yr[v] * yr[v] + yi[v] * yi[v];
    }
}

void CandidateSearch::demodulate_block(int j) {
    for (int e = 0; e < nTE_; ++e) {
        const std::size_t row = std::size_t(e) * block_;
        const double pr = tables_.phase_lut(e, j).real(), pi = tables_.phase_lut(e, j).imag();
        const double fr = tables_.fat_phase_lut(e, j).real(), fi = tables_.fat_phase_lut(e, j).imag();
        const double *yr = &y_re_[row], *yi = &y_im_[row];
        double *zr = &z_re_[row], *zi = &z_im_[row], *zfr = &zf_re_[row], *zfi = &zf_im_[row];
        for (int v = 0; v < padded_; ++v) {
            zr[v] = pr * yr[v] + pi * yi[v];  // conj(p) y = (pr - i pi)(yr + i yi)
            zi[v] = pr * yi[v] - pi * yr[v];
            zfr[v] = fr * yr[v] + fi * yi[v];
            zfi[v] = fr * yi[v] - fi * yr[v];
        }
    }
}

// For every R2* value in increasing order: projections, explained energy and residual of every voxel of
// the block; a strictly smaller residual replaces the best one, so ties keep the lower R2* index.
void CandidateSearch::scan_r2_values() {
    using Tile = Eigen::Array<double, kTile, 1>;
    using ConstTileMap = Eigen::Map<const Tile>;
    std::fill(col_best_.begin(), col_best_.begin() + padded_, kInfinity);
    std::fill(col_best_k_.begin(), col_best_k_.begin() + padded_, 0.0);
    for (int k = 0; k < nR2_; ++k) {
        const double *decay = tables_.decay_lut.col(k).data();
        const Gram g = gram_[k];
        const double index = k;
        for (int t = 0; t < padded_; t += kTile) {
            Tile pw_re = Tile::Zero(), pw_im = Tile::Zero(), pf_re = Tile::Zero(), pf_im = Tile::Zero();
            for (int e = 0; e < nTE_; ++e) {
                const double d = decay[e];
                const std::size_t at = std::size_t(e) * block_ + t;
                pw_re += d * ConstTileMap(&z_re_[at]);
                pw_im += d * ConstTileMap(&z_im_[at]);
                pf_re += d * ConstTileMap(&zf_re_[at]);
                pf_im += d * ConstTileMap(&zf_im_[at]);
            }
            const Tile pw2 = pw_re.square() + pw_im.square();
            const Tile pf2 = pf_re.square() + pf_im.square();
            const Tile q_re = pf_re * pw_re + pf_im * pw_im;  // pf conj(pw)
            const Tile q_im = pf_im * pw_re - pf_re * pw_im;
            const Tile explained = (g.b * pw2 + g.a * pf2 - 2.0 * (g.c_re * q_re - g.c_im * q_im)) * g.inv_det;
            Eigen::Map<Tile> unclamped(&residual_[t]);
            unclamped = ConstTileMap(&energy_[t]) - explained;
        }
        for (int v = 0; v < padded_; ++v) {
            // Clamp rounding below zero, but keep a NaN residual NaN (it then never wins).
            const double residual = residual_[v] < 0.0 ? 0.0 : residual_[v];
            const bool better = residual < col_best_[v];
            col_best_k_[v] = better ? index : col_best_k_[v];
            col_best_[v] = better ? residual : col_best_[v];
        }
    }
}

// Strictly smaller only, so among equal residuals the lower field-map index stays.
void CandidateSearch::keep_best_field_map(int j) {
    const double index = j;
    for (int v = 0; v < padded_; ++v) {
        const bool better = col_best_[v] < best_[v];
        best_[v] = better ? col_best_[v] : best_[v];
        best_j_[v] = better ? index : best_j_[v];
        best_k_[v] = better ? col_best_k_[v] : best_k_[v];
    }
}

}  // namespace orvex::lut
