// reconstruction.cpp - the regularised whole-image water-fat reconstruction (reconstruction.hpp).
//
// Pipeline (each stage in its own source):
//   1. mask and signals: a pixel is reconstructed when all its samples and their energy are finite and its
//      first-echo magnitude exceeds mask_threshold times the largest; its samples are read (conjugated when
//      precession_clockwise <= 0) from the caller's images wherever a stage needs them;
//   2. candidates (field_candidates): local minima of the variable-projection residual over one aliasing
//      period, R2* minimised on its grid at every field value;
//   3. labelling (label_optimizer): one candidate per pixel by TRW-S on the residual excess plus the periodic,
//      energy-weighted neighbour penalty (links within the slice and, for a volume, between slices, weighted
//      by the voxel spacing: voxel_grid.hpp); the chosen field is then made continuous across periods;
//   4. regions (field_regions): regions cut off by dark bands follow the smooth large-scale field of the
//      rest where their own data barely prefer their labelling; the map is shifted by whole periods so that
//      its median lies in (-P/2, P/2];
//   5. final fit (voxel_amplitudes, r2star_neighbourhood): dark voxels' field drawn towards their
//      neighbourhood's, R2* at that field (dark voxels' drawn likewise), then the water and fat amplitudes.
// References: Hernando et al., MRM 2010;63:79 (field-map candidates chosen by a global labelling);
// Kolmogorov, IEEE TPAMI 2006;28:1568 (TRW-S).
//
// Promises: the caller's records and images are only read; all results are computed in private storage and
// written to the caller's seven planes at the end, so a refused or failed call writes nothing; nothing is
// printed except the failure line of the C boundary. Threads: the candidate search, the final fit and the
// regions step run over the voxels, the labelling's sweeps over bands of image columns, and the
// unwrapping beside the final fit's typical energy, on a pool of `threads` threads owned by the call
// (core/thread_pool.hpp); each voxel's numbers do not depend on which thread computes them and every sum
// runs in one fixed order, so the results are bit-identical for every count.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/echo_model.hpp"
#include "core/thread_pool.hpp"
#include "regularized/field_candidates.hpp"
#include "regularized/field_regions.hpp"
#include "regularized/label_optimizer.hpp"
#include "orvex.h"
#include "regularized/r2star_neighbourhood.hpp"
#include "regularized/reconstruction.hpp"
#include "regularized/voxel_amplitudes.hpp"
#include "regularized/voxel_grid.hpp"

namespace orvex::regularized {
namespace {

constexpr int kMaxCandidates = 8;
static_assert(kMaxCandidates <= kMaxLabels, "the labelling must take every candidate of a voxel");
constexpr int kMaxFmSamples = 65536;
constexpr int kMinEchoes = 3;   // water, fat, field map and R2* need at least six real data
constexpr int64_t kMaxNodes = 2147483647;  // node indices of the labelling are 32-bit
// Weight of a voxel's link to the large-scale field model, in units of the pair weight: one neighbour link.
constexpr double kModelLinks = 1.0;

// Voxels per range handed to a thread: about a millisecond of candidate search with 6 echoes.
constexpr int64_t kVoxelsPerRange = 256;
// Pixels per range of the mask's first pass: a few microseconds of reading and one magnitude each.
constexpr int64_t kPixelsPerRange = 4096;
constexpr int64_t kR2Batch = 8;  // voxels whose R2* grid scans share the kernel's lanes

void require(bool condition, const std::string &what) {
    if (!condition) throw InvalidRecord(what);
}

}  // namespace

void validate_regularized(const imDataParams_str *im, const algoParams_str *algo, const regularizedParams_str &set,
                          const lutOutParams_str *out) {
    require(im && algo && out, "null record pointer");
    require(im->images_r && im->images_i, "null image pointer");
    require(out->r2starmap && out->fm && out->mask && out->wat_r && out->fat_r && out->wat_i && out->fat_i,
            "null output pointer");
    require(im->nx > 0 && im->ny > 0, "the image must have nx > 0 and ny > 0");
    require(im->nTE >= kMinEchoes && im->nTE <= ORVEX_MAX_ECHOES, "nTE must be between 3 and 32");
    std::vector<double> te(im->te, im->te + im->nTE);
    require(std::all_of(te.begin(), te.end(), [](double t) { return std::isfinite(t); }), "non-finite echo time");
    std::sort(te.begin(), te.end());
    require(std::adjacent_find(te.begin(), te.end()) == te.end(), "echo times must be distinct");
    require(std::isfinite(im->field_strength), "non-finite field_strength");
    require(algo->r2_grid_n >= 1 && std::isfinite(algo->r2_grid_min) && std::isfinite(algo->r2_grid_max) &&
                algo->r2_grid_min <= algo->r2_grid_max,
            "the R2* grid needs r2_grid_n >= 1 and finite r2_grid_min <= r2_grid_max");
    require(std::isfinite(algo->mask_threshold), "non-finite mask_threshold");
    require(std::isfinite(set.smoothness_weight) && set.smoothness_weight >= 0.0,
            "smoothness_weight must be finite and >= 0");
    require(set.fm_samples >= 0 && set.fm_samples <= kMaxFmSamples, "fm_samples must be between 0 and 65536");
    require(set.max_candidates >= 1 && set.max_candidates <= kMaxCandidates, "max_candidates must be between 1 and 8");
    require(set.max_sweeps >= 1, "max_sweeps must be >= 1");
    require(set.threads <= ThreadPool::kMaxThreads, "threads must be at most 256");
}

VoxelGrid validate_volume(const imDataParams_str &im, const volumeParams_str *volume) {
    require(volume != nullptr, "null volume pointer");
    require(volume->nz >= 1, "the volume must have nz >= 1");
    for (double d : volume->voxel_size_mm)
        require(std::isfinite(d) && d > 0.0, "voxel_size_mm must be finite and > 0");
    VoxelGrid grid{im.nx, im.ny, volume->nz, {volume->voxel_size_mm[0], volume->voxel_size_mm[1],
                                              volume->voxel_size_mm[2]}};
    require(grid.size() <= kMaxNodes / std::max(im.nTE, 1), "nx*ny*nz*nTE must not exceed 2^31 - 1");
    return grid;
}

namespace {

// The reconstructed voxels and how their samples are read. The stages that need a voxel's samples (the
// candidate search, the final fit) read them from the caller's images when they need them: a copy of all
// kept samples would be the largest array of the call, held through the labelling at the call's peak of
// memory.
struct MaskedSignals {
    const imDataParams_str *im = nullptr;
    int64_t plane = 0;   // voxels per echo image
    double sign = 1.0;   // of the imaginary parts: -1 conjugates the data (precession_clockwise <= 0)
    std::vector<int64_t> pixel;  // raster index p = x + nx * y (+ nx * ny * z) of every masked voxel, increasing
    std::vector<double> energy;  // sum_k |s_k|^2
    double energy_scale = 1.0;   // a robust scale of the energies (their median), keeps the numbers near 1
    int64_t refused = 0;         // voxels left out because a sample (or their energy) is not finite

    // Echo k of the voxel at raster index p.
    std::complex<double> sample_at(int64_t p, int k) const {
        return {im->images_r[p + k * plane], sign * im->images_i[p + k * plane]};
    }
    double energy_at(int64_t p) const {
        double sum = 0.0;
        for (int k = 0; k < im->nTE; ++k) sum += std::norm(sample_at(p, k));
        return sum;
    }
    // The nTE samples of masked voxel i.
    void read(int64_t i, std::complex<double> *samples) const {
        for (int k = 0; k < im->nTE; ++k) samples[k] = sample_at(pixel[std::size_t(i)], k);
    }
};

// The median of the signal energies (1 when it is not positive).
double energy_scale(std::vector<double> energy) {
    if (energy.empty()) return 1.0;
    auto mid = energy.begin() + energy.size() / 2;
    std::nth_element(energy.begin(), mid, energy.end());
    return *mid > 0.0 ? *mid : 1.0;
}

MaskedSignals read_masked_signals(const imDataParams_str &im, const VoxelGrid &grid, double mask_threshold,
                                  ThreadPool &pool) {
    MaskedSignals m;
    m.im = &im;
    m.plane = grid.size();
    m.sign = conjugates_data(im.precession_clockwise) ? -1.0 : 1.0;
    auto finite_pixel = [&](int64_t p) {
        for (int k = 0; k < im.nTE; ++k)
            if (!std::isfinite(m.sample_at(p, k).real()) || !std::isfinite(m.sample_at(p, k).imag())) return false;
        return true;
    };
    // First pass, over the pool: the largest first-echo magnitude of each thread's finite pixels, whose
    // largest is the same in any order, and every pixel's magnitude where it may be kept (NaN where a
    // sample or the energy is not finite; a finite pixel's energy overflows only with samples near the
    // largest double).
    std::vector<double> first_echo(allocation_size(m.plane));
    std::vector<double> largest_of(std::size_t(pool.size()), 0.0);
    pool.parallel_for(m.plane, kPixelsPerRange, [&](int64_t first, int64_t last, int worker) {
        double largest = largest_of[std::size_t(worker)];  // a local: the threads' entries share a cache line
        for (int64_t p = first; p < last; ++p) {
            first_echo[p] = std::numeric_limits<double>::quiet_NaN();
            if (!finite_pixel(p)) continue;
            const double magnitude = std::abs(m.sample_at(p, 0));
            if (magnitude > largest) largest = magnitude;
            if (std::isfinite(m.energy_at(p))) first_echo[p] = magnitude;
        }
        largest_of[std::size_t(worker)] = largest;
    });
    const double largest = *std::max_element(largest_of.begin(), largest_of.end());
    // The kept pixels' places in raster order (-1: not kept; fewer than 2^31 voxels, validate_volume); then
    // their raster indices and energies are stored over the pool.
    std::vector<int32_t> slot(allocation_size(m.plane));
    int32_t kept = 0;
    for (int64_t p = 0; p < m.plane; ++p) {  // comparisons are false for NaN
        slot[p] = first_echo[p] > largest * mask_threshold ? kept++ : -1;
        m.refused += std::isnan(first_echo[p]);
    }
    m.pixel.resize(allocation_size(kept));
    m.energy.resize(allocation_size(kept));
    pool.parallel_for(m.plane, kPixelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t p = first; p < last; ++p) {
            if (slot[p] < 0) continue;
            m.pixel[slot[p]] = p;
            m.energy[slot[p]] = m.energy_at(p);
        }
    });
    m.energy_scale = energy_scale(m.energy);
    return m;
}

// The labels of every voxel: its candidates' field values and their residual excess over its best one,
// divided by `scale`. Voxels are independent and shared out over the pool, one scratch per thread.
void find_all_candidates(LabelProblem &problem, const FieldSearch &search, const MaskedSignals &m, double scale,
                         ThreadPool &pool) {
    const int K = problem.max_labels;
    std::vector<CandidateScratch> scratch(std::size_t(pool.size()));
    pool.parallel_for(static_cast<int64_t>(m.pixel.size()), kVoxelsPerRange, [&](int64_t first, int64_t last,
                                                                                 int worker) {
        Candidate found[kMaxCandidates];
        std::complex<double> signal[kMaxEchoes];
        for (int64_t i = first; i < last; ++i) {
            m.read(i, signal);
            int count = find_candidates(search, signal, K, scratch[std::size_t(worker)], found);
            if (count == 0) {  // cannot happen for finite energies; a neutral node keeps the labelling defined
                found[0] = {0.0, 0.0};
                count = 1;
            }
            problem.n_labels[i] = count;
            for (int c = 0; c < count; ++c) {
                problem.label_fieldmap_hz[i * K + c] = found[c].fieldmap_hz;
                problem.unary[i * K + c] = (found[c].residual - found[0].residual) / scale;
            }
        }
    });
}

LabelProblem build_problem(const FieldSearch &search, const MaskedSignals &m, const VoxelGrid &grid,
                           const regularizedParams_str &set, ThreadPool &pool) {
    const std::size_t n = m.pixel.size();
    // With non-uniform echo spacing the range spans several intervals of 1/dt_min, each holding a near-alias
    // of every minimum: the candidates are counted per interval, or the true one may not be among them.
    const int K = std::min(kMaxCandidates, set.max_candidates * search.period.multiple);
    LabelProblem problem;
    problem.max_labels = K;
    problem.period_hz = search.period.period_hz;
    problem.n_labels.resize(n);
    problem.unary.assign(n * K, 0.0);
    problem.label_fieldmap_hz.assign(n * K, 0.0);
    const double scale = m.energy_scale;
    find_all_candidates(problem, search, m, scale, pool);
    // Edges to the next voxel along x, y and z between masked voxels; the masked voxels are in raster
    // order, so the neighbour along each axis is found by a cursor that only moves forward as p does. A
    // new image line (row along x) starts wherever the row index p / nx changes; a voxel's column is its x,
    // a line's row its y, so that the sweeps take a row of all slices together.
    std::size_t next[3] = {0, 0, 0};
    problem.column.resize(n);
    int linked_axes = 0;  // a voxel has at most one edge to a later voxel along each axis the grid extends in
    for (int axis = 0; axis < 3; ++axis) linked_axes += grid.extent(axis) > 1;
    problem.edges.reserve(n * std::size_t(linked_axes));
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t p = m.pixel[i];
        if (i == 0 || p / grid.nx != m.pixel[i - 1] / grid.nx) {
            problem.line_start.push_back(static_cast<int32_t>(i));
            problem.line_row.push_back(static_cast<int32_t>(grid.coordinate(p, 1)));
        }
        problem.column[i] = static_cast<int32_t>(grid.coordinate(p, 0));
        for (int axis = 0; axis < 3; ++axis) {
            if (grid.coordinate(p, axis) == grid.extent(axis) - 1) continue;
            std::size_t &j = next[axis];
            while (j < n && m.pixel[j] < p + grid.stride(axis)) ++j;
            if (j == n || m.pixel[j] != p + grid.stride(axis)) continue;
            const double w =
                set.smoothness_weight * grid.link_weight(axis) * std::min(m.energy[i], m.energy[j]) / scale;
            problem.edges.push_back({static_cast<int32_t>(i), static_cast<int32_t>(j), w});
        }
    }
    problem.prepare_pair_terms(&pool);
    return problem;
}

// The field value of every masked voxel's chosen candidate, made continuous where the residual is periodic.
std::vector<double> chosen_field(const FieldSearch &search, const LabelProblem &problem,
                                 const std::vector<int32_t> &labels, const MaskedSignals &masked) {
    if (search.period.periodic) return unwrap_chosen_field(problem, labels, masked.energy);
    std::vector<double> field(labels.size());
    for (std::size_t i = 0; i < field.size(); ++i) field[i] = problem.label_fieldmap_hz[i * problem.max_labels + labels[i]];
    return field;
}

// Regions of the labelling checked against the large-scale field (field_regions.hpp); returns `field` (the
// chosen field of `labels`), or the chosen field of the labels changed by that check.
std::vector<double> follow_large_scale(const FieldSearch &search, const LabelProblem &problem,
                                       const MaskedSignals &masked, const VoxelGrid &grid,
                                       const regularizedParams_str &set, std::vector<double> field,
                                       std::vector<int32_t> &labels, ThreadPool &pool, int &regions_flipped) {
    const int64_t n = static_cast<int64_t>(masked.pixel.size());
    std::vector<double> relative(masked.energy.size());
    std::vector<std::array<double, 3>> position(masked.pixel.size());
    pool.parallel_for(n, kPixelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) {
            relative[i] = masked.energy[i] / masked.energy_scale;
            for (int axis = 0; axis < 3; ++axis)
                position[i][axis] = grid.spacing_mm[axis] * static_cast<double>(grid.coordinate(masked.pixel[i], axis));
        }
    });
    regions_flipped = follow_large_scale_field(problem, relative, position, field,
                                               kModelLinks * set.smoothness_weight, labels, &pool);
    if (regions_flipped > 0) field = chosen_field(search, problem, labels, masked);
    return field;
}

// The final fit's maps of the masked voxels, in their order.
struct VoxelMaps {
    std::vector<double> fm, r2, water_r, water_i, fat_r, fat_i;
};

// Dark voxels' field and R2* drawn towards their neighbourhood's (R2* estimated at the drawn field), then
// the amplitudes. The per-voxel R2* searches, amplitude solves and the borrowing between neighbours are
// shared out over the pool, one after the other.
VoxelMaps final_fit(const FieldSearch &search, const MaskedSignals &masked, const Neighbourhood &neighbourhood,
                    const std::vector<double> &chosen_field, ThreadPool &pool) {
    const int64_t n = static_cast<int64_t>(masked.pixel.size());
    const int n_echoes = search.n_echoes;
    VoxelMaps maps;
    maps.fm = neighbourhood.borrow(chosen_field, kFieldNeighbourhoodStrength, &pool);
    std::vector<double> own(static_cast<std::size_t>(n));
    pool.parallel_for(n, kVoxelsPerRange, [&](int64_t first, int64_t last, int) {
        std::complex<double> signals[kR2Batch * kMaxEchoes];
        for (int64_t i = first; i < last; i += kR2Batch) {
            const int count = static_cast<int>(std::min(kR2Batch, last - i));
            for (int v = 0; v < count; ++v) masked.read(i + v, signals + v * n_echoes);
            best_r2_at_fields(search, signals, &maps.fm[i], count, &own[i]);
        }
    });
    maps.r2 = neighbourhood.borrow(own, kR2NeighbourhoodStrength, &pool);
    for (auto *amplitude : {&maps.water_r, &maps.water_i, &maps.fat_r, &maps.fat_i}) amplitude->resize(n);
    pool.parallel_for(n, kVoxelsPerRange, [&](int64_t first, int64_t last, int) {
        std::complex<double> signal[kMaxEchoes];
        for (int64_t i = first; i < last; ++i) {
            std::complex<double> water, fat;
            masked.read(i, signal);
            solve_amplitudes(search, signal, maps.fm[i], maps.r2[i], water, fat);
            maps.water_r[i] = water.real();
            maps.water_i[i] = water.imag();
            maps.fat_r[i] = fat.real();
            maps.fat_i[i] = fat.imag();
        }
    });
    return maps;
}

// The caller's seven planes: the maps at the masked voxels (mask 1) and zero elsewhere, over the pool in
// ranges of raster indices. Called once every value is known and cannot fail, so a failed call writes
// nothing; the maps are kept per masked voxel until then, not as private planes of the whole grid.
void write_planes(const MaskedSignals &masked, const VoxelMaps &maps, const lutOutParams_str &out, ThreadPool &pool) {
    const std::pair<const std::vector<double> *, double *> maps_to_planes[] = {
        {&maps.r2, out.r2starmap}, {&maps.fm, out.fm},       {&maps.water_r, out.wat_r},
        {&maps.fat_r, out.fat_r},  {&maps.water_i, out.wat_i}, {&maps.fat_i, out.fat_i}};
    const std::vector<int64_t> &pixel = masked.pixel;
    pool.parallel_for(masked.plane, kPixelsPerRange, [&](int64_t first, int64_t last, int) {
        for (double *plane : {out.r2starmap, out.fm, out.mask, out.wat_r, out.fat_r, out.wat_i, out.fat_i})
            std::fill(plane + first, plane + last, 0.0);
        for (auto i = std::size_t(std::lower_bound(pixel.begin(), pixel.end(), first) - pixel.begin());
             i < pixel.size() && pixel[i] < last; ++i) {
            out.mask[pixel[i]] = 1.0;
            for (const auto &[from, to] : maps_to_planes) to[pixel[i]] = (*from)[i];
        }
    });
}

// The field map of every masked voxel from its candidates: the labelling, made continuous, checked against
// the large-scale field and centred. The labelling problem (with the candidates, a third of the call's
// memory) is released on return, before the final fit; `neighbourhood` is built beside the unwrapping.
std::vector<double> labelled_field(const FieldSearch &search, const MaskedSignals &masked, const VoxelGrid &grid,
                                   const regularizedParams_str &set, std::optional<Neighbourhood> &neighbourhood,
                                   ThreadPool &pool, RegularizedReport &report) {
    const LabelProblem problem = build_problem(search, masked, grid, set, pool);
    std::vector<int32_t> labels = solve_labelling(problem, set.max_sweeps, SettledLabelling{}, &report.labelling, &pool);
    if (problem.n_nodes() == 0) report.labelling.stop = SolveStop::not_run;
    // The unwrapping of the chosen field and the final fit's typical tissue energy (a sort of the energies)
    // are independent and each runs on one thread: side by side.
    std::vector<double> field;
    run_side_by_side(pool, [&] { field = chosen_field(search, problem, labels, masked); },
                     [&] { neighbourhood.emplace(grid, masked.pixel, masked.energy); });
    field = follow_large_scale(search, problem, masked, grid, set, std::move(field), labels, pool,
                               report.regions_flipped);
    // Shifting the whole map by P changes no magnitude only where the residual is exactly periodic; with
    // echo times that have no common step the data fix the absolute value.
    if (search.period.periodic) centre_on_whole_periods(field, masked.energy, search.period.period_hz);
    return field;
}

}  // namespace

RegularizedReport reconstruct(const imDataParams_str &im, const algoParams_str &algo,
                              const regularizedParams_str &set, const VoxelGrid &grid, const lutOutParams_str &out) {
    RegularizedReport report;
    ThreadPool pool(pool_size(set.threads));
    EchoModel model;
    initialize_echo_model(im, algo, kTwoPi, model);
    std::vector<std::complex<double>> fat_basis(model.nTE);
    for (int k = 0; k < model.nTE; ++k) fat_basis[k] = {model.fat_basis_r[k], model.fat_basis_i[k]};
    const FieldSearch search =
        make_field_search(model.te, fat_basis, algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n, set.fm_samples);

    const MaskedSignals masked = read_masked_signals(im, grid, algo.mask_threshold, pool);
    std::optional<Neighbourhood> neighbourhood;
    const std::vector<double> field = labelled_field(search, masked, grid, set, neighbourhood, pool, report);
    write_planes(masked, final_fit(search, masked, *neighbourhood, field, pool), out, pool);
    report.voxels_solved = static_cast<int64_t>(masked.pixel.size());
    report.voxels_refused = masked.refused;
    return report;
}

}  // namespace orvex::regularized
