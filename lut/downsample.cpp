// downsample.cpp - decimated levels and signal masks, each step reported (see downsample.hpp).
//
// Only the first echo decides a mask: it has the least T2* decay and so the best signal-to-noise ratio.
// The level's sampling reads each kept sample once; the cost is linear in nxL * nyL * nTE, independent of
// the factor.
#include "lut/downsample.hpp"

#include <algorithm>
#include <iostream>
#include <numeric>
#include <vector>

namespace orvex::lut {
namespace {

// 1.0 where magnitude > max magnitude * threshold (strictly), else 0.0; returns the number of 1.0 entries.
// The maximum starts from 0, so an all-zero first echo keeps nothing. The magnitudes are formed once, into
// the mask itself, and both passes are shared out over `pool` (none: the calling thread): the largest of a
// set of values and a count do not depend on the order in which they are found.
template <class Magnitude>
int64_t threshold_mask(Eigen::VectorXd &mask, int64_t n, Magnitude magnitude, double threshold, ThreadPool *pool) {
    constexpr int64_t kPixelsPerRange = 8192;
    mask.resize(n);
    std::vector<double> largest(std::size_t(worker_count(pool)), 0.0);
    parallel_for(pool, n, kPixelsPerRange, [&](int64_t first, int64_t last, int worker) {
        double range_largest = 0.0;
        for (int64_t j = first; j < last; ++j) {
            mask[j] = magnitude(j);
            range_largest = std::max(range_largest, mask[j]);  // a NaN magnitude never becomes the largest
        }
        largest[std::size_t(worker)] = std::max(largest[std::size_t(worker)], range_largest);
    });
    const double limit = *std::max_element(largest.begin(), largest.end()) * threshold;
    std::vector<int64_t> kept(largest.size(), 0);
    parallel_for(pool, n, kPixelsPerRange, [&](int64_t first, int64_t last, int worker) {
        int64_t count = 0;
        for (int64_t j = first; j < last; ++j) {
            const bool inside = mask[j] > limit;
            mask[j] = inside ? 1.0 : 0.0;
            count += inside;
        }
        kept[std::size_t(worker)] += count;
    });
    return std::accumulate(kept.begin(), kept.end(), int64_t{0});
}

// Mask, size and count of the level of factor f, and the source pixel (the first of its block) of every
// voxel of the level in raster order.
std::vector<int64_t> decimate(Level &level, const EchoImages &images, int factor, double threshold) {
    // 64-bit so that a factor near the int32 limit cannot overflow nx + f - 1.
    const int64_t f = factor;
    level.nx = static_cast<int>((images.nx + f - 1) / f);
    level.ny = static_cast<int>((images.ny + f - 1) / f);
    const int64_t n = int64_t{level.nx} * level.ny;
    std::vector<int64_t> source(static_cast<std::size_t>(n));
    for (int64_t iy = 0; iy < level.ny; ++iy)
        for (int64_t ix = 0; ix < level.nx; ++ix)
            source[ix + level.nx * iy] =
                std::min<int64_t>(ix * f, images.nx - 1) + images.nx * std::min<int64_t>(iy * f, images.ny - 1);
    level.count = threshold_mask(level.mask, n, [&](int64_t j) { return images.magnitude(source[j], 0); },
                                 threshold, nullptr);
    return source;
}

}  // namespace

void create_downsampled_data(Level &level, const EchoImages &images, int factor, double threshold) {
    const std::vector<int64_t> source = decimate(level, images, factor, threshold);
    const int nTE = images.nTE;
    level.images.reset();
    level.pixels.clear();
    level.signals.resize(level.count, nTE);
    int64_t row = 0;
    for (int64_t j = 0; j < level.mask.size(); ++j) {
        if (level.mask[j] != 1.0) continue;
        for (int e = 0; e < nTE; ++e) level.signals(row, e) = images.at(source[j], e);
        ++row;
    }
}

void index_full_resolution_level(Level &level, const EchoImages &images, double threshold) {
    int64_t count = 0;
    const Eigen::VectorXd mask = full_resolution_mask(images, threshold, &count);
    index_full_resolution_level(level, images, mask, count);
}

void index_full_resolution_level(Level &level, const EchoImages &images, const Eigen::VectorXd &mask,
                                 int64_t count) {
    level.nx = images.nx;
    level.ny = images.ny;
    level.mask = mask;
    level.count = count;
    level.signals.resize(0, images.nTE);
    level.images = images;
    level.pixels.clear();
    level.pixels.reserve(static_cast<std::size_t>(level.count));
    for (int64_t j = 0; j < level.mask.size(); ++j)
        if (level.mask[j] == 1.0) level.pixels.push_back(j);
}

Eigen::VectorXd full_resolution_mask(const EchoImages &images, double threshold, int64_t *count,
                                     ThreadPool *pool) {
    Eigen::VectorXd mask;
    const int64_t kept =
        threshold_mask(mask, images.plane_size(), [&](int64_t p) { return images.magnitude(p, 0); }, threshold, pool);
    if (count) *count = kept;
    return mask;
}

void build_levels(DownsampledLevels &stage, const EchoImages &images, const algoParams_str &algo,
                  const Progress &progress, ThreadPool *pool) {
    // The full-resolution mask is also the mask of a planned level of factor 1 (each voxel its own first
    // pixel), found once for both.
    stage.full_mask = full_resolution_mask(images, algo.mask_threshold, &stage.full_mask_count, pool);
    const int fP = std::max(1, algo.downsample_factor);
    stage.planned_factor = fP;
    progress({Step::planned_level, fP});
    if (fP == 1)
        index_full_resolution_level(stage.planned, images, stage.full_mask, stage.full_mask_count);
    else
        create_downsampled_data(stage.planned, images, fP, algo.mask_threshold);
    progress({Step::planned_masked, 0, stage.planned.count, int64_t{stage.planned.nx} * stage.planned.ny});

    // The fast level locates the field-map range cheaply: factor 8 once the image needs 512 or more 8x8
    // blocks, else 4.
    const int64_t blocks8 = ((int64_t{images.nx} + 7) / 8) * ((int64_t{images.ny} + 7) / 8);
    const int candidate = blocks8 >= 512 ? 8 : 4;
    if (candidate > fP) {
        progress({Step::fast_level, candidate});
        create_downsampled_data(stage.fast_own, images, candidate, algo.mask_threshold);
        stage.fast_reuses_planned = false;
        progress({Step::fast_masked, 0, stage.fast_own.count, int64_t{stage.fast_own.nx} * stage.fast_own.ny});
    } else {
        stage.fast_reuses_planned = true;
        progress({Step::fast_reuses_planned, fP});
    }

    progress(Step::full_mask);
    progress({Step::full_masked, 0, stage.full_mask_count, images.plane_size()});
}

}  // namespace orvex::lut
