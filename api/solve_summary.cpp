// solve_summary.cpp - the per-thread solve summary and orvex_last_solve_summary (solve_summary.hpp).
#include "api/solve_summary.hpp"

namespace orvex {
namespace {
// Zero-initialised, so a thread that has not yet kept a summary reads zeros.
thread_local orvex_solve_summary last_summary{};
}  // namespace

// Value-initialisation leaves the labelling sweeps, both energies and regions_flipped at zero;
// labelling_stop is set explicitly to mark that stage as not run.
orvex_solve_summary summarise(const lut::LutReport &report) {
    orvex_solve_summary s{};
    s.labelling_stop = ORVEX_STOP_NONE;
    s.coupling_stop = static_cast<int32_t>(report.coupling.stop);
    s.coupling_iterations = report.coupling.iterations;
    s.coupling_relative_residual = report.coupling.relative_residual;
    s.voxels_solved = report.voxels_solved;
    s.voxels_refused = report.voxels_refused;
    return s;
}

// The mirror case: the coupling iterations and relative residual stay zero, and coupling_stop
// marks the missing solve.
orvex_solve_summary summarise(const regularized::RegularizedReport &report) {
    orvex_solve_summary s{};
    s.labelling_stop = static_cast<int32_t>(report.labelling.stop);
    s.labelling_sweeps = report.labelling.sweeps;
    s.labelling_energy_initial = report.labelling.initial_energy;
    s.labelling_energy_final = report.labelling.energy;
    s.coupling_stop = ORVEX_STOP_NONE;
    s.voxels_solved = report.voxels_solved;
    s.voxels_refused = report.voxels_refused;
    s.regions_flipped = report.regions_flipped;
    return s;
}

void keep_solve_summary(const orvex_solve_summary &summary) noexcept { last_summary = summary; }

}  // namespace orvex

// A null pointer is ignored. The call bypasses run_silently, so reading the summary leaves the
// thread's stored error as it was.
extern "C" ORVEX_API void orvex_last_solve_summary(orvex_solve_summary *summary) {
    if (summary) *summary = orvex::last_summary;
}
