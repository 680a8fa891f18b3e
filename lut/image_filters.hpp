// image_filters.hpp - the 3x3 median filter and the masked box smoothing of the reconstruction's maps.
//
// Planes are nx*ny doubles with pixel (x, y) at x + nx*y; the smoothing views them as column-major
// matrices of nx rows and ny columns (element (i, j) at i + rows*j, the same memory).
#pragma once

#include <Eigen/Core>
#include <vector>

#include "core/thread_pool.hpp"
#include "orvex.h"

namespace orvex::lut {

// Median of each pixel's 3x3 neighbourhood, with coordinates clamped at the borders (edge pixels repeat).
// Every window reads the input, never already filtered values. Returns a new vector of the input's length;
// elements beyond nx*ny, and the whole plane when nx or ny is not positive, are copied unchanged. The rows
// are shared out among the threads of `pool` (none: the calling thread); every output pixel is the median
// of its own window, so the result does not depend on it. The record interface exports the one-thread
// filter as median_filter_3x3 in the global namespace.
std::vector<double> median_filter_3x3(const std::vector<double> &plane, int nx, int ny, ThreadPool *pool = nullptr);

// `passes` rounds of a separable box filter of width 2*radius + 1 (first along rows, then along columns)
// that only averages pixels inside the mask: a pixel with mask < 0.1 keeps its value, and only neighbours
// with mask > 0.1 contribute (an index clamped at the border counts each time it repeats). Three passes
// approximate a Gaussian of standard deviation ~ radius. The plane is overwritten; one temporary plane is
// allocated per call and plane. The lines of each direction are independent and shared out among the threads of
// `pool` (none: the calling thread); the result does not depend on it.
void smooth_with_mask_inplace(Eigen::Ref<Eigen::MatrixXd> plane, const Eigen::Ref<const Eigen::MatrixXd> &mask,
                              int radius, int passes, ThreadPool *pool = nullptr);

// The same smoothing of several planes of the mask's shape, in the same passes over the image (each plane's
// values exactly those of smoothing it alone): half the hand-outs to the threads for two planes, and one
// read of the mask.
using PlaneRefs = std::vector<Eigen::Ref<Eigen::MatrixXd>>;
void smooth_with_mask_inplace(PlaneRefs planes, const Eigen::Ref<const Eigen::MatrixXd> &mask, int radius,
                              int passes, ThreadPool *pool = nullptr);

}  // namespace orvex::lut
