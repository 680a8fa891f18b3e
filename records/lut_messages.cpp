// lut_messages.cpp - the text of every step of the table-driven reconstruction (lut_messages.hpp).
//
// Numbers are written with the streams' default formatting: factors and voxel counts as integers, field-map
// centres (Hz) with six significant digits.
#include "records/lut_messages.hpp"

#include <iostream>

namespace orvex {
namespace {

using lut::Step;
using lut::StepReport;

// The fold writes the parts in order with nothing between them, so the spaces have to stand in the
// literals: "  Iter ", 2, " (Fast, ", 4 and "x)..." come out as "  Iter 2 (Fast, 4x)...".
// std::endl flushes, so a line is visible while the next step is still computing.
template <class... Parts>
void line(const Parts &...parts) {
    (std::cout << ... << parts) << std::endl;
}

// Shared by the three mask steps, which differ only in the level's name; a count of 10 in a total
// of 64 at level "fast" gives "  Masked voxels (fast): 10 / 64".
void masked(const char *level, const StepReport &r) {
    line("  Masked voxels (", level, "): ", r.count, " / ", r.total);
}

// The callback behind lut_console_progress. Its context argument is unnamed because the text
// depends on the report alone. Each case returns and there is no default, so a step added to the
// enum without a case here prints nothing.
void write_step(void *, const StepReport &r) {
    switch (r.step) {
        case Step::started: return line("--- Starting Fast IDEAL Reconstruction (C++) ---");
        case Step::planned_level: return line("Stage 0: Creating 'Planned' ", r.factor, "x downsampled data...");
        case Step::planned_masked: return masked("planned", r);
        case Step::fast_level: return line("Stage 0: Creating 'Fast' ", r.factor, "x downsampled data...");
        case Step::fast_masked: return masked("fast", r);
        // One factor fills both places, since this step means that the two levels have the same
        // one.
        case Step::fast_reuses_planned:
            return line("  'Fast' (", r.factor, "x) is same as 'Planned' (", r.factor, "x). Re-using data.");
        case Step::full_mask: return line("  Creating high-resolution mask...");
        case Step::full_masked: return masked("high-res", r);
        case Step::tables: return line("Stage 1: Pre-calculating all basis LUTs...");
        case Step::candidates: return line("Stages 2-3: Candidate Generation and Spatial Coupling...");
        case Step::range_search: return line("  Starting iterative field map range determination...");
        case Step::range_fast_pass: return line("  Iter ", r.pass, " (Fast, ", r.factor, "x)...");
        case Step::range_planned_pass: return line("  Iter ", r.pass, " (Planned, ", r.factor, "x)...");
        case Step::range_centre: return line("    New total center = ", r.centre_hz);
        case Step::range_done: return line("  ...Iterative search complete. Final offset: ", r.centre_hz);
        case Step::no_reliable_voxels: return line("  WARNING: No reliable voxels found. Halting iteration.");
        case Step::no_reliable_in_spread:
            return line("  WARNING: No reliable voxels in std dev range. Halting iteration.");
        case Step::median_filter: return line("  Applying 3x3 median filter to initial field map...");
        case Step::median_filter_done: return line("  ...Median filter complete.");
        case Step::coupling: return line("  Starting Stage 3: Spatial Coupling...");
        case Step::coupling_done: return line("  ...Spatial Coupling complete.");
        case Step::unpacking: return line("  Unpacking fm/r2s results into low-res maps...");
        case Step::upsampling: return line("  Upsampling fm/r2s results to original resolution...");
        // The only step written to standard error. It uses the constant that VARPRO_LUT also
        // records as its failure, so the console and the recorded text agree.
        case Step::outputs_missing: std::cerr << "ERROR: " << kOutputsMissing << std::endl; return;
        case Step::smoothing: return line("  Applying Gaussian smoothing to upsampled maps...");
        case Step::smoothing_done: return line("  ...Smoothing complete.");
        case Step::amplitudes: return line("  Starting Stage 5: Final Amplitudes (High-Res, 2D)...");
        case Step::amplitudes_done: return line("  ...Stage 5 complete.");
        case Step::finished: return line("--- Reconstruction Complete ---");
    }
}

}  // namespace

// The context is null because write_step keeps no state between steps, so nothing has to outlive
// the returned object.
lut::Progress lut_console_progress() { return {write_step, nullptr}; }

}  // namespace orvex
