// basis_tables.cpp - grids and basis tables of the table-driven search (see basis_tables.hpp).
//
// The grids are Eigen's linearly spaced vectors (a single-value grid is its upper end). The fat basis is
// accumulated peak by peak with fused multiply-adds, so its rounding does not depend on the compiler's
// contraction choices.
#include "lut/basis_tables.hpp"

#include <cmath>
#include <complex>

#include "core/echo_model.hpp"

namespace orvex::lut {

Eigen::VectorXcd build_fat_lut(const imDataParams_str &im, const algoParams_str &algo) {
    const int nTE = im.nTE;
    Eigen::VectorXd re = Eigen::VectorXd::Zero(nTE), im_part = Eigen::VectorXd::Zero(nTE);
    for (int p = 0; p < algo.n_fat_peaks; ++p) {
        const double rad_per_s = kTwoPiGammaRadPerSecondPerTesla * im.field_strength * algo.fat_freq_ppm[p];
        for (int e = 0; e < nTE; ++e) {
            const double theta = rad_per_s * im.te[e];
            re[e] = std::fma(algo.fat_amp[p], std::cos(theta), re[e]);
            im_part[e] = std::fma(algo.fat_amp[p], std::sin(theta), im_part[e]);
        }
    }
    Eigen::VectorXcd fat(nTE);
    for (int e = 0; e < nTE; ++e) fat[e] = {re[e], im_part[e]};
    return fat;
}

BasisTables build_basis_tables(const imDataParams_str &im, const algoParams_str &algo) {
    const int nTE = im.nTE, nFm = algo.fm_grid_n, nR2 = algo.r2_grid_n;
    BasisTables t;
    t.te = Eigen::Map<const Eigen::VectorXd>(im.te, nTE);
    t.fat_lut = build_fat_lut(im, algo);
    t.fat_lut_sq = t.fat_lut.cwiseAbs2();
    t.fm_grid = Eigen::VectorXd::LinSpaced(nFm, algo.fm_grid_min, algo.fm_grid_max);
    t.r2_grid = Eigen::VectorXd::LinSpaced(nR2, algo.r2_grid_min, algo.r2_grid_max);

    t.phase_lut.resize(nTE, nFm);
    t.fat_phase_lut.resize(nTE, nFm);
    for (int j = 0; j < nFm; ++j)
        for (int e = 0; e < nTE; ++e) {
            t.phase_lut(e, j) = std::polar(1.0, kTwoPi * t.fm_grid[j] * t.te[e]);
            t.fat_phase_lut(e, j) = t.phase_lut(e, j) * t.fat_lut[e];
        }
    t.decay_lut.resize(nTE, nR2);
    for (int k = 0; k < nR2; ++k)
        for (int e = 0; e < nTE; ++e) t.decay_lut(e, k) = std::exp(-t.r2_grid[k] * t.te[e]);
    t.decay_sq_lut = t.decay_lut.cwiseAbs2();
    return t;
}

}  // namespace orvex::lut
