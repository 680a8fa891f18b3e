// residual_margins.cpp - per-voxel residual margins between the chosen and the opposite water/fat
// assignment (method in residual_margins.hpp), and the C entry point orvex_swap_margins.
//
// The entry point reads the images (conjugated when precession_clockwise <= 0, as every entry point does)
// and a reconstruction's maps, computes the margins of the voxels inside the maps' mask into private
// storage on a pool of n_threads threads (each voxel from its own inputs alone: bit-identical for every
// count) and copies them to the caller's plane at the end, so a refused or failed call writes nothing.
#include "residual_margins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "../boundary/c_boundary.hpp"
#include "../model/echo_model.hpp"
#include "../model/thread_pool.hpp"
#include "../model/water_fat_projection.hpp"
#include "orvex.h"

namespace orvex::regularized {
namespace {

constexpr int kCentreSample = kMarginCurveSamples / 2;  // the curve sample at the estimate itself
constexpr int kCentreTrial = kPolishGrid * kPolishGrid / 2;
constexpr double kShrinkPerRound = 2.5;
constexpr double kGridOffsets[kPolishGrid] = {-1.0, -0.5, 0.0, 0.5, 1.0};  // in steps

double fat_share(std::complex<double> water, std::complex<double> fat) {
    return std::abs(fat) / std::max(std::abs(water) + std::abs(fat), 1e-300);
}

// The other species dominates and the fat share moved by more than kSwapShareChange.
bool is_opposite(double share, double chosen_share) {
    return ((share > 0.5) != (chosen_share > 0.5)) && std::fabs(share - chosen_share) > kSwapShareChange;
}

// One explanation of a voxel during its polish: its point, the voxel demodulated at its field map
// (z_k = s_k exp(-i 2 pi fm t_k)) and the decays at its R2*, carried from round to round by the tables'
// common factors instead of being recomputed, and its residual after the last round.
struct Explanation {
    double fm_hz, r2_per_s, residual = 0.0;
    std::complex<double> z[kMaxEchoes];
    double decay[kMaxEchoes];

    Explanation(const FieldSearch &m, const std::complex<double> *signal, double fm, double r2)
        : fm_hz(fm), r2_per_s(r2) {
        for (int k = 0; k < m.n_echoes; ++k) {
            z[k] = signal[k] * std::polar(1.0, -((kTwoPi * fm) * m.te_s[k]));
            decay[k] = std::exp(-(r2 * m.te_s[k]));
        }
    }
};

// Rounds [first, last) of the polish: each moves the point to the best of the 5 x 5 trials around it
// (first best in field-major order), trials with R2* outside the range excluded; then the residual there.
void polish(const MarginTables &t, double energy, int first, int last, Explanation &e) {
    const FieldSearch &m = t.model;
    const int n = m.n_echoes;
    std::complex<double> z[kMaxEchoes];
    double decay[kPolishGrid][kMaxEchoes];
    ExplainedEnergy factors[kPolishGrid];
    bool valid[kPolishGrid];
    for (int q = first; q < last; ++q) {
        for (int b = 0; b < kPolishGrid; ++b) {
            const double r2 = e.r2_per_s + t.polish_step_r2[q] * kGridOffsets[b];
            valid[b] = r2 >= t.r2_min && r2 <= t.r2_max;
            const double *common = &t.polish_decay[std::size_t(q * kPolishGrid + b) * n];
            for (int k = 0; k < n; ++k) decay[b][k] = e.decay[k] * common[k];
            factors[b] = explained_energy(m, decay[b]);
        }
        int pick = kCentreTrial;
        double best = std::numeric_limits<double>::infinity();
        for (int a = 0; a < kPolishGrid; ++a) {
            const std::complex<double> *common = &t.polish_phase[std::size_t(q * kPolishGrid + a) * n];
            for (int k = 0; k < n; ++k) z[k] = e.z[k] * common[k];
            for (int b = 0; b < kPolishGrid; ++b) {
                if (!valid[b]) continue;
                const double r = demodulated_residual(m, z, energy, decay[b], factors[b]);
                if (r < best) {
                    best = r;
                    pick = a * kPolishGrid + b;
                }
            }
        }
        const int a = pick / kPolishGrid, b = pick % kPolishGrid;
        e.fm_hz += t.polish_step_hz[q] * kGridOffsets[a];
        e.r2_per_s += t.polish_step_r2[q] * kGridOffsets[b];
        const std::complex<double> *phase = &t.polish_phase[std::size_t(q * kPolishGrid + a) * n];
        for (int k = 0; k < n; ++k) {
            e.z[k] *= phase[k];
            e.decay[k] = decay[b][k];
        }
    }
    e.residual = demodulated_residual(m, e.z, energy, e.decay, explained_energy(m, e.decay));
}

// Fat share of the least-squares amplitudes at a polished point.
double fat_share_at(const FieldSearch &m, const std::complex<double> *signal, const Explanation &e) {
    const WaterFatAmplitudes a = solve_water_fat(m.n_echoes, m.te_s.data(), m.fat_basis.data(), signal, e.fm_hz,
                                                 e.r2_per_s);
    return fat_share(a.water, a.fat);
}

// The curve sample of the best start of each assignment (-1: none): the residual over one period at the
// voxel's R2*, centred on its field map; its local minima (no larger than both circular neighbours, smaller
// than one) classified by their fat share; the chosen species may also start at the estimate itself.
struct Starts {
    int same = -1, other = -1;
};

Starts best_starts(const MarginTables &t, const std::complex<double> *signal, double energy, double chosen_share,
                   double r2, double fieldmap_hz) {
    const FieldSearch &m = t.model;
    const int n = m.n_echoes;
    std::complex<double> z0[kMaxEchoes], z[kMaxEchoes];
    double decay[kMaxEchoes], curve[kMarginCurveSamples];
    for (int k = 0; k < n; ++k) {
        z0[k] = signal[k] * std::polar(1.0, -((kTwoPi * fieldmap_hz) * m.te_s[k]));
        decay[k] = std::exp(-(r2 * m.te_s[k]));
    }
    const ExplainedEnergy factors = explained_energy(m, decay);
    for (int j = 0; j < kMarginCurveSamples; ++j) {
        const std::complex<double> *phase = &t.curve_phase[std::size_t(j) * n];
        for (int k = 0; k < n; ++k) z[k] = z0[k] * phase[k];
        curve[j] = demodulated_residual(m, z, energy, decay, factors);
    }
    Starts best;
    for (int j = 0; j < kMarginCurveSamples; ++j) {
        const double before = curve[(j + kMarginCurveSamples - 1) % kMarginCurveSamples];
        const double after = curve[(j + 1) % kMarginCurveSamples];
        const bool minimum = curve[j] <= before && curve[j] <= after && (curve[j] < before || curve[j] < after);
        bool opposite = false;
        if (minimum) {
            const double fm = fieldmap_hz + (j - kCentreSample) * t.curve_step_hz;
            const WaterFatAmplitudes a = solve_water_fat(n, m.te_s.data(), m.fat_basis.data(), signal, fm, r2);
            opposite = is_opposite(fat_share(a.water, a.fat), chosen_share);
        }
        auto keep_lower = [&](int &start) {
            if (start < 0 || curve[j] < curve[start]) start = j;
        };
        if (minimum && opposite) keep_lower(best.other);
        if ((minimum && !opposite) || j == kCentreSample) keep_lower(best.same);
    }
    return best;
}

}  // namespace

MarginTables make_margin_tables(const std::vector<double> &te_s, const std::vector<std::complex<double>> &fat_basis,
                                double r2_min, double r2_max) {
    MarginTables t;
    t.model.n_echoes = static_cast<int>(te_s.size());
    t.model.te_s = te_s;
    t.model.fat_basis = fat_basis;
    t.r2_min = r2_min;
    t.r2_max = r2_max;
    std::vector<double> sorted(te_s);
    std::sort(sorted.begin(), sorted.end());
    double dt_min = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < sorted.size(); ++k)
        if (sorted[k] > sorted[k - 1]) dt_min = std::min(dt_min, sorted[k] - sorted[k - 1]);
    // Over 1 / dt_min the phase of the closest echoes turns once: the period of the residual for uniform
    // spacing, and the range in which both species' explanations of a voxel lie for any spacing.
    t.curve_step_hz = (1.0 / dt_min) / kMarginCurveSamples;
    const int n = t.model.n_echoes;
    t.curve_phase.resize(std::size_t(kMarginCurveSamples) * n);
    for (int j = 0; j < kMarginCurveSamples; ++j)
        for (int k = 0; k < n; ++k)
            t.curve_phase[std::size_t(j) * n + k] =
                std::polar(1.0, -((kTwoPi * (j - kCentreSample) * t.curve_step_hz) * te_s[k]));
    t.polish_phase.resize(std::size_t(kPolishRounds) * kPolishGrid * n);
    t.polish_decay.resize(t.polish_phase.size());
    double step_hz = t.curve_step_hz, step_r2 = kR2StarPolishStepPerS;
    for (int q = 0; q < kPolishRounds; ++q) {
        t.polish_step_hz[q] = step_hz;
        t.polish_step_r2[q] = step_r2;
        for (int d = 0; d < kPolishGrid; ++d)
            for (int k = 0; k < n; ++k) {
                const std::size_t at = std::size_t(q * kPolishGrid + d) * n + k;
                t.polish_phase[at] = std::polar(1.0, -((kTwoPi * step_hz * kGridOffsets[d]) * te_s[k]));
                t.polish_decay[at] = std::exp(-(step_r2 * kGridOffsets[d] * te_s[k]));
            }
        step_hz /= kShrinkPerRound;
        step_r2 /= kShrinkPerRound;
    }
    return t;
}

double residual_margin(const MarginTables &t, const std::complex<double> *signal, std::complex<double> water,
                       std::complex<double> fat, double r2star_per_s, double fieldmap_hz, double noise_variance) {
    const FieldSearch &m = t.model;
    const int n = m.n_echoes;
    double energy = 0.0;
    for (int k = 0; k < n; ++k) energy += std::norm(signal[k]);
    const bool finite = std::isfinite(energy) && std::isfinite(std::abs(water)) && std::isfinite(std::abs(fat)) &&
                        std::isfinite(r2star_per_s) && std::isfinite(fieldmap_hz);
    if (!finite) return std::numeric_limits<double>::quiet_NaN();
    const double r2 = std::clamp(r2star_per_s, t.r2_min, t.r2_max);

    const double chosen_share = fat_share(water, fat);
    const Starts start = best_starts(t, signal, energy, chosen_share, r2, fieldmap_hz);
    if (start.other < 0) return std::numeric_limits<double>::infinity();

    Explanation chosen(m, signal, fieldmap_hz + (start.same - kCentreSample) * t.curve_step_hz, r2);
    Explanation opposite(m, signal, fieldmap_hz + (start.other - kCentreSample) * t.curve_step_hz, r2);
    polish(t, energy, 0, 1, chosen);
    polish(t, energy, 0, 1, opposite);
    if (opposite.residual - chosen.residual < kScreenMargin * noise_variance) {
        polish(t, energy, 1, kPolishRounds, chosen);
        polish(t, energy, 1, kPolishRounds, opposite);
    }
    // The polish may slide back to the chosen species: then there is no opposite minimum near this one.
    if (!is_opposite(fat_share_at(m, signal, opposite), chosen_share))
        return std::numeric_limits<double>::infinity();
    return (opposite.residual - chosen.residual) / noise_variance;
}

namespace {

constexpr const char *kEntryPoint = "orvex_swap_margins";
constexpr int64_t kVoxelsPerRange = 256;

void require(bool condition, const std::string &what) {
    if (!condition) throw InvalidRecord(what);
}

void validate(const imDataParams_str *im, const algoParams_str *algo, const lutOutParams_str *maps,
              double noise_sigma, const double *margins, int32_t n_threads) {
    require(im && algo && maps, "null record pointer");
    require(im->images_r && im->images_i, "null image pointer");
    require(maps->r2starmap && maps->fm && maps->mask && maps->wat_r && maps->fat_r && maps->wat_i && maps->fat_i,
            "null map pointer");
    require(margins != nullptr, "null margins pointer");
    require(im->nx > 0 && im->ny > 0, "the image must have nx > 0 and ny > 0");
    require(im->nTE >= 2 && im->nTE <= ORVEX_MAX_ECHOES, "nTE must be between 2 and 32");
    std::vector<double> te(im->te, im->te + im->nTE);
    require(std::all_of(te.begin(), te.end(), [](double v) { return std::isfinite(v); }), "non-finite echo time");
    // Repeated echo times (averages acquired at one time) are data like any other; the curve's period needs
    // two different ones.
    require(*std::max_element(te.begin(), te.end()) > *std::min_element(te.begin(), te.end()),
            "at least 2 distinct echo times are needed");
    require(std::isfinite(im->field_strength), "non-finite field_strength");
    require(std::isfinite(algo->r2_grid_min) && std::isfinite(algo->r2_grid_max) &&
                algo->r2_grid_min <= algo->r2_grid_max,
            "the R2* range needs finite r2_grid_min <= r2_grid_max");
    require(std::isfinite(noise_sigma) && noise_sigma > 0.0, "noise_sigma must be finite and > 0");
    require(n_threads <= ThreadPool::kMaxThreads, "n_threads must be at most 256");
}

void compute_margins(const imDataParams_str &im, const algoParams_str &algo, const lutOutParams_str &maps,
                     double noise_sigma, double *margins, int32_t n_threads) {
    EchoModel model;
    initialize_echo_model(im, algo, kTwoPi, model);
    std::vector<std::complex<double>> fat_basis(model.nTE);
    for (int k = 0; k < model.nTE; ++k) fat_basis[k] = {model.fat_basis_r[k], model.fat_basis_i[k]};
    const MarginTables tables = make_margin_tables(model.te, fat_basis, algo.r2_grid_min, algo.r2_grid_max);
    const int64_t plane = model.plane_size();
    const double sign = conjugates_data(im.precession_clockwise) ? -1.0 : 1.0;
    const double variance = noise_sigma * noise_sigma;
    std::vector<double> result(allocation_size(plane));
    ThreadPool pool(pool_size(n_threads));
    pool.parallel_for(plane, kVoxelsPerRange, [&](int64_t first, int64_t last, int) {
        std::complex<double> signal[kMaxEchoes];
        for (int64_t p = first; p < last; ++p) {
            if (!(maps.mask[p] > 0.5)) {
                result[p] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            for (int k = 0; k < im.nTE; ++k)
                signal[k] = {im.images_r[p + k * plane], sign * im.images_i[p + k * plane]};
            result[p] = residual_margin(tables, signal, {maps.wat_r[p], maps.wat_i[p]}, {maps.fat_r[p], maps.fat_i[p]},
                                        maps.r2starmap[p], maps.fm[p], variance);
        }
    });
    std::copy(result.begin(), result.end(), margins);
}

}  // namespace
}  // namespace orvex::regularized

extern "C" void orvex_swap_margins(imDataParams_str *im, algoParams_str *algo, lutOutParams_str *maps,
                                   double noise_sigma, double *margins, int32_t n_threads) {
    using namespace orvex::regularized;
    orvex::run_silently(kEntryPoint, [&] {
        validate(im, algo, maps, noise_sigma, margins, n_threads);
        compute_margins(*im, *algo, *maps, noise_sigma, margins, n_threads);
    });
}
