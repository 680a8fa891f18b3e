// reconstruction.cpp - the stages of the table-driven reconstruction in order (reconstruction.hpp).
#include "lut/reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "core/fit_results.hpp"
#include "core/thread_pool.hpp"
#include "lut/basis_tables.hpp"
#include "lut/downsample.hpp"
#include "lut/echo_images.hpp"
#include "lut/fieldmap_range.hpp"
#include "lut/final_amplitudes.hpp"
#include "lut/image_filters.hpp"
#include "lut/upsample.hpp"

namespace orvex::lut {
namespace {

constexpr int kSmoothingPasses = 3;  // three box passes approximate a Gaussian

// The message is an ordinary argument, so every caller builds it before `condition` is tested,
// even when the check passes.
void require(bool condition, const std::string &what) {
    if (!condition) throw InvalidRecord(what);
}

}  // namespace

void validate_lut_records(const imDataParams_str *im, const algoParams_str *algo) {
    // This has to be a separate, first call: the later calls read `im` and `algo` both in their
    // conditions and in their message arguments, which are evaluated whether or not the check
    // fails.
    require(im != nullptr && algo != nullptr, "null input record");
    require(im->nx > 0 && im->ny > 0,
            "image size must be positive, got nx=" + std::to_string(im->nx) + " ny=" + std::to_string(im->ny));
    require(im->nTE >= 1 && im->nTE <= ORVEX_MAX_ECHOES,
            "nTE must be between 1 and 32, got " + std::to_string(im->nTE));
    require(int64_t{im->nx} * im->ny * im->nTE <= INT32_MAX, "nx*ny*nTE exceeds 2^31-1 samples");
    require(im->images_r != nullptr && im->images_i != nullptr, "null image pointer");
    // Zero fat peaks is accepted, unlike zero echoes or an empty grid.
    require(algo->n_fat_peaks >= 0 && algo->n_fat_peaks <= ORVEX_MAX_FAT_PEAKS,
            "n_fat_peaks must be between 0 and 32, got " + std::to_string(algo->n_fat_peaks));
    require(algo->fm_grid_n >= 1 && algo->r2_grid_n >= 1,
            "grid sizes must be at least 1, got fm_grid_n=" + std::to_string(algo->fm_grid_n) +
                " r2_grid_n=" + std::to_string(algo->r2_grid_n));
}

namespace {

bool has_null_plane(const lutOutParams_str *out) {
    // The test of `out` itself comes first, so the short-circuit keeps the member reads from
    // dereferencing null.
    return out == nullptr || !out->r2starmap || !out->fm || !out->mask || !out->wat_r || !out->fat_r ||
           !out->wat_i || !out->fat_i;
}

// Field map and R2* at every pixel inside the full-resolution mask (0 outside); amplitudes start at 0.
void upsample_maps(WholeImageResults &planes, const Eigen::VectorXd &low_fm, const Eigen::VectorXd &low_r2,
                   const DownsampledLevels &levels, int nx, int ny, ThreadPool &pool) {
    const Level &planned = levels.planned;
    constexpr int64_t kRowsPerRange = 8;
    // Ranges are whole rows, and each one writes only its own rows of the mask and the two maps,
    // so no two ranges touch the same pixel.
    pool.parallel_for(ny, kRowsPerRange, [&](int64_t first, int64_t last, int) {
        // The range's mask rows are copied before the loop below, which reads them back from
        // `planes.mask`.
        std::copy(levels.full_mask.begin() + first * nx, levels.full_mask.begin() + last * nx,
                  planes.mask.begin() + first * nx);
        for (int64_t y = first; y < last; ++y) {
            for (int64_t x = 0; x < nx; ++x) {
                const int64_t p = x + int64_t{nx} * y;
                // Written as a negated comparison so that a NaN mask value is skipped too.
                if (!(planes.mask[p] > 0.1)) continue;
                planes.fm[p] = upsample_bilinear(low_fm, planned.nx, planned.ny, levels.planned_factor, x, y);
                planes.r2starmap[p] = upsample_bilinear(low_r2, planned.nx, planned.ny, levels.planned_factor, x, y);
            }
        }
    });
}

}  // namespace

LutReport reconstruct(const imDataParams_str &im, const algoParams_str &algo, const lutOutParams_str *out,
                      const Progress &progress, ThreadPool &pool) {
    LutReport report;
    progress(Step::started);
    const EchoImages images(im);
    const int nx = im.nx, ny = im.ny;

    DownsampledLevels levels;
    build_levels(levels, images, algo, progress, &pool);
    // A reference into `levels`, which therefore has to stay alive and unchanged until the
    // smoothing radius has been taken from it.
    const Level &planned = levels.planned;
    report.voxels_solved = levels.full_mask_count;
    // Each comparison adds 0 or 1, so a NaN or infinite first-echo magnitude counts once; later
    // echoes are not looked at.
    for (int64_t p = 0; p < images.plane_size(); ++p) report.voxels_refused += !std::isfinite(images.magnitude(p, 0));

    progress(Step::tables);
    // Built once and used twice, by the candidate search and by the final amplitudes, so both work
    // from the same tables.
    const BasisTables tables = build_basis_tables(im, algo);

    progress(Step::candidates);
    Eigen::VectorXd fm, r2;
    fast_ideal_initial_guess_cpp(fm, r2, planned, levels.fast(), nx, algo, tables, progress, &pool,
                                 &report.coupling);

    progress(Step::unpacking);
    // The solved maps hold one value per kept voxel in raster order; the bilinear step addresses
    // the planned grid by position, so they are spread back over it first.
    const Eigen::VectorXd low_fm = unpack_to_grid(fm, planned.mask, planned.count);
    const Eigen::VectorXd low_r2 = unpack_to_grid(r2, planned.mask, planned.count);

    progress(Step::upsampling);
    // On this early return `written` stays false and `Step::finished` is not reported, but the
    // voxel counts are already filled in.
    if (has_null_plane(out)) {
        progress(Step::outputs_missing);
        return report;
    }
    WholeImageResults planes(allocation_size(int64_t{nx} * ny));
    upsample_maps(planes, low_fm, low_r2, levels, nx, ny, pool);

    progress(Step::smoothing);
    // The radius grows with the block size so that the smoothing hides the block structure of the search.
    // A block wider than the image is the whole image: beyond that the window would only add repeated edge
    // values, at a cost per pixel proportional to the radius (minutes for a factor near 2^31).
    const int block = std::min(levels.planned_factor, std::max(nx, ny));
    // A factor of 3 gives radius 1, and 8 gives 4; a factor of 1000 on a 256 x 200 image is first
    // cut to 256 and gives 128.
    const int radius = block > 3 ? block >> 1 : 1;
    // Eigen matrices are column-major by default, so nx rows by ny columns puts element (x, y) at
    // x + nx * y, the index used by `upsample_maps`. The maps are views: smoothing through them
    // changes `planes` itself.
    Eigen::Map<Eigen::MatrixXd> fm_plane(planes.fm.data(), nx, ny), r2_plane(planes.r2starmap.data(), nx, ny);
    const Eigen::Map<const Eigen::MatrixXd> mask_plane(planes.mask.data(), nx, ny);
    smooth_with_mask_inplace(PlaneRefs{fm_plane, r2_plane}, mask_plane, radius, kSmoothingPasses, &pool);
    progress(Step::smoothing_done);

    progress(Step::amplitudes);
    Eigen::Map<Eigen::MatrixXd> water_re(planes.wat_r.data(), nx, ny), water_im(planes.wat_i.data(), nx, ny),
        fat_re(planes.fat_r.data(), nx, ny), fat_im(planes.fat_i.data(), nx, ny);
    // Runs after the smoothing because it takes the smoothed field map and R2* as inputs; its four
    // outputs are views of the private planes.
    stage5_final_amplitudes_cpp(water_re, water_im, fat_re, fat_im, fm_plane, r2_plane, mask_plane, images,
                                tables.te, tables.fat_lut, &pool);
    progress(Step::amplitudes_done);
    // Dereferencing `out` relies on the null check before the upsampling. An exception from any
    // earlier stage leaves the caller's planes as they were.
    planes.copy_to(*out, &pool);
    report.written = true;
    progress(Step::finished);
    return report;
}

}  // namespace orvex::lut
