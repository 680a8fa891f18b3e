// Tests of unpacking planned-level values to the grid and of the bilinear upsampling.
#include <gtest/gtest.h>

#include <algorithm>

#include "lut/upsample.hpp"

namespace {

using orvex::lut::unpack_to_grid;
using orvex::lut::upsample_bilinear;

TEST(UnpackToGrid, KeptPositionsTakeValuesInRasterOrder) {
    const Eigen::Vector4d mask(1, 0, 1, 1);
    EXPECT_EQ(unpack_to_grid(Eigen::Vector3d(5, 6, 7), mask, 3), Eigen::VectorXd(Eigen::Vector4d(5, 0, 6, 7)));
    // A shorter count leaves the remaining kept positions at 0.
    EXPECT_EQ(unpack_to_grid(Eigen::Vector3d(5, 6, 7), mask, 2), Eigen::VectorXd(Eigen::Vector4d(5, 0, 6, 0)));
}

// Low-resolution grid 4 x 3 holding the plane 3 ix + 2 iy + 1.
Eigen::VectorXd ramp() {
    Eigen::VectorXd low(12);
    for (int iy = 0; iy < 3; ++iy)
        for (int ix = 0; ix < 4; ++ix) low[ix + 4 * iy] = 3.0 * ix + 2.0 * iy + 1.0;
    return low;
}

TEST(UpsampleBilinear, FactorOneCopiesEveryValue) {
    const Eigen::VectorXd low = ramp();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(upsample_bilinear(low, 4, 3, 1, x, y), low[x + 4 * y]);  // exact
}

TEST(UpsampleBilinear, ReproducesAPlaneInsideAndRepeatsTheEdges) {
    const Eigen::VectorXd low = ramp();
    // Factor 2 on an 8 x 6 image: pixel x sits at (x + 0.5) / 2 - 0.5 in low-resolution units.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            const double sx = std::clamp((x + 0.5) / 2 - 0.5, 0.0, 3.0), sy = std::clamp((y + 0.5) / 2 - 0.5, 0.0, 2.0);
            // Bilinear interpolation of a plane is exact up to rounding of a few operations.
            EXPECT_NEAR(upsample_bilinear(low, 4, 3, 2, x, y), 3.0 * sx + 2.0 * sy + 1.0, 1e-12) << x << "," << y;
        }
}

TEST(UpsampleBilinear, FirstColumnOfFactorFourInterpolatesWithinLowColumnZero) {
    const Eigen::VectorXd low = ramp();
    // x = 0: position -0.375, both corners clamp to column 0; y = 5: position 0.875 between rows 0 and 1.
    EXPECT_NEAR(upsample_bilinear(low, 4, 3, 4, 0, 5), 1.0 + 2.0 * 0.875, 1e-12);
}

}  // namespace
