// Tests of the basis tables and the grid search: exact recovery on grid values, the demodulation offset,
// tie and NaN rules, the regularised Gram matrix, and agreement with a literal per-pair solve.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include "lut/basis_tables.hpp"
#include "lut/candidate_search.hpp"
#include "synthetic_slice.hpp"

namespace {

using orvex::lut::BasisTables;
using orvex::lut::CandidateSearch;
using orvex_test::LutRecords;
using cd = std::complex<double>;

TEST(BasisTables, FatBasisOfOnePeak) {
    LutRecords rec(1, 1, 2, 0.0, 0.001);  // echoes at 0 and 1 ms
    rec.algo.n_fat_peaks = 1;
    rec.algo.fat_amp[0] = 1.0;
    rec.algo.fat_freq_ppm[0] = -3.4;
    const Eigen::VectorXcd fat = orvex::lut::build_fat_lut(rec.im, rec.algo);
    EXPECT_EQ(fat[0], cd(1.0, 0.0));  // t = 0: the sum of the amplitudes, exactly real
    // theta = 267.53803037970675 * 3 * -3.4 * 0.001 = -2.728887909873009 rad; libm cos/sin to 1 ulp.
    EXPECT_NEAR(fat[1].real(), -0.9160393333956407, 4e-16);
    EXPECT_NEAR(fat[1].imag(), -0.4010884437029696, 4e-16);

    rec.algo.n_fat_peaks = 0;
    EXPECT_EQ(orvex::lut::build_fat_lut(rec.im, rec.algo), Eigen::VectorXcd::Zero(2));
}

TEST(BasisTables, GridsIncludeBothEndsAndASingleValueIsTheMaximum) {
    LutRecords rec(1, 1, 3);
    rec.algo.fm_grid_min = -123.4, rec.algo.fm_grid_max = 456.7, rec.algo.fm_grid_n = 7;
    rec.algo.r2_grid_min = 5.0, rec.algo.r2_grid_max = 9.0, rec.algo.r2_grid_n = 1;
    const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
    EXPECT_EQ(t.fm_grid[0], -123.4);
    EXPECT_EQ(t.fm_grid[6], 456.7);
    EXPECT_EQ(t.r2_grid, Eigen::VectorXd::Constant(1, 9.0));
    EXPECT_EQ(t.phase_lut.rows(), 3);
    EXPECT_EQ(t.phase_lut.cols(), 7);
    // decay_sq is the square of decay, fat_phase the product of phase and fat basis (one rounding each).
    EXPECT_EQ(t.decay_sq_lut(2, 0), t.decay_lut(2, 0) * t.decay_lut(2, 0));
    EXPECT_EQ(t.fat_phase_lut(1, 4), t.phase_lut(1, 4) * t.fat_lut[1]);
}

// Voxels made by the model at grid values; `signals` holds one row per voxel (as a level stores them).
struct OnGridVoxels {
    Eigen::MatrixXcd signals;
    std::vector<int> fm_index, r2_index;
};

OnGridVoxels on_grid_voxels(const LutRecords &rec, const BasisTables &t, int n, double shift_hz, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amp(-1.0, 1.0);
    OnGridVoxels v{Eigen::MatrixXcd(n, rec.nTE), {}, {}};
    for (int i = 0; i < n; ++i) {
        const int j = int(rng() % t.fm_grid.size()), k = int(rng() % t.r2_grid.size());
        cd water(amp(rng), amp(rng)), fat(amp(rng), amp(rng));
        if (i % 5 == 1) fat = 0.0;    // pure water
        if (i % 5 == 2) water = 0.0;  // pure fat
        const auto s = rec.model_signal(water, fat, t.r2_grid[k], t.fm_grid[j] + shift_hz);
        for (int e = 0; e < rec.nTE; ++e) v.signals(i, e) = s[e];
        v.fm_index.push_back(j);
        v.r2_index.push_back(k);
    }
    return v;
}

// Grid narrower than the aliasing period 1 / (1 ms) = 1000 Hz, so no two grid pairs explain a voxel equally.
void use_unaliased_grid(LutRecords &rec) {
    rec.algo.fm_grid_min = -400.0, rec.algo.fm_grid_max = 400.0, rec.algo.fm_grid_n = 41;
    rec.algo.r2_grid_min = 0.0, rec.algo.r2_grid_max = 200.0, rec.algo.r2_grid_n = 11;
}

TEST(CandidateSearch, NoiseFreeVoxelsOnGridValuesAreFoundExactly) {
    struct Case {
        const char *what;
        int n_fat_peaks;
        double offset;
        double moved_s;  // one echo moved off the common step: the demodulated form instead of the lag domain
    };
    // 300 voxels span several blocks and a partial tile; without fat peaks the Gram matrix is singular and
    // only its regularisation keeps the water fit exact.
    const Case cases[] = {{"six-peak fat, offset 0", 6, 0.0, 0.0},
                          {"offset 120 Hz shifts every estimate by -120 Hz", 6, 120.0, 0.0},
                          {"no fat peaks (regularised Gram matrix)", 0, 0.0, 0.0},
                          {"echo times off a common step, offset 120 Hz", 6, 120.0, 1e-6},
                          {"echo times off a common step, no fat peaks", 0, 0.0, 1e-6}};
    for (const Case &c : cases) {
        LutRecords rec(1, 1, 6);
        rec.im.te[4] += c.moved_s;
        use_unaliased_grid(rec);
        rec.algo.n_fat_peaks = c.n_fat_peaks;
        const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
        const OnGridVoxels v = on_grid_voxels(rec, t, 300, c.offset, 11);
        CandidateSearch search(t);
        Eigen::VectorXd fm(310), weight(310), r2(310);
        search.generate_candidates(fm, weight, r2, v.signals, 300, c.offset);
        for (int i = 0; i < 300; ++i) {
            if (c.n_fat_peaks == 0 && i % 5 == 2) continue;  // a pure-fat voxel has no signal without fat peaks
            EXPECT_EQ(fm[i], t.fm_grid[v.fm_index[i]]) << c.what << ", voxel " << i;
            EXPECT_EQ(r2[i], t.r2_grid[v.r2_index[i]]) << c.what << ", voxel " << i;
            // The residual is rounding-sized, or, when the Gram matrix is regularised, the ridge bias of a few
            // 1e-12 of the energy (< 6 here): weight = 1 / (r + 1e-9) stays within 5 % of 1e9.
            EXPECT_GT(weight[i], 0.95e9) << c.what << ", voxel " << i;
        }
    }
}

TEST(CandidateSearch, SingleFieldMapValueIsChosenByEveryVoxel) {
    LutRecords rec(1, 1, 4);
    rec.algo.fm_grid_n = 1;
    rec.algo.fm_grid_max = 75.0;
    const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
    const OnGridVoxels v = on_grid_voxels(rec, t, 20, -40.0, 2);
    CandidateSearch search(t);
    Eigen::VectorXd fm(20), weight(20), r2(20);
    search.generate_candidates(fm, weight, r2, v.signals, 20, 0.0);
    EXPECT_EQ(fm, Eigen::VectorXd::Constant(20, 75.0));
}

// A zero voxel has residual exactly 0 at every pair: the first R2* and the first field-map value win.
// A NaN voxel never improves on +inf: grid[0] values and weight 0. Neighbouring voxels are unaffected.
TEST(CandidateSearch, TiesKeepTheLowestIndicesAndNaNVoxelsGetWeightZero) {
    LutRecords rec(1, 1, 6);
    use_unaliased_grid(rec);
    const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
    OnGridVoxels v = on_grid_voxels(rec, t, 12, 0.0, 4);
    v.signals.row(3).setZero();
    v.signals(7, 2) = cd(std::numeric_limits<double>::quiet_NaN(), 0.0);
    CandidateSearch search(t);
    Eigen::VectorXd fm(12), weight(12), r2(12);
    search.generate_candidates(fm, weight, r2, v.signals, 12, 0.0);
    EXPECT_EQ(fm[3], t.fm_grid[0]);
    EXPECT_EQ(r2[3], t.r2_grid[0]);
    EXPECT_EQ(weight[3], 1.0 / 1e-9);
    EXPECT_EQ(fm[7], t.fm_grid[0]);
    EXPECT_EQ(r2[7], t.r2_grid[0]);
    EXPECT_EQ(weight[7], 0.0);
    for (int i : {2, 4, 6, 8}) EXPECT_EQ(fm[i], t.fm_grid[v.fm_index[i]]) << "voxel " << i;
}

// The literal per-pair solve: amplitudes from the regularised 2x2 normal equations, residual E - X.
double literal_residual(const BasisTables &t, const Eigen::VectorXcd &y, int j, int k) {
    double a = 0, b = 0, energy = 0;
    cd c = 0, pw = 0, pf = 0;
    for (int e = 0; e < t.echoes(); ++e) {
        const cd w = t.phase_lut(e, j) * t.decay_lut(e, k), f = t.fat_phase_lut(e, j) * t.decay_lut(e, k);
        a += t.decay_sq_lut(e, k);
        b += t.decay_sq_lut(e, k) * t.fat_lut_sq[e];
        c += t.decay_sq_lut(e, k) * t.fat_lut[e];
        pw += std::conj(w) * y[e];
        pf += std::conj(f) * y[e];
        energy += std::norm(y[e]);
    }
    double det = a * b - std::norm(c);
    if (1e-14 * (a + b + 2.220446049250313e-16) > std::abs(det)) {
        const double delta = 1e-12 * (a + b + 1) + 2.220446049250313e-16;
        a += delta, b += delta, det = a * b - std::norm(c);
    }
    const cd rho_w = (b * pw - c * pf) / det, rho_f = (a * pf - std::conj(c) * pw) / det;
    const double explained = (rho_w * std::conj(pw)).real() + (rho_f * std::conj(pf)).real();
    return std::max(0.0, energy - explained);
}

int index_of(const Eigen::VectorXd &grid, double value) {
    for (int i = 0; i < grid.size(); ++i)
        if (grid[i] == value) return i;
    return -1;
}

// Noisy, off-grid voxels and a non-zero offset: the chosen pair must be a minimiser of the literal
// residual. The search reorders sums and folds the amplitudes into the explained energy, so residuals
// agree to rounding (1e-10 of the signal energy) rather than bit for bit; near-ties may pick either pair.
// Echo times on a common step are searched in the lag domain, a train with one echo moved by 1 us by the
// demodulated projections: both must find the literal minimum.
TEST(CandidateSearch, ChoosesTheMinimumOfTheLiteralPerPairSolve) {
    for (double moved_s : {0.0, 1e-6}) {
        LutRecords rec(1, 1, 6);
        rec.im.te[2] += moved_s;
        const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
        const int n = 150;
        const double offset = 37.5;
        const Eigen::MatrixXcd signals = orvex_test::noisy_voxels(rec, n, 0.02, 9);
        CandidateSearch search(t);
        ASSERT_EQ(search.uses_lag_domain(), moved_s == 0.0);
        Eigen::VectorXd fm(n), weight(n), r2(n);
        search.generate_candidates(fm, weight, r2, signals, n, offset);
        for (int i = 0; i < n; ++i) {
            Eigen::VectorXcd y(rec.nTE);
            for (int e = 0; e < rec.nTE; ++e) y[e] = signals(i, e) * std::polar(1.0, -6.283185307179586 * offset * t.te[e]);
            double best = std::numeric_limits<double>::infinity();
            for (int j = 0; j < t.fm_grid.size(); ++j)
                for (int k = 0; k < t.r2_grid.size(); ++k) best = std::min(best, literal_residual(t, y, j, k));
            const int j = index_of(t.fm_grid, fm[i]), k = index_of(t.r2_grid, r2[i]);
            ASSERT_GE(j, 0);
            ASSERT_GE(k, 0);
            const double tolerance = 1e-10 * y.squaredNorm();
            EXPECT_LE(literal_residual(t, y, j, k), best + tolerance) << "voxel " << i << ", echo moved " << moved_s;
            EXPECT_NEAR(1.0 / weight[i] - 1e-9, best, tolerance) << "voxel " << i << ", echo moved " << moved_s;
        }
    }
}

}  // namespace
