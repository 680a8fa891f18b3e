// varpro_lut.cpp - the whole-image table-driven water-fat reconstruction and its C entry points.
//
// Pipeline (each stage in its own source): Stage 0 decimated levels and masks (downsample), Stage 1 grids
// and basis tables (basis_tables), Stages 2-3 field-map range search, median filter and spatial coupling
// on the planned level (fieldmap_range, spatial_coupling), unpacking and bilinear upsampling to full
// resolution (upsample), masked smoothing of the field-map and R2* planes (image_filters), Stage 5
// amplitudes per full-resolution pixel (final_amplitudes). VARPRO_LUT reports its progress on standard
// output, one flushed line per step; orvex_separate_lut runs the same stages silently (messages.hpp).
//
// Threads: orvex_separate_lut runs Stage 0's full-resolution mask, the candidate searches, the median
// filter, the coupling's assembly, the upsampling, the smoothing, Stage 5 and the copy to the caller's
// planes on a pool of n_threads threads of its own (model/thread_pool.hpp), each over independent voxels,
// lines or pieces, so its results are those of VARPRO_LUT bit for bit whatever the thread count. The spatial
// coupling's conjugate-gradient solve shares out its sparse products and vector updates; each of its dot
// products stays one sequential sum (their order fixes the last bits of the field map).
//
// Promises: the caller's images are only read (the reconstruction's conjugation happens on read, see
// echo_images.hpp), so repeated calls on one record give identical results; all results are computed in
// private planes and copied to the caller's seven planes only at the end; records the arrays cannot
// describe (empty image, echo or peak counts beyond the records' capacity, empty grids) are refused before
// any work, with nothing written.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "../boundary/c_boundary.hpp"
#include "../model/fit_results.hpp"
#include "../model/thread_pool.hpp"
#include "basis_tables.hpp"
#include "downsample.hpp"
#include "echo_images.hpp"
#include "fieldmap_range.hpp"
#include "final_amplitudes.hpp"
#include "image_filters.hpp"
#include "orvex.h"
#include "upsample.hpp"

namespace orvex::lut {
namespace {

constexpr const char *kEntryPoint = "VARPRO_LUT";
constexpr const char *kThreadedEntryPoint = "orvex_separate_lut";
constexpr int kSmoothingPasses = 3;  // three box passes approximate a Gaussian

void require(bool condition, const std::string &what) {
    if (!condition) throw InvalidRecord(what);
}

void validate_records(const imDataParams_str *im, const algoParams_str *algo) {
    require(im != nullptr && algo != nullptr, "null input record");
    require(im->nx > 0 && im->ny > 0,
            "image size must be positive, got nx=" + std::to_string(im->nx) + " ny=" + std::to_string(im->ny));
    require(im->nTE >= 1 && im->nTE <= ORVEX_MAX_ECHOES,
            "nTE must be between 1 and 32, got " + std::to_string(im->nTE));
    require(int64_t{im->nx} * im->ny * im->nTE <= INT32_MAX, "nx*ny*nTE exceeds 2^31-1 samples");
    require(im->images_r != nullptr && im->images_i != nullptr, "null image pointer");
    require(algo->n_fat_peaks >= 0 && algo->n_fat_peaks <= ORVEX_MAX_FAT_PEAKS,
            "n_fat_peaks must be between 0 and 32, got " + std::to_string(algo->n_fat_peaks));
    require(algo->fm_grid_n >= 1 && algo->r2_grid_n >= 1,
            "grid sizes must be at least 1, got fm_grid_n=" + std::to_string(algo->fm_grid_n) +
                " r2_grid_n=" + std::to_string(algo->r2_grid_n));
}

bool has_null_plane(const lutOutParams_str *out) {
    return out == nullptr || !out->r2starmap || !out->fm || !out->mask || !out->wat_r || !out->fat_r ||
           !out->wat_i || !out->fat_i;
}

// Field map and R2* at every pixel inside the full-resolution mask (0 outside); amplitudes start at 0.
void upsample_maps(WholeImageResults &planes, const Eigen::VectorXd &low_fm, const Eigen::VectorXd &low_r2,
                   const Stage0 &stage0, int nx, int ny, ThreadPool &pool) {
    const Level &planned = stage0.planned;
    constexpr int64_t kRowsPerRange = 8;
    pool.parallel_for(ny, kRowsPerRange, [&](int64_t first, int64_t last, int) {
        std::copy(stage0.full_mask.begin() + first * nx, stage0.full_mask.begin() + last * nx,
                  planes.mask.begin() + first * nx);
        for (int64_t y = first; y < last; ++y) {
            for (int64_t x = 0; x < nx; ++x) {
                const int64_t p = x + int64_t{nx} * y;
                if (!(planes.mask[p] > 0.1)) continue;
                planes.fm[p] = upsample_bilinear(low_fm, planned.nx, planned.ny, stage0.planned_factor, x, y);
                planes.r2starmap[p] = upsample_bilinear(low_r2, planned.nx, planned.ny, stage0.planned_factor, x, y);
            }
        }
    });
}

void reconstruct(const imDataParams_str &im, const algoParams_str &algo, const lutOutParams_str *out,
                 const Messages &messages, ThreadPool &pool, const char *entry_point) {
    messages.line("--- Starting Fast IDEAL Reconstruction (C++) ---");
    const EchoImages images(im);
    const int nx = im.nx, ny = im.ny;

    Stage0 stage0;
    build_stage0(stage0, images, algo, messages, &pool);
    const Level &planned = stage0.planned;

    messages.line("Stage 1: Pre-calculating all basis LUTs...");
    const BasisTables tables = build_basis_tables(im, algo);

    messages.line("Stages 2-3: Candidate Generation and Spatial Coupling...");
    Eigen::VectorXd fm, r2;
    fast_ideal_initial_guess_cpp(fm, r2, planned, stage0.fast(), nx, algo, tables, messages, &pool);

    messages.line("  Unpacking fm/r2s results into low-res maps...");
    const Eigen::VectorXd low_fm = unpack_to_grid(fm, planned.mask, planned.count);
    const Eigen::VectorXd low_r2 = unpack_to_grid(r2, planned.mask, planned.count);

    messages.line("  Upsampling fm/r2s results to original resolution...");
    if (has_null_plane(out)) {
        const char *what = "Output pointers NULL before final upsampling!";
        messages.error(what);
        record_failure(entry_point, what);
        return;
    }
    WholeImageResults planes(allocation_size(int64_t{nx} * ny));
    upsample_maps(planes, low_fm, low_r2, stage0, nx, ny, pool);

    messages.line("  Applying Gaussian smoothing to upsampled maps...");
    // The radius grows with the block size so that the smoothing hides the block structure of the search.
    // A block wider than the image is the whole image: beyond that the window would only add repeated edge
    // values, at a cost per pixel proportional to the radius (minutes for a factor near 2^31).
    const int block = std::min(stage0.planned_factor, std::max(nx, ny));
    const int radius = block > 3 ? block >> 1 : 1;
    Eigen::Map<Eigen::MatrixXd> fm_plane(planes.fm.data(), nx, ny), r2_plane(planes.r2starmap.data(), nx, ny);
    const Eigen::Map<const Eigen::MatrixXd> mask_plane(planes.mask.data(), nx, ny);
    smooth_with_mask_inplace(PlaneRefs{fm_plane, r2_plane}, mask_plane, radius, kSmoothingPasses, &pool);
    messages.line("  ...Smoothing complete.");

    messages.line("  Starting Stage 5: Final Amplitudes (High-Res, 2D)...");
    Eigen::Map<Eigen::MatrixXd> water_re(planes.wat_r.data(), nx, ny), water_im(planes.wat_i.data(), nx, ny),
        fat_re(planes.fat_r.data(), nx, ny), fat_im(planes.fat_i.data(), nx, ny);
    stage5_final_amplitudes_cpp(water_re, water_im, fat_re, fat_im, fm_plane, r2_plane, mask_plane, images,
                                tables.te, tables.fat_lut, &pool);
    messages.line("  ...Stage 5 complete.");
    planes.copy_to(*out, &pool);
    messages.line("--- Reconstruction Complete ---");
}

}  // namespace
}  // namespace orvex::lut

extern "C" ORVEX_API void VARPRO_LUT(imDataParams_str *imData, algoParams_str *algo, lutOutParams_str *out) {
    orvex::run_guarded(orvex::lut::kEntryPoint, [&] {
        orvex::lut::validate_records(imData, algo);
        orvex::ThreadPool calling_thread_only(1);
        orvex::lut::reconstruct(*imData, *algo, out, orvex::lut::Messages::console(), calling_thread_only,
                                orvex::lut::kEntryPoint);
    });
}

extern "C" ORVEX_API void VARPRO_LUT_c(imDataParams_str *imData, algoParams_str *algo, lutOutParams_str *out) {
    VARPRO_LUT(imData, algo, out);
}

extern "C" ORVEX_API void orvex_separate_lut(imDataParams_str *imData, algoParams_str *algo, lutOutParams_str *out,
                                             int32_t n_threads) {
    orvex::run_silently(orvex::lut::kThreadedEntryPoint, [&] {
        orvex::lut::validate_records(imData, algo);
        orvex::lut::require(n_threads <= orvex::ThreadPool::kMaxThreads, "n_threads must be at most 256");
        orvex::ThreadPool pool(orvex::pool_size(n_threads));
        orvex::lut::reconstruct(*imData, *algo, out, orvex::lut::Messages::silent(), pool,
                                orvex::lut::kThreadedEntryPoint);
    });
}
