// voxel_grid.hpp - the geometry of a slice or volume of the regularised method: raster order (x fastest,
// then y, then z), voxel spacing, and the weight of the neighbour links along each axis.
//
// A smooth field changes between neighbouring voxels by its gradient times their distance d, and the
// periodic pair penalty grows with the square of that difference; a link d apart is therefore weighted by
// (d_min / d)^2 against the links along the most finely sampled axis, so that the prior penalises the same
// field gradient equally in every direction (thick or separated slices are tied loosely).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvex::regularized {

inline constexpr double kUnknownSliceSpacing = 5.0;

struct VoxelGrid {
    int64_t nx = 1, ny = 1, nz = 1;
    std::array<double, 3> spacing_mm{1.0, 1.0, 1.0};
    bool slice_spacing_unknown = false;

    int64_t size() const { return nx * ny * nz; }
    // Raster step to the next voxel along an axis (0: x, 1: y, 2: z).
    int64_t stride(int axis) const { return axis == 0 ? 1 : axis == 1 ? nx : nx * ny; }
    int64_t extent(int axis) const { return axis == 0 ? nx : axis == 1 ? ny : nz; }
    int64_t coordinate(int64_t p, int axis) const { return (p / stride(axis)) % extent(axis); }
    double link_weight(int axis) const {
        std::array<double, 3> spacing = spacing_mm;
        if (slice_spacing_unknown) spacing[2] = kUnknownSliceSpacing * std::min(spacing[0], spacing[1]);
        const double finest = std::min({spacing[0], spacing[1], spacing[2]});
        const double ratio = finest / spacing[axis];
        return ratio * ratio;
    }
};

}  // namespace orvex::regularized
