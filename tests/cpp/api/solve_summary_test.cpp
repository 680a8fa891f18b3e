// The solve summary of the whole-image entry points: zero before any call, filled by every successful
// whole-image call of the calling thread (how the coupling solve or the labelling ended, the voxels solved
// and refused, the regions that followed the smooth field), left as it was by a failed call and by calls
// on other threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "orvex.h"
#include "tests/cpp/lut/synthetic_slice.hpp"
#include "tests/cpp/lut/test_support.hpp"
#include "tests/cpp/regularized/regularized_slice.hpp"

namespace {

orvex_solve_summary last_summary() {
    orvex_solve_summary s;
    std::memset(&s, 0xff, sizeof s);  // every field must be written
    orvex_last_solve_summary(&s);
    return s;
}

bool same(const orvex_solve_summary &a, const orvex_solve_summary &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int64_t inside(const std::vector<double> &mask) {
    int64_t n = 0;
    for (double m : mask) n += m == 1.0;
    return n;
}

TEST(SolveSummary, IsZeroBeforeAnyWholeImageCallOfTheThread) {
    orvex_solve_summary seen;
    std::thread([&] { seen = last_summary(); }).join();
    const orvex_solve_summary zero{};
    EXPECT_TRUE(same(seen, zero));
}

// The table-driven method: its coupling solve's account (a clean phantom converges well inside the cap, to
// the solver's tolerance of 1e-14), the full-resolution mask's count, a voxel with a NaN first echo
// refused; the record interface's VARPRO_LUT leaves the same summary.
TEST(SolveSummary, TableDrivenCallsReportTheCouplingSolve) {
    orvex_test::LutRecords rec(32, 32, 6);
    orvex_test::make_phantom(rec, 120.0, 0.0);
    rec.images_r[5] = std::numeric_limits<double>::quiet_NaN();
    orvex_separate_lut(&rec.im, &rec.algo, &rec.out, 2);
    ASSERT_STREQ(orvex_last_error(), "");
    const orvex_solve_summary s = last_summary();
    EXPECT_EQ(s.coupling_stop, ORVEX_STOP_CONVERGED);
    EXPECT_GT(s.coupling_iterations, 0);
    EXPECT_LT(s.coupling_iterations, 100);
    EXPECT_LT(s.coupling_relative_residual, 1e-14);
    EXPECT_EQ(s.voxels_solved, inside(rec.mask));
    EXPECT_GT(s.voxels_solved, 0);
    EXPECT_EQ(s.voxels_refused, 1);
    EXPECT_EQ(s.labelling_stop, ORVEX_STOP_NONE);
    EXPECT_EQ(s.labelling_sweeps, 0);
    EXPECT_EQ(s.regions_flipped, 0);
    EXPECT_EQ(s.reserved, 0);

    orvex_test::capture_output([&] { VARPRO_LUT(&rec.im, &rec.algo, &rec.out); });
    EXPECT_TRUE(same(last_summary(), s));
}

// The regularised method: its labelling's account (energies in units of the signal energy scale; the best
// labelling is never worse than the start), the mask's count and two voxels with a non-finite sample refused.
TEST(SolveSummary, RegularizedCallsReportTheLabelling) {
    orvex_test::RegularizedSlice s(24, 20);
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            orvex_test::Truth &t = s.at(x, y);
            t.water = x < 12 ? 1.0 : 0.2;
            t.fat = x < 12 ? 0.1 : 0.9;
            t.r2star_per_s = 40.0;
            t.fieldmap_hz = 30.0 + 4.0 * x;
        }
    s.synthesize(0.01, 5);
    s.images_i[7] = std::numeric_limits<double>::infinity();
    s.images_r[30 + 2 * s.plane()] = std::numeric_limits<double>::quiet_NaN();
    for (int32_t sweeps : {200, 1}) {
        regularizedParams_str set{};
        orvex_regularized_defaults(&set);
        set.max_sweeps = sweeps;
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        const orvex_solve_summary r = last_summary();
        EXPECT_EQ(r.labelling_stop, sweeps == 1 ? ORVEX_STOP_ITERATION_CAP : ORVEX_STOP_CONVERGED) << sweeps;
        EXPECT_GE(r.labelling_sweeps, 1) << sweeps;
        EXPECT_LE(r.labelling_sweeps, sweeps) << sweeps;
        EXPECT_TRUE(std::isfinite(r.labelling_energy_initial)) << sweeps;
        EXPECT_LE(r.labelling_energy_final, r.labelling_energy_initial) << sweeps;
        EXPECT_EQ(r.voxels_solved, inside(s.mask)) << sweeps;
        EXPECT_EQ(r.voxels_refused, 2) << sweeps;
        EXPECT_GE(r.regions_flipped, 0) << sweeps;
        EXPECT_EQ(r.coupling_stop, ORVEX_STOP_NONE) << sweeps;
        EXPECT_EQ(r.coupling_iterations, 0) << sweeps;
        EXPECT_EQ(r.reserved, 0) << sweeps;
    }
}

// A refused call and a call on another thread leave the thread's last summary as it was.
TEST(SolveSummary, FailedCallsAndOtherThreadsLeaveItAsItWas) {
    orvex_test::LutRecords rec(16, 16, 6);
    orvex_test::make_phantom(rec, 50.0, 0.0);
    orvex_separate_lut(&rec.im, &rec.algo, &rec.out, 1);
    ASSERT_STREQ(orvex_last_error(), "");
    const orvex_solve_summary before = last_summary();

    lutOutParams_str missing = rec.out;
    missing.fat_i = nullptr;
    orvex_separate_lut(&rec.im, &rec.algo, &missing, 1);
    EXPECT_EQ(orvex_last_error_code(), ORVEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(same(last_summary(), before));

    std::thread([] {
        orvex_test::LutRecords other(24, 8, 6);
        orvex_test::make_phantom(other, -80.0, 0.01);
        orvex_separate_lut(&other.im, &other.algo, &other.out, 1);
    }).join();
    EXPECT_TRUE(same(last_summary(), before));
}

}  // namespace
