// reconstruction.cpp - the regularised whole-image water-fat reconstruction (reconstruction.hpp).
//
// Pipeline (each stage in its own source):
//   1. mask and signals: a pixel is reconstructed when all its samples and their energy are finite and its
//      first-echo magnitude exceeds mask_threshold times the largest; its samples are read (conjugated when
//      precession_clockwise <= 0) from the caller's images wherever a stage needs them;
//   2. candidates (field_candidates): local minima of the variable-projection residual over one aliasing
//      period, R2* minimised on its grid at every field value; with two echoes, where that residual is zero
//      everywhere, the two solutions of the magnitude equations with R2* held at one value
//      (two_point_candidates);
//   3. labelling (label_optimizer): one candidate per pixel by TRW-S on the residual excess plus the periodic,
//      energy-weighted neighbour penalty (links within the slice and, for a volume, between slices, weighted
//      by the voxel spacing: voxel_grid.hpp, and by the agreement of the two voxels' best fields); with two
//      echoes each voxel is also linked to the field map of the image labelled first at half the in-plane
//      resolution (two_echo_guide); regions that a band or a jump of the labelled field parts from the
//      largest of their slice are then labelled again on their own evidence, their boundary telling only a
//      continuous field from a broken one (region_evidence); the chosen field is made continuous across
//      periods;
//   4. regions (field_regions): regions cut off by dark bands follow the smooth large-scale field of the
//      rest where their own data barely prefer their labelling; the map is shifted by whole periods so that
//      its median lies in (-P/2, P/2];
//   5. final fit (voxel_amplitudes, r2star_neighbourhood): dark voxels' field drawn towards their
//      neighbourhood's (with two echoes every voxel's, harder), R2* at that field (dark voxels' drawn
//      likewise; with two echoes the value held), then the water and fat amplitudes, complex, or real on
//      one common phase (regularizedFitParams_str).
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

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/echo_model.hpp"
#include "core/thread_pool.hpp"
#include "regularized/field_candidates.hpp"
#include "regularized/field_regions.hpp"
#include "regularized/label_optimizer.hpp"
#include "orvex.h"
#include "regularized/r2star_neighbourhood.hpp"
#include "regularized/reconstruction.hpp"
#include "regularized/region_evidence.hpp"
#include "regularized/voxel_amplitudes.hpp"
#include "regularized/voxel_grid.hpp"

namespace orvex::regularized {
namespace {

constexpr int kMaxCandidates = 8;
static_assert(kMaxCandidates <= kMaxLabels, "the labelling must take every candidate of a voxel");
constexpr int kMaxFmSamples = 65536;
// Two echoes determine water, fat and the field map when the species share one phase and R2* is held at one
// value (two_point_candidates.hpp); more echoes the full model with R2*.
constexpr int kMinEchoes = 2;
constexpr int64_t kMaxNodes = 2147483647;  // node indices of the labelling are 32-bit
// Weight of a voxel's link to the large-scale field model, in units of the pair weight: one neighbour link.
constexpr double kModelLinks = 1.0;
// Two echoes: weight of a voxel's link to the field map of the coarser level (two_echo_guide), in units of
// the pair weight (case 17's first two echoes score 9120 without the guide and 9123 / 9125 / 9125 / 9126 /
// 9127 at 0.5 / 0.7 / 1 / 2 / 3, the synthetic slice at 2.87 / 6.07 ms and SNR 10 swaps 74 % of its tissue
// without it and 16 / 13 / 12 / 12 / 12 % with it); and the least extent of the coarse level along each
// in-plane axis for it to be built.
constexpr double kGuideLinks = 1.5;
constexpr int64_t kMinCoarseExtent = 16;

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
    require(im->nTE >= kMinEchoes && im->nTE <= ORVEX_MAX_ECHOES, "nTE must be between 2 and 32");
    std::vector<double> te(im->te, im->te + im->nTE);
    require(std::all_of(te.begin(), te.end(), [](double t) { return std::isfinite(t); }), "non-finite echo time");
    std::sort(te.begin(), te.end());
    require(std::adjacent_find(te.begin(), te.end()) == te.end(), "echo times must be distinct");
    // Two echoes read the field map from their phase difference over the spacing: its inverse, the aliasing
    // period, must be a number.
    require(im->nTE > 2 || std::isfinite(1.0 / (te[1] - te[0])), "two echo times too close to tell a field map");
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

void validate_fit(const regularizedFitParams_str &fit) {
    require(fit.amplitudes == ORVEX_AMPLITUDES_COMMON_PHASE || fit.amplitudes == ORVEX_AMPLITUDES_FREE_PHASE,
            "amplitudes must be ORVEX_AMPLITUDES_COMMON_PHASE (0) or ORVEX_AMPLITUDES_FREE_PHASE (1)");
}

VoxelGrid validate_volume(const imDataParams_str &im, const volumeParams_str *volume) {
    require(volume != nullptr, "null volume pointer");
    require(volume->nz >= 1, "the volume must have nz >= 1");
    for (double d : volume->voxel_size_mm)
        require(std::isfinite(d) && d > 0.0, "voxel_size_mm must be finite and > 0");
    VoxelGrid grid{im.nx, im.ny, volume->nz, {volume->voxel_size_mm[0], volume->voxel_size_mm[1],
                                              volume->voxel_size_mm[2]},
                   volume->slice_spacing_unknown != 0};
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

// How far the data of two voxels in neighbouring slices say that the field continues between them: the
// square of the agreement (1 + cos(2 pi (f_u - f_v) / P)) / 2 of their own best candidates, 1 for the same
// field, 0 for half a period apart. Within a slice the prior holds by the smoothness of B0 at the voxel
// scale; between slices several mm apart it need not, and a link that assumes it would carry one slice's
// labelling into the next where the field steps. Squared, because best fields 0.3 P apart (a water voxel's
// swap lies 0.3 P from its truth) are as much a real step as a swap: such a link keeps 0.12 of its weight
// instead of 0.35, while fields 0.05 P apart (16 Hz at P = 325 Hz) keep 0.95.
double continuity_between_slices(const LabelProblem &problem, std::size_t u, std::size_t v) {
    const std::size_t K = std::size_t(problem.max_labels);
    const double step = problem.label_fieldmap_hz[u * K] - problem.label_fieldmap_hz[v * K];
    const double agreement = 0.5 * (1.0 + std::cos(kTwoPi * (step / problem.period_hz)));
    return agreement * agreement;
}

// Each candidate's link to the guide field g_v of its voxel (the coarser level's field map; NaN or an empty
// guide: no link), weight * E_v (1 - cos(2 pi (f_v(c) - g_v) / P)) added to its unary term, the form of
// the link to the large-scale field model (field_regions.hpp).
void add_guide_links(LabelProblem &problem, const std::vector<double> &guide, const MaskedSignals &m,
                     double weight, ThreadPool &pool) {
    if (guide.empty() || weight == 0.0) return;
    const int K = problem.max_labels;
    const double radians_per_hz = kTwoPi / problem.period_hz;
    pool.parallel_for(problem.n_nodes(), kPixelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) {
            if (std::isnan(guide[i])) continue;
            const double w = weight * m.energy[i] / m.energy_scale;
            for (int c = 0; c < problem.n_labels[i]; ++c)
                problem.unary[i * K + c] +=
                    w * (1.0 - std::cos(radians_per_hz * (problem.label_fieldmap_hz[i * K + c] - guide[i])));
        }
    });
}

LabelProblem build_problem(const FieldSearch &search, const MaskedSignals &m, const VoxelGrid &grid,
                           const regularizedParams_str &set, const std::vector<double> &guide, ThreadPool &pool) {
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
    add_guide_links(problem, guide, m, kGuideLinks * set.smoothness_weight, pool);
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
            double w = set.smoothness_weight * grid.link_weight(axis) * std::min(m.energy[i], m.energy[j]) / scale;
            if (axis == 2) w *= continuity_between_slices(problem, i, j);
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

// Regions re-labelled on their own evidence (region_evidence.hpp); returns how many changed.
int relabel_on_own_evidence(const LabelProblem &problem, const MaskedSignals &masked, const VoxelGrid &grid,
                             const regularizedParams_str &set, std::vector<int32_t> &labels, ThreadPool &pool) {
    const int64_t n = static_cast<int64_t>(masked.pixel.size());
    std::vector<double> relative(masked.energy.size());
    std::vector<int32_t> slice(masked.pixel.size());
    pool.parallel_for(n, kPixelsPerRange, [&](int64_t first, int64_t last, int) {
        for (int64_t i = first; i < last; ++i) {
            relative[i] = masked.energy[i] / masked.energy_scale;
            slice[i] = static_cast<int32_t>(grid.coordinate(masked.pixel[i], 2));
        }
    });
    return relabel_regions_on_own_evidence(problem, relative, slice, set.max_sweeps, SettledLabelling{}, labels);
}

// The final fit's maps of the masked voxels, in their order.
struct VoxelMaps {
    std::vector<double> fm, r2, water_r, water_i, fat_r, fat_i;
};

// Dark voxels' field and R2* drawn towards their neighbourhood's (R2* estimated at the drawn field), then
// the amplitudes. The per-voxel R2* searches, amplitude solves and the borrowing between neighbours are
// shared out over the pool, one after the other.
VoxelMaps final_fit(const FieldSearch &search, const MaskedSignals &masked, const Neighbourhood &neighbourhood,
                    const std::vector<double> &chosen_field, bool common_phase, ThreadPool &pool) {
    const int64_t n = static_cast<int64_t>(masked.pixel.size());
    const int n_echoes = search.n_echoes;
    VoxelMaps maps;
    if (n_echoes == 2) {
        maps.fm = chosen_field;
        for (int pass = 0; pass < kTwoEchoFieldPasses; ++pass)
            maps.fm = neighbourhood.borrow(maps.fm, kTwoEchoFieldNeighbourhoodStrength, &pool);
    } else {
        maps.fm = neighbourhood.borrow(chosen_field, kFieldNeighbourhoodStrength, &pool,
                                       search.period.periodic ? search.period.period_hz : 0.0);
    }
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
            solve_amplitudes(search, signal, maps.fm[i], maps.r2[i], common_phase, water, fat);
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
                                   const regularizedParams_str &set, const std::vector<double> &guide,
                                   std::optional<Neighbourhood> &neighbourhood, ThreadPool &pool,
                                   RegularizedReport &report) {
    const LabelProblem problem = build_problem(search, masked, grid, set, guide, pool);
    std::vector<int32_t> labels = solve_labelling(problem, set.max_sweeps, SettledLabelling{}, &report.labelling, &pool);
    if (problem.n_nodes() == 0) report.labelling.stop = SolveStop::not_run;
    report.regions_flipped = relabel_on_own_evidence(problem, masked, grid, set, labels, pool);
    // The unwrapping of the chosen field and the final fit's typical tissue energy (a sort of the energies)
    // are independent and each runs on one thread: side by side.
    std::vector<double> field;
    run_side_by_side(pool, [&] { field = chosen_field(search, problem, labels, masked); },
                     [&] { neighbourhood.emplace(grid, masked.pixel, masked.energy); });
    int followed = 0;
    field = follow_large_scale(search, problem, masked, grid, set, std::move(field), labels, pool, followed);
    report.regions_flipped += followed;
    // Shifting the whole map by P changes no magnitude only where the residual is exactly periodic; with
    // echo times that have no common step the data fix the absolute value.
    if (search.period.periodic) centre_on_whole_periods(field, masked.energy, search.period.period_hz);
    return field;
}

// Two echoes with an R2* grid of several values: the search at the one value that the whole image is
// separated with. Each voxel's two-echo solutions and their field maps move with the R2* assumed (decay
// between the echoes is otherwise read as fat interfering with water), and at a wrong value they move
// differently in tissues of different fat share, so that the field map, which is smooth across tissues,
// breaks at their boundaries. The species are chosen once, by the labelling at the grid's middle value;
// at every grid value each voxel then takes the solution nearest (modulo the period) to the field map of
// its chosen one, and the value kept is the one whose field map is smoothest (the lowest energy of those
// labels). Comparing labellings solved anew at every value instead let the optimiser's own differences
// decide where the energies barely change with R2* (3 T, 1.2 / 2.4 ms: 3.261 to 3.300 over 0..100 1/s),
// and chose a value where it had swapped a region behind a dark band. The values are tried in the grid's
// order and the first of equal energies is kept. The coarse level's guide (two_echo_guide) steers the
// species chosen at the middle value, not the comparison between values: with it in the energies compared,
// the value moved off the smoothest one (1.744 / 4.82 ms at SNR 30 and 50: 60 instead of 50 1/s, median PDFF
// error 3.6 and 3.2 points instead of 2.8 and 2.2). The grid should stay within the R2* of tissue (the
// package's two-echo default is 0 to 100 1/s): far beyond it the magnitudes fit no fat share, the
// candidates are clipped to pure water and pure fat, whose field maps are smooth again at a large misfit.
FieldSearch smoothest_two_echo_search(const std::vector<double> &te, const std::vector<std::complex<double>> &fat_basis,
                                      const algoParams_str &algo, const regularizedParams_str &set,
                                      const MaskedSignals &masked, const VoxelGrid &grid,
                                      const std::vector<double> &guide, ThreadPool &pool) {
    const FieldSearch grid_values = make_field_search(te, fat_basis, algo.r2_grid_min, algo.r2_grid_max,
                                                      algo.r2_grid_n, set.fm_samples);
    const std::vector<double> &values = grid_values.r2_grid;
    const double middle = values[values.size() / 2];
    const LabelProblem reference = build_problem(make_field_search(te, fat_basis, middle, middle, 1, set.fm_samples),
                                                 masked, grid, set, guide, pool);
    const std::vector<int32_t> chosen = solve_labelling(reference, set.max_sweeps, SettledLabelling{}, nullptr, &pool);
    const int K = reference.max_labels;
    const double period = reference.period_hz;
    double best_energy = std::numeric_limits<double>::infinity(), best_r2 = values.front();
    std::vector<int32_t> nearest(chosen.size());
    for (double r2 : values) {
        const LabelProblem problem = build_problem(make_field_search(te, fat_basis, r2, r2, 1, set.fm_samples),
                                                   masked, grid, set, {}, pool);
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const double target = reference.label_fieldmap_hz[i * K + std::size_t(chosen[i])];
            int32_t best = 0;
            double distance = std::numeric_limits<double>::infinity();
            for (int c = 0; c < problem.n_labels[i]; ++c) {
                const double d = std::fabs(std::remainder(problem.label_fieldmap_hz[i * K + c] - target, period));
                if (d < distance) {
                    distance = d;
                    best = c;
                }
            }
            nearest[i] = best;
        }
        const double energy = problem.energy(nearest, &pool);
        if (energy < best_energy) {
            best_energy = energy;
            best_r2 = r2;
        }
    }
    return make_field_search(te, fat_basis, best_r2, best_r2, 1, set.fm_samples);
}

// The search of a level: with two echoes and an R2* grid of several values at the grid's value whose
// field map is smoothest, otherwise over the grid.
FieldSearch level_search(const EchoModel &model, const std::vector<std::complex<double>> &fat_basis,
                         const algoParams_str &algo, const regularizedParams_str &set, const MaskedSignals &masked,
                         const VoxelGrid &grid, const std::vector<double> &guide, ThreadPool &pool) {
    if (model.nTE == 2 && algo.r2_grid_n > 1)
        return smoothest_two_echo_search(model.te, fat_basis, algo, set, masked, grid, guide, pool);
    return make_field_search(model.te, fat_basis, algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n,
                             set.fm_samples);
}

std::vector<double> two_echo_guide(const imDataParams_str &im, const algoParams_str &algo,
                                   const regularizedParams_str &set, const VoxelGrid &grid,
                                   const MaskedSignals &masked, ThreadPool &pool);

// The field map of every masked voxel of one level (the image as given, or a coarser level of a two-echo
// image) and the search it was labelled with; `neighbourhood` is built for the final fit.
std::vector<double> level_field(const imDataParams_str &im, const EchoModel &model, const algoParams_str &algo,
                                const regularizedParams_str &set, const VoxelGrid &grid, const MaskedSignals &masked,
                                bool guided, FieldSearch &search, std::optional<Neighbourhood> &neighbourhood,
                                ThreadPool &pool, RegularizedReport &report) {
    std::vector<std::complex<double>> fat_basis(model.nTE);
    for (int k = 0; k < model.nTE; ++k) fat_basis[k] = {model.fat_basis_r[k], model.fat_basis_i[k]};
    const std::vector<double> guide = guided && model.nTE == 2 ? two_echo_guide(im, algo, set, grid, masked, pool)
                                                                : std::vector<double>{};
    search = level_search(model, fat_basis, algo, set, masked, grid, guide, pool);
    return labelled_field(search, masked, grid, set, guide, neighbourhood, pool, report);
}

// The coarse field at fine voxel p (raster index of `fine`): bilinear in-plane between the centres of the
// coarse voxels around it (fine x lies at coarse x / 2 - 1/4), over those inside the coarse mask (field_at
// not NaN) with their weights renormalised, each moved by whole periods to within P/2 of the coarse voxel
// that holds p; NaN when that voxel is outside the coarse mask.
double interpolated_guide(const std::vector<double> &field_at, const VoxelGrid &coarse, const VoxelGrid &fine,
                          int64_t p, double period_hz) {
    const int64_t x = fine.coordinate(p, 0), y = fine.coordinate(p, 1), z = fine.coordinate(p, 2);
    auto at = [&](int64_t cx, int64_t cy) { return field_at[cx + coarse.nx * (cy + coarse.ny * z)]; };
    const double own = at(x / 2, y / 2);
    if (std::isnan(own)) return own;
    // the lower coarse neighbour and the weight of the upper one along an axis
    auto lower = [](int64_t fine_coordinate, int64_t extent, int64_t &low, double &upper_weight) {
        const double u = 0.5 * static_cast<double>(fine_coordinate) - 0.25;
        low = std::clamp<int64_t>(static_cast<int64_t>(std::floor(u)), 0, extent - 1);
        upper_weight = low + 1 < extent ? std::clamp(u - static_cast<double>(low), 0.0, 1.0) : 0.0;
    };
    int64_t x0, y0;
    double wx, wy;
    lower(x, coarse.nx, x0, wx);
    lower(y, coarse.ny, y0, wy);
    double sum = 0.0, weight = 0.0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const double w = (dx ? wx : 1.0 - wx) * (dy ? wy : 1.0 - wy);
            if (w == 0.0) continue;
            const double value = at(std::min(x0 + dx, coarse.nx - 1), std::min(y0 + dy, coarse.ny - 1));
            if (std::isnan(value)) continue;
            sum += w * (own + std::remainder(value - own, period_hz));
            weight += w;
        }
    return weight > 0.0 ? sum / weight : own;
}

// Two echoes: the field map of the image at half the in-plane resolution, as a guide for each voxel's
// choice between its two solutions (Eggers et al., MRM 2011;65:96: a low-resolution estimate first). Both
// solutions fit two echoes exactly, so the labelling chooses by the smoothness of the field map alone, and
// each solution's field map carries the noise of the fat share read from the magnitudes: at 2.87 / 6.07 ms
// and SNR 10 that noise (tens of hertz, beside a period of 312 Hz) makes a smooth field of the wrong
// solution over the whole body the cheaper labelling. The mean of 2 x 2 voxels has twice their SNR, and
// there the labelling finds the right solution. Each voxel of the image is then linked (kGuideLinks, the
// form of a neighbour link) to the coarse field interpolated at its place: a soft link, so that the
// voxels' own neighbours still place a field jump or a tissue boundary that the coarse level blurs (the
// final field map stays the image's own: drawn towards the coarse field it scored lower on case 17). Only
// the masked voxels of the image are averaged, and the coarse level is labelled as an image of its own
// (its R2* search included) without a coarser guide: a second coarser level swapped voxels at tissue
// boundaries at SNR 30 (docs/lab-notes.md). Returns one value per masked voxel (NaN: no guide), or an
// empty guide when the coarse level would be smaller than kMinCoarseExtent along an in-plane axis or
// the smoothness weight is 0 (voxel by voxel).
std::vector<double> two_echo_guide(const imDataParams_str &im, const algoParams_str &algo,
                                   const regularizedParams_str &set, const VoxelGrid &grid,
                                   const MaskedSignals &masked, ThreadPool &pool) {
    const VoxelGrid coarse{(grid.nx + 1) / 2, (grid.ny + 1) / 2, grid.nz,
                           {2.0 * grid.spacing_mm[0], 2.0 * grid.spacing_mm[1], grid.spacing_mm[2]}};
    if (coarse.nx < kMinCoarseExtent || coarse.ny < kMinCoarseExtent || set.smoothness_weight == 0.0) return {};
    auto coarse_index = [&](int64_t p) {
        return grid.coordinate(p, 0) / 2 + coarse.nx * (grid.coordinate(p, 1) / 2 + coarse.ny * grid.coordinate(p, 2));
    };
    const int64_t plane = coarse.size();
    std::vector<double> real(allocation_size(2 * plane), 0.0), imag(allocation_size(2 * plane), 0.0);
    std::vector<int> count(allocation_size(plane), 0);
    for (std::size_t i = 0; i < masked.pixel.size(); ++i) {  // the samples as stored: the record says their sense
        const int64_t p = masked.pixel[i], q = coarse_index(p);
        for (int k = 0; k < 2; ++k) {
            real[q + k * plane] += im.images_r[p + k * masked.plane];
            imag[q + k * plane] += im.images_i[p + k * masked.plane];
        }
        ++count[q];
    }
    for (int64_t q = 0; q < plane; ++q)
        for (int k = 0; k < 2 && count[q] > 0; ++k) {
            real[q + k * plane] /= count[q];
            imag[q + k * plane] /= count[q];
        }
    imDataParams_str coarse_im = im;
    coarse_im.nx = static_cast<int32_t>(coarse.nx);
    coarse_im.ny = static_cast<int32_t>(coarse.ny);
    coarse_im.images_r = real.data();
    coarse_im.images_i = imag.data();
    EchoModel model;
    initialize_echo_model(coarse_im, algo, kTwoPi, model);
    const MaskedSignals coarse_masked = read_masked_signals(coarse_im, coarse, algo.mask_threshold, pool);
    FieldSearch search;
    std::optional<Neighbourhood> unused;
    RegularizedReport report;  // the call's summary is that of the image as given
    const std::vector<double> field =
        level_field(coarse_im, model, algo, set, coarse, coarse_masked, false, search, unused, pool, report);
    std::vector<double> field_at(allocation_size(plane), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t j = 0; j < coarse_masked.pixel.size(); ++j) field_at[coarse_masked.pixel[j]] = field[j];
    std::vector<double> guide(masked.pixel.size());
    for (std::size_t i = 0; i < guide.size(); ++i)
        guide[i] = interpolated_guide(field_at, coarse, grid, masked.pixel[i], search.period.period_hz);
    return guide;
}

}  // namespace

RegularizedReport reconstruct(const imDataParams_str &im, const algoParams_str &algo,
                              const regularizedParams_str &set, const regularizedFitParams_str &fit,
                              const VoxelGrid &grid, const lutOutParams_str &out) {
    RegularizedReport report;
    ThreadPool pool(pool_size(set.threads));
    EchoModel model;  // refuses sizes the records cannot count before any sample is read
    initialize_echo_model(im, algo, kTwoPi, model);
    const MaskedSignals masked = read_masked_signals(im, grid, algo.mask_threshold, pool);
    FieldSearch search;
    std::optional<Neighbourhood> neighbourhood;
    const std::vector<double> field =
        level_field(im, model, algo, set, grid, masked, true, search, neighbourhood, pool, report);
    const bool common_phase = fit.amplitudes == ORVEX_AMPLITUDES_COMMON_PHASE;
    write_planes(masked, final_fit(search, masked, *neighbourhood, field, common_phase, pool), out, pool);
    report.voxels_solved = static_cast<int64_t>(masked.pixel.size());
    report.voxels_refused = masked.refused;
    return report;
}

}  // namespace orvex::regularized
