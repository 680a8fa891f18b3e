// fieldmap_range.hpp - Stages 2-3: centre the field-map search on the data, then couple neighbours.
//
// The candidate grid spans only fm_grid_min..fm_grid_max around 0 Hz, while a real field map can sit far
// from 0. The search is therefore run on data demodulated by a total centre T (Hz), so that the grid covers
// T + fm_grid_min .. T + fm_grid_max. T is moved twice using the cheap fast level; a third search on the
// planned level gives each planned voxel its estimate, which is median filtered and then spatially coupled
// (spatial_coupling.hpp).
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "lut/basis_tables.hpp"
#include "lut/candidate_search.hpp"
#include "lut/downsample.hpp"
#include "lut/spatial_coupling.hpp"
#include "orvex.h"

namespace orvex::lut {

// Robust centre of the first n estimates of one search run, relative to that run's offset (Hz): the
// mid-point between the 10th percentile of the lower half and the 90th percentile of the upper half of the
// estimates within one standard deviation of the median of the reliable ones (those not within 2 % of the
// grid's ends). Prints a warning and returns 0 when no estimate qualifies.
double find_fm_center(const Eigen::VectorXd &values, int64_t n, const algoParams_str &algo,
                      const Progress &progress = {});

// Per planned masked voxel (row order of the planned level): the median-filtered absolute field map (Hz),
// the confidence weight and R2* (1/s) of the planned search, and the final total centre.
struct PlannedEstimates {
    Eigen::VectorXd fm;      // nP entries, Hz
    Eigen::VectorXd weight;  // nP entries
    Eigen::VectorXd r2;      // nP entries, 1/s
    double total_centre = 0.0;
};

// The three search runs and the 3x3 median filter, each step reported to `progress`. image_nx is the
// full-resolution width (used only in the reported factor of the fast passes).
// The searches run on `pool` (none: the calling thread alone); the results do not depend on it.
PlannedEstimates determine_fieldmap_range(const Level &planned, const Level &fast, int image_nx,
                                          const algoParams_str &algo, const BasisTables &tables,
                                          const Progress &progress = {}, ThreadPool *pool = nullptr);

// Stages 2-3 as a whole: field-map range determination, median filter and spatial coupling. fm and r2 are
// resized to nP: the coupled field map (Hz) and the planned search's R2* (1/s) per planned masked voxel.
void fast_ideal_initial_guess_cpp(Eigen::VectorXd &fm, Eigen::VectorXd &r2, const Level &planned,
                                  const Level &fast, int image_nx, const algoParams_str &algo,
                                  const BasisTables &tables, const Progress &progress = {},
                                  ThreadPool *pool = nullptr, CouplingReport *coupling = nullptr);

}  // namespace orvex::lut
