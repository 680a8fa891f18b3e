// field_regions.hpp - the global consistency of the chosen field map beyond the neighbour links.
//
// The pair term of the labelling follows the darker voxel's energy, so that the field may jump where the
// image is dark; the same property leaves an organ that is ringed by a dark band almost unlinked to the rest
// of the body. When the data of every voxel inside it lean towards the other (water-fat swapped) candidate,
// the labelling swaps the whole organ. B0 is smooth at large scales, so the rest of the body predicts the
// field inside the organ: the region step
//   1. splits the labelling into regions: voxels joined by links between two voxels of at least
//      kStrongEnergy of the median energy whose chosen fields differ by less than P/4 (modulo P), then every
//      remaining voxel attached to the nearest region over field-continuous links;
//   2. fits a smooth model g (a quadratic polynomial of the voxel position in mm, weighted by signal energy,
//      robust to outliers) to the field of the region of largest energy;
//   3. gives every other region that lies inside the bounding box of the largest one (where the model
//      interpolates; extrapolated, a quadratic is not trusted) the choice between its labelling and the labelling that each of its voxels
//      would choose with an extra link of weight model_weight * E_v to the model,
//          U_v(c) + model_weight * E_v * (1 - cos(2 pi (f_v(c) - g_v) / P)),
//      and takes the model-led one when it has the lower energy (data, pair terms and model links of the
//      region), its energy-weighted mean offset from g is within P/16 and that of the region's own labelling
//      beyond P/4.
// A region whose data clearly prefer its labelling keeps it (a real field jump along a dark boundary), a
// region whose data barely care follows the large-scale field.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "regularized/label_optimizer.hpp"

namespace orvex {
class ThreadPool;
}

namespace orvex::regularized {

// Returns the number of regions whose labels were changed. `relative_energy` is each node's signal energy
// divided by the problem's energy scale; `position_mm` each node's position; `field` the chosen field per
// node (unwrapped where the residual is exactly periodic). Each voxel's model-led choice is made over `pool`
// when one is given, with the same result on any number of threads.
int follow_large_scale_field(const LabelProblem &problem, const std::vector<double> &relative_energy,
                             const std::vector<std::array<double, 3>> &position_mm, const std::vector<double> &field,
                             double model_weight, std::vector<int32_t> &labels, ThreadPool *pool = nullptr);

// Shifts every value by the same whole number of periods so that the energy-weighted median lies in
// (-P/2, P/2]: the data fix the field only modulo P, and a map centred on 0 Hz is the plausible reading.
void centre_on_whole_periods(std::vector<double> &field, const std::vector<double> &weight, double period_hz);

}  // namespace orvex::regularized
