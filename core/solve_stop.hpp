// solve_stop.hpp - why an iterative stage of a whole-image solve stopped.
//
// The conjugate-gradient coupling of the table-driven method and the labelling of the regularised method
// both run until a convergence test is met or a cap on their iterations is reached; either way their last
// iterate is the result. The values are the ORVEX_STOP_* codes of the solve summary in orvex.h.
#pragma once

#include <cstdint>

#include "orvex.h"

namespace orvex {

enum class SolveStop : int32_t {
    not_run = ORVEX_STOP_NONE,              // nothing to solve (no voxel)
    converged = ORVEX_STOP_CONVERGED,       // the convergence test was met
    iteration_cap = ORVEX_STOP_ITERATION_CAP,  // the cap came first: the last iterate is kept
};

}  // namespace orvex
