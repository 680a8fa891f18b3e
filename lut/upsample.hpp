// upsample.hpp - from per-voxel values of the planned level back to full-resolution planes.
//
// Unpacking scatters one value per kept voxel onto the planned grid (rejected voxels 0). Upsampling reads
// that grid at every full-resolution pixel inside the mask by bilinear interpolation, with pixel centres
// aligned to block centres: for factor f, pixel x sits at low-resolution position (x + 0.5)/f - 0.5.
#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace orvex::lut {

// nx * ny grid (raster order) holding values[k] at the k-th position whose mask is > 0, for k < count.
Eigen::VectorXd unpack_to_grid(const Eigen::VectorXd &values, const Eigen::VectorXd &mask, int64_t count);

// Bilinear interpolation of a low-resolution grid (low_nx x low_ny, raster order) of factor `factor` at
// full-resolution pixel (x, y); positions beyond the first or last block centre repeat the edge.
double upsample_bilinear(const Eigen::VectorXd &low, int low_nx, int low_ny, int factor, int64_t x, int64_t y);

}  // namespace orvex::lut
