// r2star_neighbourhood.hpp - R2* where a voxel's own data cannot carry it: dark voxels borrow from their
// in-plane neighbourhood.
//
// With three echoes the per-voxel R2* of a dark voxel is mostly noise, and an R2* error moves the fat
// fraction (water and fat decay together, and the amplitudes are extrapolated to echo time 0). The
// information a voxel holds about its R2* grows with its signal energy E_v, so the final R2* is the
// precision-weighted mean of its own estimate and a robust estimate of its neighbourhood,
//     R_v = (E_v R_v,own + strength * S * R_v,nbhd) / (E_v + strength * S),
// with S the typical tissue energy (the energy-weighted median of the energies, which air left in the
// mask barely moves) and R_v,nbhd the median of the own estimates over the 3 x 3 in-plane neighbourhood (v
// included) inside the mask, leaving out neighbours of less than a quarter of v's energy (air beside the
// body's edge, whose R2* is noise). A voxel at the typical energy keeps 1 / (1 + strength) of its own value;
// one at 12 % of that signal (1.4 % of the energy) takes almost all of the neighbourhood's. The median
// keeps edges: at a straight R2* edge (an iron-loaded organ) six of the nine voxels lie on the voxel's own
// side. (An energy-weighted median would not: an iron-loaded organ is darker than the tissue around it,
// which would outvote its edge voxels.) Strength 0.1 scored best on the real case among 0.1 to 100 and
// keeps the synthetic spleen's edge (docs/swapfree.md).
#pragma once

#include <cstdint>
#include <vector>

#include "voxel_grid.hpp"

namespace orvex::regularized {

inline constexpr double kR2NeighbourhoodStrength = 0.1;

// r2_own, energy: per masked voxel, in the order of `voxel` (raster indices of `grid`, increasing).
std::vector<double> borrow_r2star(const VoxelGrid &grid, const std::vector<int64_t> &voxel,
                                  const std::vector<double> &r2_own, const std::vector<double> &energy,
                                  double strength = kR2NeighbourhoodStrength);

}  // namespace orvex::regularized
