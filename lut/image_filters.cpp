// image_filters.cpp - 3x3 median filter of the initial field map and masked smoothing of the final maps.
//
// The median filter removes isolated field-map outliers (a voxel that picked an aliased candidate) before
// the spatial coupling. The masked smoothing runs on the upsampled field-map and R2* planes: background
// pixels neither change nor leak into the masked region, so the tissue edge keeps its values.
#include "image_filters.hpp"

#include <algorithm>
#include <array>

std::vector<double> median_filter_3x3(const std::vector<double> &plane, int nx, int ny) {
    return orvex::lut::median_filter_3x3(plane, nx, ny, nullptr);
}

namespace orvex::lut {

std::vector<double> median_filter_3x3(const std::vector<double> &plane, int nx, int ny, ThreadPool *pool) {
    std::vector<double> filtered(plane);
    if (nx <= 0 || ny <= 0) return filtered;
    constexpr int64_t kRowsPerRange = 16;
    parallel_for(pool, ny, kRowsPerRange, [&](int64_t first, int64_t last, int) {
        std::array<double, 9> window;
        for (int y = static_cast<int>(first); y < last; ++y) {
            for (int x = 0; x < nx; ++x) {
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    const int64_t row = std::clamp(y + dy, 0, ny - 1);
                    for (int dx = -1; dx <= 1; ++dx) window[n++] = plane[std::clamp(x + dx, 0, nx - 1) + nx * row];
                }
                std::nth_element(window.begin(), window.begin() + 4, window.end());
                filtered[x + int64_t{nx} * y] = window[4];
            }
        }
    });
    return filtered;
}

}  // namespace orvex::lut

namespace orvex::lut {
namespace {

// Mean over the masked samples of one line: sample(k) and weight_mask(k) for k in the clamped window
// around `centre`; returns `fallback` when no sample counts.
template <class Sample, class MaskAt>
double masked_window_mean(Sample sample, MaskAt mask_at, int centre, int radius, int length, double fallback) {
    double sum = 0.0;
    int count = 0;
    for (int k = centre - radius; k <= centre + radius; ++k) {
        const int clamped = std::clamp(k, 0, length - 1);
        if (mask_at(clamped) > 0.1) {
            sum += sample(clamped);
            ++count;
        }
    }
    return count > 0 ? sum / count : fallback;
}

}  // namespace

void smooth_with_mask_inplace(Eigen::Ref<Eigen::MatrixXd> plane, const Eigen::Ref<const Eigen::MatrixXd> &mask,
                              int radius, int passes, ThreadPool *pool) {
    smooth_with_mask_inplace(PlaneRefs{plane}, mask, radius, passes, pool);
}

// Each pass is two hand-outs for all planes together: the first direction by columns (each column's window
// runs down the column, contiguous in memory), the second by blocks of rows, swept column after column so
// that the block's few columns of the window stay in the cache (a line of a row is ny samples nx apart).
// Every pixel's window is summed in the same order as in a plain loop over that line.
void smooth_with_mask_inplace(PlaneRefs planes, const Eigen::Ref<const Eigen::MatrixXd> &mask, int radius,
                              int passes, ThreadPool *pool) {
    if (planes.empty()) return;
    const int rows = static_cast<int>(mask.rows()), cols = static_cast<int>(mask.cols());
    std::vector<Eigen::MatrixXd> temps(planes.size(), Eigen::MatrixXd(rows, cols));
    // A pixel is left alone when its own mask is below 0.1 (a NaN mask is smoothed) or the radius is
    // negative; it contributes to its neighbours only when its mask is above 0.1.
    auto keeps_value = [&](int i, int j) { return mask(i, j) < 0.1 || radius < 0; };
    constexpr int64_t kColumnsPerRange = 8, kRowsPerRange = 16;
    for (int pass = 0; pass < passes; ++pass) {
        parallel_for(pool, cols, kColumnsPerRange, [&](int64_t first, int64_t last, int) {
            for (std::size_t q = 0; q < planes.size(); ++q) {
                const Eigen::Ref<Eigen::MatrixXd> &plane = planes[q];
                Eigen::MatrixXd &temp = temps[q];
                for (int j = static_cast<int>(first); j < last; ++j)
                    for (int i = 0; i < rows; ++i)
                        temp(i, j) = keeps_value(i, j) ? plane(i, j)
                                                       : masked_window_mean([&](int k) { return plane(k, j); },
                                                                            [&](int k) { return mask(k, j); }, i,
                                                                            radius, rows, plane(i, j));
            }
        });
        parallel_for(pool, rows, kRowsPerRange, [&](int64_t first, int64_t last, int) {
            for (std::size_t q = 0; q < planes.size(); ++q) {
                Eigen::Ref<Eigen::MatrixXd> &plane = planes[q];
                const Eigen::MatrixXd &temp = temps[q];
                for (int j = 0; j < cols; ++j)
                    for (int i = static_cast<int>(first); i < last; ++i)
                        plane(i, j) = keeps_value(i, j) ? temp(i, j)
                                                        : masked_window_mean([&](int k) { return temp(i, k); },
                                                                             [&](int k) { return mask(i, k); }, j,
                                                                             radius, cols, temp(i, j));
            }
        });
    }
}

}  // namespace orvex::lut
