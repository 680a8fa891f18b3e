// progress.hpp - how the table-driven stages tell an observer where they are.
//
// The stages compute; what their progress looks like, and whether it is shown at all, is the caller's
// decision. Every stage takes a Progress, a function pointer and its context (no virtual call, nothing
// allocated): the default has no function and drops every step, so the silent entry point and the tests
// need nothing. A step carries the numbers its observer may show: a factor, a count of masked voxels out
// of a total, or a field-map centre in Hz. The record interface turns the steps into its console lines.
#pragma once

#include <cstdint>

namespace orvex::lut {

enum class Step {
    started,                  // the reconstruction begins
    planned_level,            // factor: building the planned downsampled level
    planned_masked,           // count / total: its masked voxels
    fast_level,               // factor: building the coarser fast level
    fast_masked,              // count / total: its masked voxels
    fast_reuses_planned,      // factor: the fast level is the planned one
    full_mask,                // building the full-resolution mask
    full_masked,              // count / total: its masked voxels
    tables,                   // grids and basis tables
    candidates,               // candidate search and spatial coupling begin
    range_search,             // the field-map range search begins
    range_fast_pass,          // pass (1, 2), factor: a search pass on the fast level
    range_planned_pass,       // pass (3), factor: the search pass on the planned level
    range_centre,             // centre_hz: the search range's new centre
    range_done,               // centre_hz: the final offset
    no_reliable_voxels,       // warning: the range centre keeps its value
    no_reliable_in_spread,    // warning: likewise, after the spread test
    median_filter,            // the 3x3 median filter of the estimates
    median_filter_done,
    coupling,                 // the spatial coupling solve
    coupling_done,
    unpacking,                // planned maps back onto the planned grid
    upsampling,               // bilinear upsampling to full resolution
    outputs_missing,          // error: an output plane is null; nothing is written
    smoothing,                // masked smoothing of the field map and R2*
    smoothing_done,
    amplitudes,               // the full-resolution amplitudes
    amplitudes_done,
    finished,
};

struct StepReport {
    Step step;
    int64_t factor = 0;      // downsampling factor (planned_level, fast_level, fast_reuses_planned, passes)
    int64_t count = 0;       // masked voxels (the *_masked steps)
    int64_t total = 0;       // voxels of the level (the *_masked steps)
    double centre_hz = 0.0;  // range_centre, range_done
    int pass = 0;            // the range search's passes, from 1
};

struct Progress {
    void (*observe)(void *context, const StepReport &report) = nullptr;
    void *context = nullptr;

    void operator()(const StepReport &report) const {
        if (observe) observe(context, report);
    }
    void operator()(Step step) const { (*this)(StepReport{step}); }
};

}  // namespace orvex::lut
