// Tests of the two-echo candidates: on noise-free voxels of the dual-echo model one candidate is the truth
// (field map and zero residual), and there are never more than the two solutions of the magnitudes.
#include "regularized/two_point_candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "regularized_slice.hpp"

namespace {

using namespace orvex::regularized;
using orvex_test::cplx;

TEST(TwoPointCandidates, OneCandidateIsTheTruthOfANoiseFreeVoxel) {
    struct Pair {
        std::vector<double> te;
        double b0;
    };
    const Pair pairs[] = {{{2.87e-3, 6.07e-3}, 1.5}, {{1.744e-3, 4.82e-3}, 1.5}, {{2.3e-3, 4.6e-3}, 1.5},
                          {{1.2e-3, 2.4e-3}, 3.0},   {{1.3e-3, 2.2e-3}, 3.0},   {{4.82e-3, 1.744e-3}, 1.5}};
    for (const Pair &pair : pairs) {
        const double period = 1.0 / std::fabs(pair.te[1] - pair.te[0]);
        const FieldSearch search =
            make_field_search(pair.te, orvex_test::fat_basis(pair.te, pair.b0), 40.0, 40.0, 1, 0);
        for (double fat_share : {0.0, 0.1, 0.3, 0.5, 0.7, 1.0})
            for (double fm : {-0.45 * period, 0.0, 57.0, 0.3 * period}) {
                const cplx phase = std::polar(2.0, 0.7);
                const orvex_test::Truth truth{(1.0 - fat_share) * phase, fat_share * phase, 40.0, fm};
                const std::vector<cplx> signal = orvex_test::voxel_signal(truth, pair.te, pair.b0);
                Candidate found[2];
                const int n = two_point_candidates(search, signal.data(), found);
                ASSERT_GE(n, 1);
                ASSERT_LE(n, 2);
                double closest = period;
                for (int c = 0; c < n; ++c)
                    if (std::fabs(std::remainder(found[c].fieldmap_hz - fm, period)) < std::fabs(closest))
                        closest = std::remainder(found[c].fieldmap_hz - fm, period);
                // The roots of a quadratic and one arctangent: the field map to rounding (1e-6 Hz); the
                // true candidate's magnitudes are exact, so the best residual is zero to rounding.
                EXPECT_NEAR(closest, 0.0, 1e-6) << pair.te[0] << " " << fat_share << " " << fm;
                EXPECT_NEAR(found[0].residual, 0.0, 1e-20) << pair.te[0] << " " << fat_share;
                if (n == 2) {
                    EXPECT_LE(found[0].residual, found[1].residual);
                }
            }
    }
}

TEST(TwoPointCandidates, NoSignalGivesOneNeutralCandidateAndNonFiniteSamplesNone) {
    const std::vector<double> te{2.87e-3, 6.07e-3};
    const FieldSearch search = make_field_search(te, orvex_test::fat_basis(te, 1.5), 0.0, 0.0, 1, 0);
    Candidate found[2];
    const cplx zeros[2] = {0.0, 0.0};
    ASSERT_EQ(two_point_candidates(search, zeros, found), 1);
    EXPECT_EQ(found[0].fieldmap_hz, 0.0);
    EXPECT_EQ(found[0].residual, 0.0);
    const cplx nan_sample[2] = {{std::nan(""), 0.0}, {1.0, 0.0}};
    EXPECT_EQ(two_point_candidates(search, nan_sample, found), 0);
}

}  // namespace
