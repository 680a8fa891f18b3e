// solve_summary.hpp - the account of how the calling thread's last whole-image call ended.
//
// The methods return reports of their own runs (the coupling solve's CouplingReport, the labelling's
// SolveReport, the counts of solved and refused voxels and of regions that followed the smooth field);
// the entry points turn them into one orvex_solve_summary and keep it, per thread, once the call has
// succeeded. A failed call leaves the summary of the call before it.
#pragma once

#include "lut/reconstruction.hpp"
#include "orvex.h"
#include "regularized/reconstruction.hpp"

namespace orvex {

// The summary of a table-driven reconstruction (labelling and regions not run).
orvex_solve_summary summarise(const lut::LutReport &report);
// The summary of a regularised reconstruction (no coupling solve).
orvex_solve_summary summarise(const regularized::RegularizedReport &report);

// Keeps `summary` as the calling thread's last one.
void keep_solve_summary(const orvex_solve_summary &summary) noexcept;

}  // namespace orvex
