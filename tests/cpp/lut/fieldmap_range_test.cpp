// Tests of the field-map range determination: the robust centre, its warnings, and the three search runs
// moving the grid onto a field map far from 0 Hz.
#include <gtest/gtest.h>

#include "lut/fieldmap_range.hpp"
#include "synthetic_slice.hpp"
#include "records/lut_messages.hpp"
#include "test_support.hpp"

namespace {

using orvex::lut::find_fm_center;
using orvex_test::LutRecords;

// The stages print only when handed the console, as VARPRO_LUT does.
const orvex::lut::Progress kConsole = orvex::lut_console_progress();
const char *const kNoReliable = "  WARNING: No reliable voxels found. Halting iteration.\n";
const char *const kNoneInWindow = "  WARNING: No reliable voxels in std dev range. Halting iteration.\n";

TEST(FindFmCenter, CentreOfTheOccupiedRangeAndWarnings) {
    algoParams_str algo{};
    algo.fm_grid_min = -100.0;
    algo.fm_grid_max = 100.0;  // reliable estimates lie strictly inside (-98, 98)
    struct Case {
        const char *what;
        std::vector<double> values;
        double expected;
        const char *message;
    };
    const Case cases[] = {
        // Reliable {10, 11, 13, 16, 20}: median 13, s = sqrt(66 / 4); window (8.94, 17.06) keeps
        // {10, 11, 13, 16}; median 12; halves {10, 11} and {13, 16}; (10.1 + 15.7) / 2.
        {"spread estimates: mid-point of the halves' 10th and 90th percentiles", {10, 11, 13, 16, 20, 99.5, -100}, 12.9,
         ""},
        {"every estimate at the grid end", {100, 100, 100}, 0.0, kNoReliable},
        {"estimates beyond 98 % of the ends", {-98.5, 98.0}, 0.0, kNoReliable},
        {"all estimates equal: empty open window", {40, 40, 40, 40}, 0.0, kNoneInWindow},
        {"all estimates exactly 0", {0, 0, 0}, 0.0, kNoneInWindow},
        {"no estimates", {}, 0.0, kNoReliable},
    };
    for (const Case &c : cases) {
        Eigen::VectorXd values = Eigen::Map<const Eigen::VectorXd>(c.values.data(), Eigen::Index(c.values.size()));
        double centre = -1.0;
        const auto [out, err] =
            orvex_test::capture_output([&] { centre = find_fm_center(values, values.size(), algo, kConsole); });
        EXPECT_NEAR(centre, c.expected, 1e-12) << c.what;  // percentile interpolation rounds once
        EXPECT_EQ(out, c.message) << c.what;
    }
}

TEST(FindFmCenter, ReadsOnlyTheFirstNValues) {
    algoParams_str algo{};
    algo.fm_grid_min = -100.0, algo.fm_grid_max = 100.0;
    Eigen::VectorXd values(5);
    values << 100, 100, 100, 20, 30;  // the last two are stale slots of an earlier, larger run
    const auto [out, err] = orvex_test::capture_output([&] { EXPECT_EQ(find_fm_center(values, 3, algo, kConsole), 0.0); });
    EXPECT_EQ(out, kNoReliable);
}

// A noise-free slice whose field map (350 Hz, about +-60 Hz) reaches beyond a +-400 Hz grid: the first run sees
// only the part inside (the grid spans less than the 1000 Hz aliasing period, so the rest has no exact
// alias on it), the centre moves, and the planned run then brackets every voxel.
TEST(DetermineFieldmapRange, MovesTheGridOntoAFieldMapFarFromZero) {
    LutRecords rec(50, 48, 6);
    rec.algo.fm_grid_min = -400.0, rec.algo.fm_grid_max = 400.0, rec.algo.fm_grid_n = 161;
    rec.algo.downsample_factor = 2;
    const orvex_test::Phantom truth = orvex_test::make_phantom(rec, 350.0, 0.0);
    orvex::lut::DownsampledLevels stage;
    const orvex::lut::EchoImages images(rec.im);
    orvex_test::capture_output([&] { build_levels(stage, images, rec.algo); });
    const orvex::lut::BasisTables tables = orvex::lut::build_basis_tables(rec.im, rec.algo);
    orvex::lut::PlannedEstimates est;
    const auto [out, err] = orvex_test::capture_output(
        [&] { est = determine_fieldmap_range(stage.planned, stage.fast(), rec.nx, rec.algo, tables, kConsole); });

    EXPECT_NEAR(est.total_centre, 350.0, 60.0);
    ASSERT_EQ(est.fm.size(), stage.planned.count);
    // Median-filtered absolute estimates on the 5 Hz grid: within 10 Hz of the truth at the sampled pixel
    // wherever the 3x3 window lies inside the tissue.
    int checked = 0;
    orvex::lut::for_each_kept_voxel(stage.planned.mask, stage.planned.count, [&](int64_t j, int64_t k) {
        const int64_t ix = j % stage.planned.nx, iy = j / stage.planned.nx;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int64_t x = ix + dx, y = iy + dy;
                if (x < 0 || y < 0 || x >= stage.planned.nx || y >= stage.planned.ny) return;
                if (stage.planned.mask[x + stage.planned.nx * y] == 0.0) return;
            }
        const std::size_t p = std::size_t(2 * ix + rec.nx * 2 * iy);
        EXPECT_NEAR(est.fm[k], truth.fm[p], 10.0) << "planned voxel " << j;
        ++checked;
    });
    EXPECT_GT(checked, 200);

    const std::vector<std::string> lines = orvex_test::split_lines(out);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "  Starting iterative field map range determination...");
    EXPECT_EQ(lines[1], "  Iter 1 (Fast, 3x)...");  // integer quotient 50 / ceil(50 / 4)
    EXPECT_EQ(lines[2], "  Iter 2 (Fast, 3x)...");
    EXPECT_EQ(lines[3].rfind("    New total center = ", 0), 0u) << lines[3];
    EXPECT_TRUE(orvex_test::is_default_formatted_double(lines[3].substr(23))) << lines[3];
    EXPECT_EQ(lines[4], "  Iter 3 (Planned, 2x)...");
    std::ostringstream total;
    total << est.total_centre;  // the stream's default format, as printed
    EXPECT_EQ(lines[5], "    New total center = " + total.str());
    EXPECT_EQ(lines[6], "  ...Iterative search complete. Final offset: " + total.str());
    EXPECT_EQ(lines[7], "  Applying 3x3 median filter to initial field map...");
    EXPECT_EQ(lines[8], "  ...Median filter complete.");
}

TEST(DetermineFieldmapRange, EmptyLevelsWarnTwiceAndReturnNothing) {
    LutRecords rec(16, 16, 3);  // all-zero images: nothing passes the mask
    orvex::lut::DownsampledLevels stage;
    orvex_test::capture_output([&] { build_levels(stage, orvex::lut::EchoImages(rec.im), rec.algo); });
    const orvex::lut::BasisTables tables = orvex::lut::build_basis_tables(rec.im, rec.algo);
    Eigen::VectorXd fm, r2;
    const auto [out, err] = orvex_test::capture_output(
        [&] { fast_ideal_initial_guess_cpp(fm, r2, stage.planned, stage.fast(), rec.nx, rec.algo, tables, kConsole); });
    EXPECT_EQ(fm.size(), 0);
    EXPECT_EQ(r2.size(), 0);
    const std::string expected = std::string("  Starting iterative field map range determination...\n") +
                                 "  Iter 1 (Fast, 4x)...\n" + kNoReliable + "  Iter 2 (Fast, 4x)...\n" +
                                 "    New total center = 0\n" + kNoReliable + "  Iter 3 (Planned, 1x)...\n" +
                                 "    New total center = 0\n" + "  ...Iterative search complete. Final offset: 0\n" +
                                 "  Applying 3x3 median filter to initial field map...\n" +
                                 "  ...Median filter complete.\n" + "  Starting Stage 3: Spatial Coupling...\n" +
                                 "  ...Spatial Coupling complete.\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
