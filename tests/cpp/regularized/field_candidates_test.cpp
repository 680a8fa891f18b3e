// Tests of the per-voxel candidate search: the aliasing period found from the echo times, the periodicity and
// correctness of the residual expansion, and the minima found on noise-free voxels.
#include "regularized/field_candidates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "regularized/voxel_amplitudes.hpp"
#include "regularized_slice.hpp"

namespace {

using namespace orvex::regularized;
using orvex_test::cplx;

FieldSearch search_for(const std::vector<double> &te, int fm_samples = 0, double b0 = 1.5) {
    return make_field_search(te, orvex_test::fat_basis(te, b0), 0.0, 300.0, 31, fm_samples);
}

// Echo times t0 + k step rounded to whole microseconds, as scanners store them.
std::vector<double> rounded_train(int n, double t0, double step) {
    std::vector<double> te(n);
    for (int k = 0; k < n; ++k) te[k] = std::nearbyint((t0 + k * step) * 1e6) / 1e6;
    return te;
}

TEST(AliasingPeriod, FollowsTheCommonStepOfTheEchoSpacings) {
    struct Case {
        const char *name;
        std::vector<double> te;
        double period_hz;
        int multiple;
        bool periodic;
    };
    const Case cases[] = {
        {"uniform", {1e-3, 2e-3, 3e-3}, 1000.0, 1, true},
        {"uniform, unsorted", {3e-3, 1e-3, 2e-3}, 1000.0, 1, true},
        {"spacings 0.8 and 1.2 ms: step 0.4 ms", {1.2e-3, 2.0e-3, 3.2e-3}, 2500.0, 2, true},
        {"spacings 2.1 and 2.8 ms: step 0.7 ms", {1.6e-3, 3.7e-3, 6.5e-3}, 3.0 / 2.1e-3, 3, true},
        {"incommensurate spacings", {1e-3, 2e-3, 2e-3 + std::sqrt(2.0) * 1e-3}, 8000.0, 8, false},
        // 1.2 ms + k x 0.6186 ms stored to the microsecond (spacings 0.618 and 0.619 ms): the rounding
        // accumulates to 1.3 % of the smallest spacing over the train, but the fitted step 0.618597 ms
        // leaves 0.0044 rad of phase between aliases, well below the bound.
        {"15 echoes rounded to the microsecond", rounded_train(15, 1.2e-3, 0.6186e-3), 1.0 / 0.6185970443349755e-3,
         1, true},
        // The last spacing 2.5 % long: 0.12 rad between aliases, far above the noise at any multiple.
        {"one spacing 2.5 % long", {1e-3, 2e-3, 3.025e-3}, 8000.0, 8, false},
    };
    for (const Case &c : cases) {
        const AliasingPeriod p = find_aliasing_period(c.te);
        // The period is the inverse of a least-squares step: relative tolerance of a few roundings.
        EXPECT_NEAR(p.period_hz, c.period_hz, 1e-9 * c.period_hz) << c.name;
        EXPECT_EQ(p.multiple, c.multiple) << c.name;
        EXPECT_EQ(p.periodic, c.periodic) << c.name;
    }
}

TEST(VoxelResidual, IsPeriodicInTheFieldWithThePeriod) {
    const orvex_test::Truth t{{0.7, 0.2}, {0.1, -0.3}, 40.0, 25.0};
    for (const std::vector<double> &te : {orvex_test::kTe1p5T, std::vector<double>{1.2e-3, 2.0e-3, 3.2e-3}}) {
        const FieldSearch s = search_for(te);
        const std::vector<cplx> y = orvex_test::voxel_signal(t, te, 1.5);
        const double P = s.period.period_hz;
        for (double fm : {-130.0, 0.0, 77.0}) {
            const double r = voxel_residual(s, y.data(), fm, 55.0);
            // Shifting by whole periods only changes rounding (angles up to ~2 pi * 3P * t): 1e-9 of the energy.
            EXPECT_NEAR(voxel_residual(s, y.data(), fm + P, 55.0), r, 1e-9);
            EXPECT_NEAR(voxel_residual(s, y.data(), fm - 2 * P, 55.0), r, 1e-9);
        }
    }
}

TEST(VoxelResidual, EqualsTheMisfitOfTheLeastSquaresAmplitudes) {
    // The expanded quadratic form must equal |s - B rho|^2 with rho the (ridge-free up to 1e-9) solve.
    const std::vector<double> te{1.5e-3, 3.6e-3, 5.1e-3, 8.0e-3};
    const FieldSearch s = search_for(te);
    const orvex_test::Truth t{{0.5, 0.1}, {0.3, 0.2}, 60.0, -80.0};
    std::vector<cplx> y = orvex_test::voxel_signal(t, te, 1.5);
    y[1] += cplx(0.05, -0.02);  // off the model, so the misfit is not zero
    for (double fm : {-80.0, -20.0, 140.0})
        for (double r2 : {0.0, 60.0, 200.0}) {
            cplx w, f;
            solve_amplitudes(s, y.data(), fm, r2, false, w, f);
            const std::vector<cplx> model = orvex_test::voxel_signal({w, f, r2, fm}, te, 1.5);
            double misfit = 0.0;
            for (std::size_t k = 0; k < te.size(); ++k) misfit += std::norm(y[k] - model[k]);
            // Both sides are O(1) sums of a few terms; the ridge (1e-9 relative) bounds the difference.
            EXPECT_NEAR(voxel_residual(s, y.data(), fm, r2), misfit, 1e-8) << fm << " " << r2;
        }
}

TEST(FindCandidates, NoiseFreeVoxelHasItsTrueFieldAsBestMinimum) {
    const FieldSearch s = search_for(orvex_test::kTe1p5T, 256);
    const double P = s.period.period_hz;
    struct Case {
        const char *name;
        orvex_test::Truth truth;
    };
    const Case cases[] = {
        {"water", {{1.0, 0.0}, {0.0, 0.0}, 30.0, 40.0}},
        {"fat", {{0.0, 0.0}, {0.6, 0.6}, 30.0, -90.0}},
        {"mixed", {{0.6, -0.2}, {0.2, 0.1}, 60.0, 10.0}},
        {"field two periods up (aliased)", {{0.9, 0.1}, {0.1, 0.0}, 20.0, 2 * 312.5 + 33.0}},
    };
    CandidateScratch scratch;
    Candidate found[4];
    for (const Case &c : cases) {
        const std::vector<cplx> y = orvex_test::voxel_signal(c.truth, orvex_test::kTe1p5T, 1.5);
        const int n = find_candidates(s, y.data(), 4, scratch, found);
        ASSERT_GE(n, 2) << c.name << ": the swapped explanation is a second minimum";
        // The grid step is P/256 = 1.2 Hz; the parabola through the min-over-R2*-grid curve lands within a
        // fraction of it (the R2* grid step of 10 1/s adds a small bias).
        EXPECT_NEAR(std::remainder(found[0].fieldmap_hz - c.truth.fieldmap_hz, P), 0.0, 1.0) << c.name;
        EXPECT_LT(found[0].residual, 1e-4) << c.name;
        EXPECT_GT(found[1].residual, found[0].residual) << c.name;
        for (int i = 0; i < n; ++i) {
            EXPECT_GE(found[i].fieldmap_hz, -P / 2 - s.fm_step_hz()) << c.name;
            EXPECT_LT(found[i].fieldmap_hz, P / 2 + s.fm_step_hz()) << c.name;
        }
    }
}

// Echo times on a common step are searched in the lag domain (a trigonometric polynomial in the field): the
// candidates must be those of the demodulated curve, which the same tables give with lag_step_s = 0. The two
// curves differ by rounding (about 1e-15 of the energy), so residuals agree to 1e-12 of the energy and the
// parabola's vertices to 1e-6 Hz; noisy voxels, echo counts compiled with their count (3, 6, 8) and one
// read at run time (7), and a NaN sample (no candidate either way).
TEST(FindCandidates, LagDomainCurveGivesTheCandidatesOfTheDemodulatedOne) {
    std::mt19937 rng(8);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (int n : {3, 6, 7, 8}) {
        std::vector<double> te(n);
        for (int k = 0; k < n; ++k) te[k] = 1.2e-3 + 1.1e-3 * k;
        const FieldSearch lag = search_for(te, 0, 3.0);
        ASSERT_NE(lag.lag_step_s, 0.0) << n << " echoes";
        FieldSearch demodulated = lag;
        demodulated.lag_step_s = 0.0;
        CandidateScratch scratch;
        Candidate a[4], b[4];
        for (int voxel = 0; voxel < 20; ++voxel) {
            std::vector<cplx> y = orvex_test::voxel_signal({{0.8, 0.1}, {0.05 * voxel, -0.1}, 25.0 + 5 * voxel, -300.0 + 31.0 * voxel},
                                                           te, 3.0);
            for (cplx &v : y) v += cplx(noise(rng), noise(rng));
            if (voxel == 7) y[1] = cplx(std::nan(""), 0.0);
            double energy = 0.0;
            for (const cplx &v : y) energy += std::norm(v);
            const int na = find_candidates(lag, y.data(), 4, scratch, a);
            ASSERT_EQ(na, find_candidates(demodulated, y.data(), 4, scratch, b)) << n << " echoes, voxel " << voxel;
            EXPECT_EQ(na == 0, voxel == 7) << n << " echoes, voxel " << voxel;
            for (int c = 0; c < na; ++c) {
                EXPECT_NEAR(a[c].fieldmap_hz, b[c].fieldmap_hz, 1e-6) << n << " echoes, voxel " << voxel << ", candidate " << c;
                EXPECT_NEAR(a[c].residual, b[c].residual, 1e-12 * energy) << n << " echoes, voxel " << voxel;
            }
        }
    }
}

// A train stored to the microsecond is searched in the lag domain too, with its fitted step: each echo
// pair's phase is then misplaced by at most the uniform phase error phi (0.0044 rad for this train, at the
// ends of the field range), which moves the model by at most |s| phi per echo. A residual R then changes by
// at most 2 phi sqrt(E R) + phi^2 E (E the voxel's energy): far below the noise energy 2 N sigma^2 = 0.012
// at the best candidate, whose residual is the noise's, and a little more at the poor ones. The candidates
// are those of the demodulated curve with the true echo times, the best one's field value within 0.5 Hz
// (phi / (2 pi t) ~ 0.1 Hz), the others' within a field sample (15 Hz).
TEST(FindCandidates, EchoTimesRoundedToTheMicrosecondKeepTheCandidatesInTheLagDomain) {
    const std::vector<double> te = rounded_train(15, 1.2e-3, 0.6186e-3);
    const FieldSearch lag = search_for(te, 0, 3.0);
    ASSERT_NEAR(lag.lag_step_s, 1.0 / lag.period.period_hz, 1e-18);
    FieldSearch demodulated = lag;
    demodulated.lag_step_s = 0.0;
    const double phi = 0.0045;
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.02);
    CandidateScratch scratch;
    Candidate a[4], b[4];
    for (int voxel = 0; voxel < 20; ++voxel) {
        std::vector<cplx> y = orvex_test::voxel_signal({{0.8, 0.1}, {0.05 * voxel, -0.1}, 25.0 + 5 * voxel, -700.0 + 71.0 * voxel},
                                                       te, 3.0);
        double energy = 0.0;
        for (cplx &v : y) v += cplx(noise(rng), noise(rng)), energy += std::norm(v);
        const int na = find_candidates(lag, y.data(), 4, scratch, a);
        ASSERT_EQ(na, find_candidates(demodulated, y.data(), 4, scratch, b)) << "voxel " << voxel;
        for (int c = 0; c < na; ++c) {
            const double bound = 2.0 * phi * std::sqrt(energy * b[c].residual) + phi * phi * energy;
            EXPECT_NEAR(a[c].residual, b[c].residual, bound) << "voxel " << voxel << ", candidate " << c;
            EXPECT_NEAR(a[c].fieldmap_hz, b[c].fieldmap_hz, c == 0 ? 0.5 : lag.fm_step_hz()) << "voxel " << voxel << ", candidate " << c;
        }
        EXPECT_LT(std::abs(a[0].residual - b[0].residual), 0.05 * 2.0 * 15 * 0.02 * 0.02) << "voxel " << voxel;
    }
}

TEST(FindCandidates, ZeroSignalGivesOneCandidateAndNaNGivesNone) {
    const FieldSearch s = search_for(orvex_test::kTe1p5T);
    CandidateScratch scratch;
    Candidate found[3];
    const std::vector<cplx> zero(3, 0.0);
    EXPECT_EQ(find_candidates(s, zero.data(), 3, scratch, found), 1);
    EXPECT_EQ(found[0].residual, 0.0);
    const std::vector<cplx> nan(3, cplx(std::nan(""), 0.0));
    EXPECT_EQ(find_candidates(s, nan.data(), 3, scratch, found), 0);
}

TEST(BestR2AtField, FindsTheResidualMinimumBetweenGridValues) {
    const FieldSearch s = search_for(orvex_test::kTe1p5T);  // R2* grid 0 to 300 1/s, step 10 1/s
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.02);  // SNR 50 on a unit voxel
    for (double r2 : {0.0, 37.3, 123.4, 300.0}) {
        const orvex_test::Truth t{{0.8, 0.1}, {0.2, -0.1}, r2, 15.0};
        std::vector<cplx> y = orvex_test::voxel_signal(t, orvex_test::kTe1p5T, 1.5);
        // Noise-free, the minimum is the truth; the search stops within 0.01 1/s of it.
        EXPECT_NEAR(best_r2_at_field(s, y.data(), 15.0), r2, 0.01) << r2;
        // Noisy, the minimum moves off the truth: it is located by a fine scan of the residual around the
        // result (steps of 1e-3 1/s over two grid steps each side, clipped to the grid).
        for (cplx &v : y) v += cplx(noise(rng), noise(rng));
        const double found = best_r2_at_field(s, y.data(), 15.0);
        double scanned = found, lowest = voxel_residual(s, y.data(), 15.0, found);
        for (double x = std::max(found - 20.0, 0.0); x <= std::min(found + 20.0, 300.0); x += 1e-3)
            if (voxel_residual(s, y.data(), 15.0, x) < lowest) lowest = voxel_residual(s, y.data(), 15.0, x), scanned = x;
        EXPECT_NEAR(found, scanned, 0.01 + 1e-3) << r2 << " with noise";
    }
}

}  // namespace
