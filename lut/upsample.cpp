// upsample.cpp - unpacking of planned-level results and bilinear upsampling (see upsample.hpp).
//
// Clamping: the interpolation corners are clamped to the grid, and left of the first block centre
// (position < 0) the offset from the clamped corner is the position itself. Both corners then read the
// same edge value and the two weights still sum to 1, which amounts to edge replication.
#include "lut/upsample.hpp"

#include <algorithm>
#include <cmath>

#include "lut/downsample.hpp"

namespace orvex::lut {
namespace {

// Corner indices (clamped to 0..n-1) and the weight of the second corner along one axis.
struct Axis {
    int64_t first, second;
    double weight;
};

Axis interpolation_axis(double position, int n) {
    const int64_t below = static_cast<int64_t>(std::floor(position));
    const int64_t first = std::min<int64_t>(below, n - 1), second = std::min<int64_t>(below + 1, n - 1);
    const double weight = first > 0 ? position - static_cast<double>(first) : position;
    return {std::max<int64_t>(first, 0), std::max<int64_t>(second, 0), weight};
}

}  // namespace

Eigen::VectorXd unpack_to_grid(const Eigen::VectorXd &values, const Eigen::VectorXd &mask, int64_t count) {
    Eigen::VectorXd grid = Eigen::VectorXd::Zero(mask.size());
    for_each_kept_voxel(mask, count, [&](int64_t j, int64_t k) { grid[j] = values[k]; });
    return grid;
}

double upsample_bilinear(const Eigen::VectorXd &low, int low_nx, int low_ny, int factor, int64_t x, int64_t y) {
    const double scale = 1.0 / factor;
    const Axis h = interpolation_axis((static_cast<double>(x) + 0.5) * scale - 0.5, low_nx);
    const Axis v = interpolation_axis((static_cast<double>(y) + 0.5) * scale - 0.5, low_ny);
    auto at = [&](int64_t ix, int64_t iy) { return low[ix + low_nx * iy]; };
    return (1 - h.weight) * ((1 - v.weight) * at(h.first, v.first) + v.weight * at(h.first, v.second)) +
           h.weight * ((1 - v.weight) * at(h.second, v.first) + v.weight * at(h.second, v.second));
}

}  // namespace orvex::lut
