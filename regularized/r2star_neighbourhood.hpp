// r2star_neighbourhood.hpp - R2* and field map where a voxel's own data cannot carry them: dark voxels
// borrow from their in-plane neighbourhood.
//
// With three echoes the per-voxel R2* and field of a dark voxel are mostly noise, and errors in either move
// the fat fraction (water and fat decay together and precess at a known offset, and the amplitudes are
// extrapolated to echo time 0). The information a voxel holds about a parameter grows with its signal
// energy E_v, so the final value is the precision-weighted mean of its own estimate and a robust estimate
// of its neighbourhood,
//     X_v = (E_v X_v,own + strength * S * X_v,nbhd) / (E_v + strength * S),
// with S the typical tissue energy (the energy-weighted median of the energies, which air left in the
// mask barely moves) and X_v,nbhd the median of the own estimates over the 3 x 3 in-plane neighbourhood (v
// included) inside the mask, leaving out neighbours of less than a quarter of v's energy (air beside the
// body's edge, whose estimates are noise). A voxel at the typical energy keeps 1 / (1 + strength) of its
// own value; one at 12 % of that signal (1.4 % of the energy) takes most of the neighbourhood's. The
// median keeps edges: at a straight edge (an iron-loaded organ's R2*, a field step) six of the nine voxels
// lie on the voxel's own side. (An energy-weighted median would not: an iron-loaded organ is darker than
// the tissue around it, which would outvote its edge voxels.) The field is drawn first (strength 0.03)
// and R2* is then estimated at that field (strength 0.1); both scored best on the real case and keep the
// synthetic spleen's R2* edge (docs/swapfree.md). The field must be continuous in tissue (unwrapped).
#pragma once

#include <cstdint>
#include <vector>

#include "regularized/voxel_grid.hpp"

namespace orvex {
class ThreadPool;
}

namespace orvex::regularized {

inline constexpr double kR2NeighbourhoodStrength = 0.1;
inline constexpr double kFieldNeighbourhoodStrength = 0.03;
// With two echoes every voxel's field map is that of its two-echo solution, which an R2* other than the one
// held moves by several hertz, and the amplitudes' fat share is sensitive to the field map (case 17's first
// two echoes, 2.87 / 6.07 ms, amplitudes at the three-echo field map: score 9852, at that map + 10 Hz 9660,
// + 20 Hz 5925): a voxel at the typical energy keeps a quarter of its own value, and the step is taken
// kTwoEchoFieldPasses times, so that the field map is drawn towards a 7 x 7 neighbourhood. Case 17's score
// with one pass: 8484 at 0.03, 8900 at 0.3, 9008 at 1, 9035 at 3, 9036 at 10; at 3 with 2 / 3 / 5 / 8
// passes 9110 / 9129 / 9129 / 9110 (docs/accuracy.md).
inline constexpr double kTwoEchoFieldNeighbourhoodStrength = 3.0;
inline constexpr int kTwoEchoFieldPasses = 3;

// The masked voxels (raster indices of `grid`, increasing), their energies, and the typical tissue energy
// S, which is the same for every parameter drawn and is therefore found once (on the calling thread).
struct Neighbourhood {
    Neighbourhood(const VoxelGrid &grid, const std::vector<int64_t> &voxel, const std::vector<double> &energy);

    // own: per masked voxel, in the order of `voxel`. With a `period` > 0 (a field known modulo P) every
    // neighbour's value is first moved by whole periods to within P/2 of the voxel's own: where the field
    // jumps by half a period (an organ next to gas), the unwrapping may leave the two sides of the jump P
    // apart from one voxel to the next, and a median of values a period apart lies between them. The
    // voxels are shared out over `pool` when one is given; every voxel's value is the same on any number
    // of threads.
    std::vector<double> borrow(const std::vector<double> &own, double strength, ThreadPool *pool = nullptr,
                               double period = 0.0) const;

    const VoxelGrid &grid;
    const std::vector<int64_t> &voxel;
    const std::vector<double> &energy;
    double typical_energy;
};

}  // namespace orvex::regularized
