// image_filters.cpp - 3x3 median filter of the initial field map and masked smoothing of the final maps.
//
// The median filter removes isolated field-map outliers (a voxel that picked an aliased candidate) before
// the spatial coupling. The masked smoothing runs on the upsampled field-map and R2* planes: background
// pixels neither change nor leak into the masked region, so the tissue edge keeps its values.
#include "lut/image_filters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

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

// Column bands, one per thread, that hold about the same number of smoothed pixels (the work of both
// directions): band b is columns [cut[b], cut[b + 1]).
std::vector<int> balanced_column_cuts(const Eigen::Ref<const Eigen::MatrixXd> &mask, int bands) {
    const int rows = static_cast<int>(mask.rows()), cols = static_cast<int>(mask.cols());
    if (bands == 1) return {0, cols};
    std::vector<int64_t> smoothed_before(std::size_t(cols) + 1, 0);
    for (int j = 0; j < cols; ++j) {
        int64_t smoothed = 0;
        for (int i = 0; i < rows; ++i) smoothed += !(mask(i, j) < 0.1);  // NaN is smoothed too
        smoothed_before[std::size_t(j) + 1] = smoothed_before[std::size_t(j)] + smoothed;
    }
    std::vector<int> cut(std::size_t(bands) + 1, cols);
    cut[0] = 0;
    for (int b = 1; b < bands; ++b) {
        const int64_t share = smoothed_before.back() * b / bands;
        cut[std::size_t(b)] = static_cast<int>(
            std::lower_bound(smoothed_before.begin(), smoothed_before.end(), share) - smoothed_before.begin());
        cut[std::size_t(b)] = std::clamp(cut[std::size_t(b)], cut[std::size_t(b) - 1], cols);
    }
    return cut;
}

// Fewest columns a band holds: below this the waits between the directions cost more than the band saves.
constexpr int kColumnsPerBand = 16;

}  // namespace

void smooth_with_mask_inplace(Eigen::Ref<Eigen::MatrixXd> plane, const Eigen::Ref<const Eigen::MatrixXd> &mask,
                              int radius, int passes, ThreadPool *pool) {
    smooth_with_mask_inplace(PlaneRefs{plane}, mask, radius, passes, pool);
}

// Each thread keeps one band of columns of every plane through all passes: the first direction runs down
// its own columns, the second across them, and reads only the `radius` columns beyond each side of the band
// from other threads' work. The threads wait for each other between the directions. (Columns for the first
// direction and rows for the second, as it was, sent half of every plane from one core's cache to the
// other's at every direction; where the cores do not share their last cache level the smoothing then took
// longer on two threads than on one.) Every pixel's window is summed in the same order as in a plain loop
// over that line; one thread is one band.
void smooth_with_mask_inplace(PlaneRefs planes, const Eigen::Ref<const Eigen::MatrixXd> &mask, int radius,
                              int passes, ThreadPool *pool) {
    if (planes.empty()) return;
    const int rows = static_cast<int>(mask.rows()), cols = static_cast<int>(mask.cols());
    std::vector<Eigen::MatrixXd> temps(planes.size(), Eigen::MatrixXd(rows, cols));
    // A pixel is left alone when its own mask is below 0.1 (a NaN mask is smoothed) or the radius is
    // negative; it contributes to its neighbours only when its mask is above 0.1.
    auto keeps_value = [&](int i, int j) { return mask(i, j) < 0.1 || radius < 0; };
    // Both directions go column by column, every plane in turn, so that the mask's column is read once for
    // all planes: the first down the column (contiguous in memory), the second across the 2 radius + 1
    // columns of the window, whose samples at consecutive rows are consecutive in memory too.
    const auto along_columns = [&](int first, int last) {
        for (int j = first; j < last; ++j)
            for (std::size_t q = 0; q < planes.size(); ++q) {
                const Eigen::Ref<Eigen::MatrixXd> &plane = planes[q];
                Eigen::MatrixXd &temp = temps[q];
                for (int i = 0; i < rows; ++i)
                    temp(i, j) = keeps_value(i, j) ? plane(i, j)
                                                   : masked_window_mean([&](int k) { return plane(k, j); },
                                                                        [&](int k) { return mask(k, j); }, i, radius,
                                                                        rows, plane(i, j));
            }
    };
    const auto along_rows = [&](int first, int last) {
        for (int j = first; j < last; ++j)
            for (std::size_t q = 0; q < planes.size(); ++q) {
                Eigen::Ref<Eigen::MatrixXd> &plane = planes[q];
                const Eigen::MatrixXd &temp = temps[q];
                for (int i = 0; i < rows; ++i)
                    plane(i, j) = keeps_value(i, j) ? temp(i, j)
                                                    : masked_window_mean([&](int k) { return temp(i, k); },
                                                                         [&](int k) { return mask(i, k); }, j, radius,
                                                                         cols, temp(i, j));
            }
    };
    const int bands = std::max(1, std::min(worker_count(pool), cols / kColumnsPerBand));
    const std::vector<int> cut = balanced_column_cuts(mask, bands);
    struct alignas(64) Progress {
        std::atomic<int> directions{0};  // directions of the passes this band has finished
    };
    std::vector<Progress> progress(static_cast<std::size_t>(bands));
    const auto all_reached = [&](int directions) {
        for (const Progress &other : progress) wait_until_reached(other.directions, directions);
    };
    run_in_bands(pool, bands, [&](int band) {
        const int first = cut[std::size_t(band)], last = cut[std::size_t(band) + 1];
        std::atomic<int> &done = progress[std::size_t(band)].directions;
        for (int pass = 0; pass < passes; ++pass) {
            all_reached(2 * pass);  // every band has read the temporary planes of the pass before
            along_columns(first, last);
            done.store(2 * pass + 1, std::memory_order_release);
            all_reached(2 * pass + 1);  // the columns beyond this band are ready
            along_rows(first, last);
            done.store(2 * pass + 2, std::memory_order_release);
        }
    });
}

}  // namespace orvex::lut
