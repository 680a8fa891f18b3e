// reconstruction.hpp - the regularised whole-image water-fat reconstruction of a slice or a volume.
//
// The pipeline and its promises are described in reconstruction.cpp. Here: the checks of the records, the
// default settings, and the report of a run (how the labelling ended, how many voxels were solved and
// refused, how many regions followed the smooth large-scale field).
#pragma once

#include <cstdint>

#include "orvex.h"
#include "regularized/label_optimizer.hpp"
#include "regularized/voxel_grid.hpp"

namespace orvex::regularized {

// smoothness_weight, fm_samples (automatic), max_candidates, max_sweeps, threads.
inline constexpr regularizedParams_str kDefaultSettings{0.1, 0, 3, 200, 1};
// The final fit of orvex_separate_regularized(_volume): complex amplitudes; orvex_separate_regularized_fit
// chooses by its record.
inline constexpr regularizedFitParams_str kDefaultFit{ORVEX_AMPLITUDES_FREE_PHASE, 0};

struct RegularizedReport {
    SolveReport labelling;        // its stop is not_run when no voxel is inside the mask
    int64_t voxels_solved = 0;    // voxels inside the reconstruction mask
    int64_t voxels_refused = 0;   // voxels left out because a sample is not finite
    int regions_flipped = 0;      // regions labelled again on their own evidence or moved to the smooth
                                  // large-scale field
};

// Throw InvalidRecord for records, settings or a volume geometry the reconstruction cannot take.
void validate_regularized(const imDataParams_str *im, const algoParams_str *algo, const regularizedParams_str &set,
                          const lutOutParams_str *out);
VoxelGrid validate_volume(const imDataParams_str &im, const volumeParams_str *volume);
void validate_fit(const regularizedFitParams_str &fit);

// The reconstruction of validated records over `grid` into the seven planes of `out`, the final fit's
// amplitudes as `fit` says.
RegularizedReport reconstruct(const imDataParams_str &im, const algoParams_str &algo,
                              const regularizedParams_str &set, const regularizedFitParams_str &fit,
                              const VoxelGrid &grid, const lutOutParams_str &out);

}  // namespace orvex::regularized
