// downsample.cpp - decimated levels, signal masks and the Stage 0 messages (see downsample.hpp).
//
// Only the first echo decides a mask: it has the least T2* decay and so the best signal-to-noise ratio.
// The level's sampling reads each kept sample once; the cost is linear in nxL * nyL * nTE, independent of
// the factor.
#include "downsample.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

namespace orvex::lut {
namespace {

// 1.0 where magnitude > max magnitude * threshold (strictly), else 0.0; returns the number of 1.0 entries.
// The maximum starts from 0, so an all-zero first echo keeps nothing.
template <class Magnitude>
int64_t threshold_mask(Eigen::VectorXd &mask, int64_t n, Magnitude magnitude, double threshold) {
    double largest = 0.0;
    for (int64_t j = 0; j < n; ++j) largest = std::max(largest, magnitude(j));
    const double limit = largest * threshold;
    mask.resize(n);
    int64_t count = 0;
    for (int64_t j = 0; j < n; ++j) {
        const bool kept = magnitude(j) > limit;
        mask[j] = kept ? 1.0 : 0.0;
        count += kept;
    }
    return count;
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
                                 threshold);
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
    decimate(level, images, 1, threshold);  // at factor 1 the source of voxel j is pixel j
    level.signals.resize(0, images.nTE);
    level.images = images;
    level.pixels.clear();
    level.pixels.reserve(static_cast<std::size_t>(level.count));
    for (int64_t j = 0; j < level.mask.size(); ++j)
        if (level.mask[j] == 1.0) level.pixels.push_back(j);
}

Eigen::VectorXd full_resolution_mask(const EchoImages &images, double threshold) {
    Eigen::VectorXd mask;
    threshold_mask(mask, images.plane_size(), [&](int64_t p) { return images.magnitude(p, 0); }, threshold);
    return mask;
}

void build_stage0(Stage0 &stage, const EchoImages &images, const algoParams_str &algo, const Messages &messages) {
    const int fP = std::max(1, algo.downsample_factor);
    stage.planned_factor = fP;
    messages.line("Stage 0: Creating 'Planned' ", fP, "x downsampled data...");
    if (fP == 1)
        index_full_resolution_level(stage.planned, images, algo.mask_threshold);
    else
        create_downsampled_data(stage.planned, images, fP, algo.mask_threshold);
    messages.line("  Masked voxels (planned): ", stage.planned.count, " / ", int64_t{stage.planned.nx} * stage.planned.ny);

    // The fast level locates the field-map range cheaply: factor 8 once the image needs 512 or more 8x8
    // blocks, else 4.
    const int64_t blocks8 = ((int64_t{images.nx} + 7) / 8) * ((int64_t{images.ny} + 7) / 8);
    const int candidate = blocks8 >= 512 ? 8 : 4;
    if (candidate > fP) {
        messages.line("Stage 0: Creating 'Fast' ", candidate, "x downsampled data...");
        create_downsampled_data(stage.fast_own, images, candidate, algo.mask_threshold);
        stage.fast_reuses_planned = false;
        messages.line("  Masked voxels (fast): ", stage.fast_own.count, " / ", int64_t{stage.fast_own.nx} * stage.fast_own.ny);
    } else {
        stage.fast_reuses_planned = true;
        messages.line("  'Fast' (", fP, "x) is same as 'Planned' (", fP, "x). Re-using data.");
    }

    messages.line("  Creating high-resolution mask...");
    stage.full_mask = full_resolution_mask(images, algo.mask_threshold);
    stage.full_mask_count = static_cast<int64_t>((stage.full_mask.array() == 1.0).count());
    messages.line("  Masked voxels (high-res): ", stage.full_mask_count, " / ", images.plane_size());
}

}  // namespace orvex::lut
