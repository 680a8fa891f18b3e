// Tests of the 3x3 median filter and the masked box smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lut/image_filters.hpp"
#include "records/exported_helpers.hpp"

namespace {

using orvex::lut::smooth_with_mask_inplace;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MedianFilter3x3, HandExamples) {
    struct Case {
        const char *what;
        std::vector<double> plane;
        int nx, ny;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"1x1 plane: all nine samples are the pixel", {5.0}, 1, 1, {5.0}},
        {"outlier in a constant plane is removed", {1, 1, 1, 1, 9, 1, 1, 1, 1}, 3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        // Row y = 0 is 1: its clamped windows hold six samples of that row; row 1 sees only three.
        {"edge row survives, next row does not", {1, 1, 1, 0, 0, 0, 0, 0, 0}, 3, 3, {1, 1, 1, 0, 0, 0, 0, 0, 0}},
        // Reading already filtered values would turn the centre 0 into 1.
        {"windows read the input, not filtered values", {1, 0, 1, 0, 1}, 5, 1, {1, 1, 0, 1, 1}},
        {"values beyond nx*ny are copied", {2, 2, 7}, 2, 1, {2, 2, 7}},
        {"non-positive size returns a copy", {3, 1, 2}, 0, 3, {3, 1, 2}},
    };
    for (const Case &c : cases) EXPECT_EQ(median_filter_3x3(c.plane, c.nx, c.ny), c.expected) << c.what;
}

// Rows shared out over threads: every pixel is still the median of its own window of the input. The plane
// (noise with outliers, a NaN and infinities) has enough rows for several ranges, and odd sizes.
TEST(MedianFilter3x3, ThreadCountChangesNoBit) {
    const int nx = 37, ny = 70;
    std::vector<double> plane(std::size_t(nx) * ny);
    for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = std::sin(0.37 * double(k)) * (k % 13 == 0 ? 50 : 1);
    plane[5] = kNaN;
    plane[400] = std::numeric_limits<double>::infinity();
    plane[401] = -std::numeric_limits<double>::infinity();
    const std::vector<double> reference = median_filter_3x3(plane, nx, ny);
    for (int threads : {1, 2, 3, 5}) {
        orvex::ThreadPool pool(threads);
        const std::vector<double> threaded = orvex::lut::median_filter_3x3(plane, nx, ny, &pool);
        ASSERT_EQ(threaded.size(), reference.size());
        EXPECT_EQ(std::memcmp(threaded.data(), reference.data(), sizeof(double) * reference.size()), 0)
            << threads << " threads";
    }
}

// One pass along a single column (rows = 4, cols = 1; the second direction then averages one pixel with
// itself). Masks 1, 0, 0.1, 1: the 0 pixel keeps its value and does not contribute; the 0.1 pixel is
// smoothed (not below 0.1) but does not contribute (not above 0.1).
TEST(SmoothWithMask, MaskedPixelsNeitherChangeNorContribute) {
    Eigen::MatrixXd plane(4, 1), mask(4, 1);
    plane << 10, 20, 30, 40;
    mask << 1, 0, 0.1, 1;
    smooth_with_mask_inplace(plane, mask, 1, 1);
    EXPECT_EQ(plane(0, 0), 10.0);  // (10 + 10) / 2: clamped index 0 counted twice, pixel 1 masked out
    EXPECT_EQ(plane(1, 0), 20.0);
    EXPECT_EQ(plane(2, 0), 40.0);  // only pixel 3 contributes
    EXPECT_EQ(plane(3, 0), 40.0);
}

TEST(SmoothWithMask, EdgeSampleRepeatsInTheWindow) {
    Eigen::MatrixXd plane(5, 1), mask = Eigen::MatrixXd::Ones(5, 1);
    plane << 1, 2, 4, 8, 16;
    smooth_with_mask_inplace(plane, mask, 2, 1);
    EXPECT_EQ(plane(0, 0), (1 + 1 + 1 + 2 + 4) / 5.0);  // exact: small integers
    EXPECT_EQ(plane(2, 0), (1 + 2 + 4 + 8 + 16) / 5.0);
    EXPECT_EQ(plane(4, 0), (4 + 8 + 16 + 16 + 16) / 5.0);
}

TEST(SmoothWithMask, BothDirectionsAndRepeatedPasses) {
    // A spike on a 3x3 plane, radius 1: the row pass spreads it down its column (the clamped border counts
    // twice), the column pass across the rows, so every pixel ends at 9 / 3 / 3.
    Eigen::MatrixXd plane = Eigen::MatrixXd::Zero(3, 3), mask = Eigen::MatrixXd::Ones(3, 3);
    plane(1, 1) = 9.0;
    smooth_with_mask_inplace(plane, mask, 1, 1);
    EXPECT_EQ(plane, Eigen::MatrixXd::Ones(3, 3));
    // Passes repeat on the previous result: [0, 0, 9, 0, 0] -> [0, 3, 3, 3, 0] -> [1, 2, 3, 2, 1].
    Eigen::MatrixXd line(5, 1);
    line << 0, 0, 9, 0, 0;
    smooth_with_mask_inplace(line, Eigen::MatrixXd::Ones(5, 1), 1, 2);
    EXPECT_EQ(line, (Eigen::MatrixXd(5, 1) << 1, 2, 3, 2, 1).finished());
}

// Planes smoothed together, with the lines shared out over threads, hold exactly the values of each plane
// smoothed alone on the calling thread: a mask with holes and a NaN, values six decades apart (so that the
// order of a window's sum shows), sizes that leave short last ranges, radii 1 and 3.
// Each thread smooths a band of columns and reads the window's columns beyond it from its neighbours: two
// planes together on any number of threads give each plane's values alone bit for bit, with one band (38
// columns), two, and five bands narrower than the largest window (radius 20 reaches past the next band).
TEST(SmoothWithMask, PlanesTogetherAndThreadCountChangeNoBit) {
    for (const auto &[rows, cols] : {std::pair{45, 38}, std::pair{30, 100}}) {
        Eigen::MatrixXd mask(rows, cols), first(rows, cols), second(rows, cols);
        for (int j = 0; j < cols; ++j)
            for (int i = 0; i < rows; ++i) {
                mask(i, j) = (i * 7 + j * 3) % 11 == 0 || j > 80 ? 0.0 : 1.0;
                first(i, j) = std::sin(0.3 * i + 0.7 * j) * ((i + j) % 5 == 0 ? 1e6 : 1.0);
                second(i, j) = std::cos(0.11 * i * j) + 1e-6 * i;
            }
        mask(3, 4) = kNaN;
        for (int radius : {1, 3, 20}) {
            Eigen::MatrixXd first_alone = first, second_alone = second;
            smooth_with_mask_inplace(first_alone, mask, radius, 3);
            smooth_with_mask_inplace(second_alone, mask, radius, 3);
            for (int threads : {1, 2, 3, 5}) {
                orvex::ThreadPool pool(threads);
                Eigen::MatrixXd a = first, b = second;
                smooth_with_mask_inplace(orvex::lut::PlaneRefs{a, b}, mask, radius, 3, &pool);
                const std::string where = std::to_string(rows) + " x " + std::to_string(cols) + ", " +
                                          std::to_string(threads) + " threads, radius " + std::to_string(radius);
                EXPECT_EQ(std::memcmp(a.data(), first_alone.data(), sizeof(double) * a.size()), 0) << where;
                EXPECT_EQ(std::memcmp(b.data(), second_alone.data(), sizeof(double) * b.size()), 0) << where;
            }
        }
    }
}

TEST(SmoothWithMask, LeavesPlaneUnchangedWhenNothingToAverage) {
    Eigen::MatrixXd plane(3, 2);
    plane << 1, 5, -2, 7, 3, 0.5;
    const Eigen::MatrixXd original = plane;
    struct Case {
        const char *what;
        Eigen::MatrixXd mask;
        int radius;
    };
    const Case cases[] = {{"radius 0", Eigen::MatrixXd::Ones(3, 2), 0},
                          {"all-zero mask", Eigen::MatrixXd::Zero(3, 2), 2},
                          {"negative radius", Eigen::MatrixXd::Ones(3, 2), -1},
                          {"NaN mask: smoothed but contributing nothing", Eigen::MatrixXd::Constant(3, 2, kNaN), 1}};
    for (const Case &c : cases) {
        Eigen::MatrixXd p = original;
        smooth_with_mask_inplace(p, c.mask, c.radius, 3);
        EXPECT_EQ(p, original) << c.what;
    }
}

}  // namespace
