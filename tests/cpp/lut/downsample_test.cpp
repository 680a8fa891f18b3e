// Tests of Stage 0: decimated levels, signal masks, the choice of the two factors and their messages.
#include <gtest/gtest.h>

#include <complex>

#include "lut/downsample.hpp"
#include "synthetic_slice.hpp"
#include "records/lut_messages.hpp"
#include "test_support.hpp"

namespace {

using orvex::lut::EchoImages;
using orvex::lut::Level;
using orvex_test::LutRecords;

// Echo e of pixel p gets real part p + 1 (distinct, all positive) and imaginary part 1000 e + 0.5.
void fill_identifiable(LutRecords &rec) {
    // Both arrays hold the echoes as consecutive planes, so pixel p of echo e sits at p + e *
    // plane.
    const std::size_t plane = rec.plane_size();
    for (int e = 0; e < rec.nTE; ++e)
        for (std::size_t p = 0; p < plane; ++p) {
            // Starting at 1 keeps the first echo non-zero at pixel 0 too, so a threshold of 0
            // rejects nothing.
            rec.images_r[p + e * plane] = double(p + 1);
            // The added 0.5 keeps echo 0 from being purely real; without it a missing conjugation
            // would go unnoticed there.
            rec.images_i[p + e * plane] = 1000.0 * e + 0.5;
        }
}

// Neither 10 nor 5 is a multiple of 4, so the partial blocks at the right and bottom edges must
// still yield a voxel each.
TEST(CreateDownsampledData, DecimatesBlockCornersInRasterOrderAndConjugates) {
    LutRecords rec(10, 5, 2);
    fill_identifiable(rec);
    Level level;
    orvex::lut::create_downsampled_data(level, EchoImages(rec.im), 4, 0.0);
    EXPECT_EQ(level.nx, 3);  // ceil(10 / 4): columns 0, 4, 8
    EXPECT_EQ(level.ny, 2);  // ceil(5 / 4): rows 0, 4
    ASSERT_EQ(level.count, 6);  // threshold 0 keeps every non-zero voxel
    EXPECT_EQ(level.mask, Eigen::VectorXd::Ones(6));
    // Entry 3 is column 0 of row 4, hence 40. For k = 2 and e = 1 the source is pixel 8, so the
    // expected signal is (9, -1000.5).
    const int sources[6] = {0, 4, 8, 40, 44, 48};  // x + 10 y in raster order
    for (int k = 0; k < 6; ++k)
        for (int e = 0; e < 2; ++e)
            EXPECT_EQ(level.signals(k, e), std::complex<double>(sources[k] + 1, -(1000.0 * e + 0.5)))
                << "row " << k << " echo " << e;
}

TEST(CreateDownsampledData, MaskIsAStrictTestOnTheFirstEcho) {
    LutRecords rec(4, 1, 2);
    // First-echo magnitudes 10, 5 (3-4-5 triangle), 0, 2; the second echo would pass everywhere.
    const double re[4] = {10, 3, 0, 2}, im[4] = {0, 4, 0, 0};
    for (int p = 0; p < 4; ++p) {
        rec.images_r[p] = re[p], rec.images_i[p] = im[p];
        rec.images_r[p + 4] = 100.0;
    }
    struct Case {
        double threshold;
        Eigen::Vector4d mask;
    };
    // The cut is the threshold times the largest first-echo magnitude, 10. At 0.49 it is 4.9,
    // which 5 passes and 2 does not; at 0 it is 0, which 2 passes.
    const Case cases[] = {{0.5, {1, 0, 0, 0}},   // 5 equals 10 * 0.5 exactly: rejected
                          {0.49, {1, 1, 0, 0}},
                          {0.0, {1, 1, 0, 1}}};  // only the exact zero is rejected
    for (const Case &c : cases) {
        Level level;
        orvex::lut::create_downsampled_data(level, EchoImages(rec.im), 1, c.threshold);
        EXPECT_EQ(level.mask, Eigen::VectorXd(c.mask)) << "threshold " << c.threshold;
        EXPECT_EQ(level.count, c.mask.sum());
        // Signals are stored only for kept voxels, so a row number is a rank among them, not a
        // raster position.
        EXPECT_EQ(level.signals.rows(), level.count);
        EXPECT_EQ(orvex::lut::full_resolution_mask(EchoImages(rec.im), c.threshold), Eigen::VectorXd(c.mask));
    }
}

// With a maximum of 0 the cut is 0 as well, and the strict comparison 0 > 0 fails. The mask still
// covers all 3 x 3 voxels although no signal row exists.
TEST(CreateDownsampledData, AllZeroFirstEchoKeepsNothing) {
    LutRecords rec(6, 6, 3);
    Level level;
    orvex::lut::create_downsampled_data(level, EchoImages(rec.im), 2, 0.0);
    EXPECT_EQ(level.count, 0);
    EXPECT_EQ(level.signals.rows(), 0);
    EXPECT_EQ(level.mask, Eigen::VectorXd::Zero(9));
}

// The full-resolution mask takes its maximum over every pixel, the levels only over block corners.
TEST(DownsampledLevels, FullResolutionMaskUsesItsOwnMaximum) {
    LutRecords rec(4, 4, 1);
    std::fill(rec.images_r.begin(), rec.images_r.end(), 1.0);
    // With factor 2 the corners are pixels 0, 2, 8 and 10; this is pixel 5, so decimation never
    // sees the bright value.
    rec.images_r[1 + 4 * 1] = 10.0;  // not a corner of any 2x2 block
    rec.algo.downsample_factor = 2;
    rec.algo.mask_threshold = 0.5;
    orvex::lut::DownsampledLevels stage;
    // The unqualified build_levels is found through its orvex::lut argument types.
    orvex_test::capture_output([&] { build_levels(stage, EchoImages(rec.im), rec.algo); });
    EXPECT_EQ(stage.planned.count, 4);     // corners all equal 1 > 0.5
    EXPECT_EQ(stage.full_mask_count, 1);  // only the 10 exceeds 5
    EXPECT_EQ(stage.full_mask[5], 1.0);
}

// Each case fixes the two factors through the printed text and the voxel counts, then checks
// whether the fast level is a separate object.
TEST(DownsampledLevels, FactorChoiceAndMessages) {
    struct Case {
        int nx, ny, downsample_factor;
        std::vector<std::string> expected;
        bool reuses;
    };
    // The counts follow from the block sizes: 100 / 4 = 25 and 25 * 25 = 625; 256 / 8 = 32 and 32
    // * 32 = 1024. A factor of -3 is treated as 1, and with a planned factor of 16 the fast level
    // also uses 16 instead of the 8 seen for the finer planned levels.
    const Case cases[] = {
        {100, 100, 4,
         {"Stage 0: Creating 'Planned' 4x downsampled data...", "  Masked voxels (planned): 625 / 625",
          "  'Fast' (4x) is same as 'Planned' (4x). Re-using data.", "  Creating high-resolution mask...",
          "  Masked voxels (high-res): 10000 / 10000"},
         true},
        {256, 256, 2,
         {"Stage 0: Creating 'Planned' 2x downsampled data...", "  Masked voxels (planned): 16384 / 16384",
          "Stage 0: Creating 'Fast' 8x downsampled data...", "  Masked voxels (fast): 1024 / 1024",
          "  Creating high-resolution mask...", "  Masked voxels (high-res): 65536 / 65536"},
         false},
        {256, 256, -3,
         {"Stage 0: Creating 'Planned' 1x downsampled data...", "  Masked voxels (planned): 65536 / 65536",
          "Stage 0: Creating 'Fast' 8x downsampled data...", "  Masked voxels (fast): 1024 / 1024",
          "  Creating high-resolution mask...", "  Masked voxels (high-res): 65536 / 65536"},
         false},
        {256, 256, 16,
         {"Stage 0: Creating 'Planned' 16x downsampled data...", "  Masked voxels (planned): 256 / 256",
          "  'Fast' (16x) is same as 'Planned' (16x). Re-using data.", "  Creating high-resolution mask...",
          "  Masked voxels (high-res): 65536 / 65536"},
         true},
    };
    for (const Case &c : cases) {
        LutRecords rec(c.nx, c.ny, 1);
        // A uniform image lets every voxel pass, so the expected counts depend on slice size and
        // factor alone.
        std::fill(rec.images_r.begin(), rec.images_r.end(), 1.0);
        rec.algo.downsample_factor = c.downsample_factor;
        orvex::lut::DownsampledLevels stage;
        const auto [out, err] = orvex_test::capture_output(
            [&] { build_levels(stage, EchoImages(rec.im), rec.algo, orvex::lut_console_progress()); });
        // Comparing the whole list also pins the order of the messages and fails on an extra line.
        EXPECT_EQ(orvex_test::split_lines(out), c.expected) << "factor " << c.downsample_factor;
        EXPECT_EQ(err, "");
        EXPECT_EQ(stage.fast_reuses_planned, c.reuses);
        // Comparing addresses tells real sharing from an equal copy: on reuse, fast() must refer
        // to the planned level itself.
        EXPECT_EQ(&stage.fast() == &stage.planned, c.reuses);
    }
}

}  // namespace
