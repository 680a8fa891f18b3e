// downsample.hpp - Stage 0 of the reconstruction: decimated levels of the slice and their signal masks.
//
// A level of factor f keeps the top-left pixel of every f x f block (decimation, not averaging), giving
// nxL = ceil(nx / f) by nyL = ceil(ny / f) voxels, and keeps a voxel when its first-echo magnitude is
// strictly above threshold * (largest first-echo magnitude of the level). Kept voxels are stored as the
// rows of a dense masked signal matrix in raster order (jL = ix + nxL * iy); the mask, walked in raster
// order with a running row counter, is the only link from a row back to its position.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/thread_pool.hpp"
#include "lut/echo_images.hpp"
#include "lut/progress.hpp"
#include "orvex.h"

namespace orvex::lut {

struct Level {
    Eigen::MatrixXcd signals;  // count x nTE: row k = echoes of the k-th kept voxel (conjugated data)
    Eigen::VectorXd mask;      // nxL * nyL, exactly 1.0 (kept) or 0.0 (rejected), raster order
    int nx = 0, ny = 0;        // nxL, nyL
    int64_t count = 0;         // number of kept voxels
    // A full-resolution level made by the driver holds no copy of the samples (signals stays empty): the
    // pixel index of every kept voxel instead, its echoes read through `images` (a view of the caller's
    // arrays). The same values either way.
    std::optional<EchoImages> images;
    std::vector<int64_t> pixels;
};

// Calls visit(j, k) for every kept position j of a mask (entry > 0) in raster order, with k its row in the
// masked signal matrix; stops assigning rows once `count` rows are used.
template <class Visit>
void for_each_kept_voxel(const Eigen::VectorXd &mask, int64_t count, Visit visit) {
    int64_t k = 0;
    for (int64_t j = 0; j < mask.size(); ++j)
        if (mask[j] > 0 && k < count) visit(j, k++);
}

// Builds the level of factor f (f >= 1) from the images.
void create_downsampled_data(Level &level, const EchoImages &images, int factor, double threshold);

// The level of factor 1 as a view of the images (kept pixels listed, no sample copied); the arrays that
// `images` views must outlive it. Its mask is the full-resolution mask, which the second form is given
// (with its count of kept pixels).
void index_full_resolution_level(Level &level, const EchoImages &images, double threshold);
void index_full_resolution_level(Level &level, const EchoImages &images, const Eigen::VectorXd &mask,
                                 int64_t count);

// The full-resolution mask: 1.0 where |echo 0| > threshold * (largest |echo 0| of the image), else 0.0;
// the number of kept pixels in *count when given. Shared out over `pool` (none: the calling thread), with
// the same result.
Eigen::VectorXd full_resolution_mask(const EchoImages &images, double threshold, int64_t *count = nullptr,
                                     ThreadPool *pool = nullptr);

// The downsampled levels and the full-resolution mask, the first step of the reconstruction.
struct DownsampledLevels {
    Level planned;
    Level fast_own;                    // filled only when the fast factor is coarser than the planned one
    bool fast_reuses_planned = false;  // the fast factor would not be coarser: the planned level serves both
    int planned_factor = 1;
    Eigen::VectorXd full_mask;
    int64_t full_mask_count = 0;

    const Level &fast() const { return fast_reuses_planned ? planned : fast_own; }
};

// Planned factor max(1, downsample_factor); fast factor 8 when the image needs at least 512 8x8 blocks,
// else 4, and never finer than the planned one (then the planned level is re-used). A planned level of
// factor 1 is a view of the images (the slice is not copied once more). The full-resolution mask is found
// on `pool` (none: the calling thread); the levels are the same either way.
void build_levels(DownsampledLevels &stage, const EchoImages &images, const algoParams_str &algo,
                  const Progress &progress = {}, ThreadPool *pool = nullptr);

}  // namespace orvex::lut
