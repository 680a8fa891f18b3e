// Tests of the table-driven search in the lag domain: agreement of the eight-voxel kernels' residuals with
// the demodulated kernel over whole grids (3 to 8 echoes, with and without fat peaks, NaN and zero voxels),
// and that the search's choices do not depend on the number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "lut/basis_tables.hpp"
#include "lut/candidate_search.hpp"
#include "lut/lag_domain.hpp"
#include "core/projection_residual.hpp"
#include "synthetic_slice.hpp"

namespace {

using orvex::lut::BasisTables;
using orvex::lut::CandidateSearch;
using orvex_test::LutRecords;
using cd = std::complex<double>;
namespace lanes = orvex::lut::voxel_lanes;
namespace projection = orvex::projection;

// The residual of one voxel y (already offset-demodulated) at grid pair (j, k) by the demodulated kernel.
double demodulated_residual(const BasisTables &t, const orvex::ProjectionFactors &factors, const Eigen::VectorXcd &y,
                            int j, int k) {
    const int n = t.echoes();
    Eigen::VectorXcd z(n);
    for (int e = 0; e < n; ++e) z[e] = std::conj(t.phase_lut(e, j)) * y[e];
    return projection::demodulated_residual(n, z.data(), t.fat_lut.data(), y.squaredNorm(), t.decay_lut.col(k).data(),
                                            factors);
}

// Eight noisy model voxels (lane 5 zero, lane 6 with a NaN sample) in the tile layout of the kernels.
struct LaneSignals {
    std::vector<Eigen::VectorXcd> voxels;
    std::vector<double> re, im;
};

LaneSignals lane_signals(const LutRecords &rec, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.03);
    LaneSignals s{{}, std::vector<double>(std::size_t(rec.nTE) * 8), std::vector<double>(std::size_t(rec.nTE) * 8)};
    for (int v = 0; v < 8; ++v) {
        const auto model =
            rec.model_signal(cd(uni(rng), uni(rng)), cd(uni(rng), uni(rng)), 100 + 100 * uni(rng), 450 * uni(rng));
        Eigen::VectorXcd y(rec.nTE);
        for (int e = 0; e < rec.nTE; ++e) y[e] = v == 5 ? cd(0.0) : model[std::size_t(e)] + cd(noise(rng), noise(rng));
        if (v == 6) y[1] = cd(std::numeric_limits<double>::quiet_NaN(), 0.0);
        for (int e = 0; e < rec.nTE; ++e) s.re[std::size_t(e * 8 + v)] = y[e].real(), s.im[std::size_t(e * 8 + v)] = y[e].imag();
        s.voxels.push_back(y);
    }
    return s;
}

// Over the whole default grid (101 x 21, field values up to 500 Hz) the lag-domain residual of every lane
// must equal the demodulated kernel's. Both are sums of O(N) terms, each bounded by a few times the energy E
// (M is a projection, |M_kl| <= 1) and rounded to the machine epsilon, so they agree to about
// 4 N eps E (at most 2e-15 E measured here); 1e-13 E leaves a margin, and lies ten orders below the noise
// energy of these voxels. A wrong sign or conjugation in any coefficient shows at the percent level.
TEST(LagDomain, ResidualEqualsTheDemodulatedKernelOnEveryGridPair) {
    for (int n_echoes = 3; n_echoes <= 8; ++n_echoes)
        for (int peaks : {6, 0}) {
            LutRecords rec(1, 1, n_echoes);
            rec.algo.n_fat_peaks = peaks;  // no peaks: the fat column vanishes and G carries its ridge
            const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
            std::vector<orvex::ProjectionFactors> factors;
            for (int k = 0; k < t.r2_grid.size(); ++k)
                factors.push_back(orvex::decayed_projection_factors(n_echoes, t.decay_sq_lut.col(k).data(),
                                                                     t.fat_lut.data(), t.fat_lut_sq.data()));
            const double dt = orvex::lag::uniform_echo_spacing(n_echoes, t.te.data(), 500.0);
            ASSERT_GT(dt, 0.0);
            const orvex::lut::LagTables tables(t, factors, dt);
            const LaneSignals s = lane_signals(rec, unsigned(10 * n_echoes + peaks));
            std::vector<double> power(std::size_t(n_echoes) * 8), products(std::size_t(2 * tables.pairs()) * 8),
                coefficients(std::size_t(tables.coefficients()) * 8), residual(8);
            lanes::pair_products(n_echoes, s.re.data(), s.im.data(), power.data(), products.data());
            for (int k = 0; k < t.r2_grid.size(); ++k) {
                lanes::lag_coefficients(n_echoes, power.data(), products.data(), tables.kernel(k), coefficients.data());
                for (int j = 0; j < t.fm_grid.size(); ++j) {
                    projection::store(residual.data(),
                                      lanes::lag_residual(n_echoes, coefficients.data(), tables.phases(j)));
                    for (int v = 0; v < 8; ++v) {
                        const double expected = demodulated_residual(t, factors[std::size_t(k)], s.voxels[std::size_t(v)], j, k);
                        const double got = projection::clamp_at_zero(residual[std::size_t(v)]);
                        const std::string where = std::to_string(n_echoes) + " echoes, " + std::to_string(peaks) +
                                                  " peaks, lane " + std::to_string(v) + ", pair " + std::to_string(j) +
                                                  "," + std::to_string(k);
                        if (v == 6) {
                            ASSERT_TRUE(std::isnan(got) && std::isnan(expected)) << where;
                        } else if (v == 5) {
                            ASSERT_EQ(got, 0.0) << where;  // a zero voxel: every coefficient is exactly 0
                        } else {
                            ASSERT_NEAR(got, expected, 1e-13 * s.voxels[std::size_t(v)].squaredNorm()) << where;
                        }
                    }
                }
            }
        }
}

// Every voxel is computed by the same arithmetic whichever thread takes its tile: the outputs are the same
// bits on one, two or three threads as on the calling thread alone, for the lag-domain form (uniform train)
// and for the demodulated one (one echo moved by 1 us, which the spacing test refuses).
TEST(LagDomain, SearchChoicesDoNotDependOnThreadsForEitherForm) {
    for (double moved_s : {0.0, 1e-6}) {
        LutRecords rec(1, 1, 6);
        rec.im.te[3] += moved_s;
        rec.algo.fm_grid_min = -400.0, rec.algo.fm_grid_max = 400.0, rec.algo.fm_grid_n = 81;
        const BasisTables t = orvex::lut::build_basis_tables(rec.im, rec.algo);
        const int n = 1000;
        const Eigen::MatrixXcd signals = orvex_test::noisy_voxels(rec, n, 0.05, 3);
        Eigen::VectorXd fm1(n), w1(n), r1(n);
        CandidateSearch single(t);
        EXPECT_EQ(single.uses_lag_domain(), moved_s == 0.0);
        single.generate_candidates(fm1, w1, r1, signals, n, 12.5);
        for (int threads : {1, 2, 3}) {
            orvex::ThreadPool pool(threads);
            CandidateSearch search(t, &pool);
            Eigen::VectorXd fm(n), w(n), r2(n);
            search.generate_candidates(fm, w, r2, signals, n, 12.5);
            EXPECT_EQ(fm, fm1) << threads << " threads, echo moved by " << moved_s << " s";
            EXPECT_EQ(w, w1) << threads << " threads, echo moved by " << moved_s << " s";
            EXPECT_EQ(r2, r1) << threads << " threads, echo moved by " << moved_s << " s";
        }
    }
}

}  // namespace
