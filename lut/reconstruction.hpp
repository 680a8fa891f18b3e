// reconstruction.hpp - the whole-image table-driven water-fat reconstruction.
//
// Pipeline (each stage in its own source): the downsampled levels and masks (downsample), the grids and
// basis tables (basis_tables), the field-map range search, median filter and spatial coupling on the
// planned level (fieldmap_range, spatial_coupling), unpacking and bilinear upsampling to full resolution
// (upsample), masked smoothing of the field-map and R2* planes (image_filters), and the amplitudes per
// full-resolution pixel (final_amplitudes). Every step is reported to a Progress (silent by default).
//
// Threads: the full-resolution mask, the candidate searches, the median filter, the coupling's assembly
// and solve, the upsampling, the smoothing, the amplitudes and the copy to the caller's planes run on
// `pool`, each over independent voxels, lines or pieces (the coupling's sums carried from band to band in
// one fixed order), so the results are the same bit for bit whatever the thread count.
//
// Promises: the caller's images are only read (the reconstruction's conjugation happens on read, see
// echo_images.hpp), so repeated calls on one record give identical results; all results are computed in
// private planes and copied to the caller's seven planes only at the end; records the arrays cannot
// describe (empty image, echo or peak counts beyond the records' capacity, empty grids) are refused by
// validate_lut_records before any work.
#pragma once

#include <cstdint>

#include "core/thread_pool.hpp"
#include "lut/progress.hpp"
#include "lut/spatial_coupling.hpp"
#include "orvex.h"

namespace orvex::lut {

// How a reconstruction ended: whether the seven planes were written (not when one of them is null, which
// is found only before the upsampling, after the progress of the earlier steps), the coupling solve's
// report, the voxels inside the full-resolution mask and those left out of it because their first echo's
// magnitude, which the mask compares, is not finite.
struct LutReport {
    bool written = false;
    CouplingReport coupling;
    int64_t voxels_solved = 0;
    int64_t voxels_refused = 0;
};

// Throws InvalidRecord for records the arrays cannot describe; nothing is read beyond the records.
void validate_lut_records(const imDataParams_str *im, const algoParams_str *algo);

// The reconstruction of validated records into `out` (nothing written when a plane is null).
LutReport reconstruct(const imDataParams_str &im, const algoParams_str &algo, const lutOutParams_str *out,
                      const Progress &progress, ThreadPool &pool);

}  // namespace orvex::lut
