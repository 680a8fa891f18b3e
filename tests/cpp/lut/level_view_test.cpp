// The driver's full-resolution level reads the images through a list of kept pixels instead of copying
// them. It must be the copied level in every respect the later stages see: mask, count, the sample of every
// kept voxel, and therefore bit-identical search results.
#include <gtest/gtest.h>

#include "lut/basis_tables.hpp"
#include "lut/candidate_search.hpp"
#include "lut/downsample.hpp"
#include "synthetic_slice.hpp"
#include "test_support.hpp"

namespace {

using orvex::lut::EchoImages;
using orvex::lut::Level;

TEST(LevelView, ReadsTheSamplesACopiedLevelHolds) {
    orvex_test::LutRecords rec(37, 29, 6);  // odd sides: the last tile of the search is partly padding
    orvex_test::make_phantom(rec, 120.0, 0.02);
    const EchoImages images(rec.im);
    Level copied, view;
    orvex::lut::create_downsampled_data(copied, images, 1, rec.algo.mask_threshold);
    orvex::lut::index_full_resolution_level(view, images, rec.algo.mask_threshold);
    ASSERT_TRUE(view.images.has_value());
    EXPECT_EQ(view.signals.size(), 0);
    EXPECT_EQ(view.mask, copied.mask);
    ASSERT_EQ(view.count, copied.count);
    ASSERT_LT(view.count, int64_t{37} * 29);  // the threshold rejects background, so rows are not pixels
    for (int64_t k = 0; k < view.count; ++k)
        for (int e = 0; e < rec.nTE; ++e) ASSERT_EQ(images.at(view.pixels[k], e), copied.signals(k, e)) << k;

    const orvex::lut::BasisTables tables = orvex::lut::build_basis_tables(rec.im, rec.algo);
    orvex::lut::CandidateSearch search(tables);
    const int64_t n = view.count;
    Eigen::VectorXd fm_v(n), w_v(n), r2_v(n), fm_c(n), w_c(n), r2_c(n);
    search.generate_candidates(fm_v, w_v, r2_v, view, n, 120.0);
    search.generate_candidates(fm_c, w_c, r2_c, copied, n, 120.0);
    EXPECT_EQ(fm_v, fm_c);
    EXPECT_EQ(w_v, w_c);
    EXPECT_EQ(r2_v, r2_c);
}

TEST(LevelView, OnlyTheFullResolutionPlannedLevelIsAView) {
    orvex_test::LutRecords rec(64, 64, 3);
    orvex_test::make_phantom(rec, 0.0, 0.0);
    for (int factor : {1, 2}) {
        rec.algo.downsample_factor = factor;
        orvex::lut::DownsampledLevels stage;
        // A temporary view of the records: the level must not refer to it, only to the caller's arrays.
        orvex_test::capture_output([&] { orvex::lut::build_levels(stage, EchoImages(rec.im), rec.algo); });
        EXPECT_EQ(stage.planned.images.has_value(), factor == 1) << factor;
        EXPECT_EQ(stage.planned.signals.rows(), factor == 1 ? 0 : stage.planned.count) << factor;
        EXPECT_FALSE(stage.fast().images.has_value()) << factor;  // the fast level is coarser: copied
    }
}

}  // namespace
