// residual_margins.cpp - per-voxel residual margins between the chosen and the opposite water/fat
// assignment (method in residual_margins.hpp) and their sums over neighbourhoods, the computations behind
// orvex_swap_margins and orvex_margin_sums.
//
// The margin map reads the images (conjugated when precession_clockwise <= 0, as every entry point does)
// and a reconstruction's maps, computes the margins of the voxels inside the maps' mask into private
// storage on a pool of n_threads threads (each voxel from its own inputs alone: bit-identical for every
// count) and copies them to the caller's plane at the end, so a refused or failed call writes nothing.
#include "regularized/residual_margins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/echo_model.hpp"
#include "core/lag_residual.hpp"
#include "core/projection_residual.hpp"
#include "core/thread_pool.hpp"
#include "orvex.h"

namespace orvex::regularized {
namespace {

constexpr int kCentreSample = kMarginCurveSamples / 2;  // the curve sample at the estimate itself
constexpr int kCentreTrial = kPolishGrid * kPolishGrid / 2;
constexpr double kShrinkPerRound = 2.5;
constexpr double kGridOffsets[kPolishGrid] = {-1.0, -0.5, 0.0, 0.5, 1.0};  // in steps

// The fat share of amplitudes a caller gave (std::abs: no overflow for any finite value).
double fat_share(std::complex<double> water, std::complex<double> fat) {
    return std::abs(fat) / std::max(std::abs(water) + std::abs(fat), 1e-300);
}

// The other species dominates and the fat share moved by more than kSwapShareChange.
bool is_opposite(double share, double chosen_share) {
    return ((share > 0.5) != (chosen_share > 0.5)) && std::fabs(share - chosen_share) > kSwapShareChange;
}

// The n_echoes complex values of a voxel in storage that is not zeroed on construction, as an array of
// std::complex (32 of them, 512 bytes) would be, several times per voxel. std::complex<double> is laid out as
// double[2], which the standard allows to be reinterpreted so.
struct Echoes {
    double storage[2 * kMaxEchoes];
    std::complex<double> *begin() { return reinterpret_cast<std::complex<double> *>(storage); }
    const std::complex<double> *begin() const { return reinterpret_cast<const std::complex<double> *>(storage); }
    std::complex<double> &operator[](int k) { return begin()[k]; }
    const std::complex<double> &operator[](int k) const { return begin()[k]; }
};

// The Gram factors at the decays d_k of one R2* value (water_fat_projection.hpp): a = sum d^2,
// b = sum d^2 |c|^2, g = sum d^2 c, summed in echo order. A voxel needs a dozen of them; the shared form sums
// as Eigen's vectorised reductions do, which at a few echoes costs several times the sums themselves.
ExplainedEnergy gram_factors(const MarginTables &t, const double *decay) {
    double a = 0.0, b = 0.0;
    std::complex<double> g = 0.0;
    for (int k = 0; k < t.model.n_echoes; ++k) {
        const double d2 = decay[k] * decay[k];
        a += d2;
        b += d2 * t.fat_basis_sq[k];
        g += d2 * t.model.fat_basis[k];
    }
    return projection_factors(a, b, g);
}

// The fat share of the least-squares amplitudes of a demodulated voxel z at the decays d_k and Gram factors
// of one R2* value: F = fat_scale (p_f - m p_w), W = water_scale p_w - conj(m) F (the factored G^-1 p,
// water_fat_projection.hpp). The data's energy is finite, so the squared magnitudes do not overflow.
double fat_share_at(const FieldSearch &m, const std::complex<double> *z, const double *decay,
                    const ExplainedEnergy &g) {
    const projection::Projections p = projection::project(m.n_echoes, z, m.fat_basis.data(), decay);
    const std::complex<double> pw(p.pw_re, p.pw_im), pf(p.pf_re, p.pf_im), mix(g.m_re, g.m_im);
    const std::complex<double> fat = g.fat_scale * (pf - mix * pw);
    const std::complex<double> water = g.water_scale * pw - std::conj(mix) * fat;
    const double fat_size = std::sqrt(std::norm(fat));
    return fat_size / std::max(std::sqrt(std::norm(water)) + fat_size, 1e-300);
}

// A voxel at its estimate: the echoes demodulated at its field map (z_k = s_k exp(-i 2 pi fm t_k)), the
// decays and Gram factors at its R2*, and the residual curve over one period centred there.
struct VoxelCurve {
    Echoes z;
    double decay[kMaxEchoes];
    ExplainedEnergy factors;
    double curve[kMarginCurveSamples];
};

// The curve as a trigonometric polynomial in the lag domain (core/lag_residual.hpp), for echo times
// t_0 + k dt: the voxel's coefficients at its R2*, each lag's rotated to the centre, exp(i 2 pi fm m dt),
// then 2 (N - 1) fused multiply-adds per sample against the tables' phases. Equal to the demodulated curve
// in exact arithmetic; in floating point to rounding of the order of the machine epsilon times the energy.
void lag_curve(const MarginTables &t, const std::complex<double> *signal, double dt, double fieldmap_hz,
               VoxelCurve &v) {
    const int n = t.model.n_echoes;
    double kernel[kMaxEchoes * kMaxEchoes], power[kMaxEchoes], products[kMaxEchoes * (kMaxEchoes - 1)];
    double coefficients[2 * kMaxEchoes - 1];
    lag::kernel_entries(n, v.decay, t.model.fat_basis.data(), v.factors, kernel);
    lag::voxel_pair_products(n, signal, power, products);
    lag::voxel_coefficients(n, power, products, kernel, coefficients);
    for (double &sample : v.curve) sample = coefficients[0];
    const std::complex<double> step = std::polar(1.0, (kTwoPi * fieldmap_hz) * dt);
    std::complex<double> rotation = 1.0;
    for (int lag = 1; lag < n; ++lag) {
        rotation *= step;
        // alpha cos(theta) + beta sin(theta) = Re((alpha - i beta) e^{i theta}), theta = theta_centre + theta_j
        const std::complex<double> d = std::complex<double>(coefficients[2 * lag - 1], -coefficients[2 * lag]) * rotation;
        const double *cosines = &t.lag_cos[std::size_t(lag - 1) * kMarginCurveSamples];
        const double *sines = &t.lag_sin[std::size_t(lag - 1) * kMarginCurveSamples];
        for (int j = 0; j < kMarginCurveSamples; ++j)
            v.curve[j] = std::fma(d.real(), cosines[j], std::fma(-d.imag(), sines[j], v.curve[j]));
    }
    for (double &sample : v.curve) sample = projection::clamp_at_zero(sample);
}

VoxelCurve voxel_curve(const MarginTables &t, const std::complex<double> *signal, double energy, double r2,
                       double fieldmap_hz) {
    const FieldSearch &m = t.model;
    const int n = m.n_echoes;
    VoxelCurve v;
    for (int k = 0; k < n; ++k) {
        v.z[k] = signal[k] * std::polar(1.0, -((kTwoPi * fieldmap_hz) * m.te_s[k]));
        v.decay[k] = std::exp(-(r2 * m.te_s[k]));
    }
    v.factors = gram_factors(t, v.decay);
    // The lag form holds where treating the echoes as t_0 + k dt moves no phase over the curve's range.
    const double dt = lag::uniform_echo_spacing(n, m.te_s.data(), std::fabs(fieldmap_hz) + 0.5 * kMarginCurveSamples *
                                                                                            t.curve_step_hz);
    if (dt != 0.0 && !t.lag_cos.empty()) {
        lag_curve(t, signal, dt, fieldmap_hz, v);
        return v;
    }
    Echoes z;
    for (int j = 0; j < kMarginCurveSamples; ++j) {
        const std::complex<double> *phase = &t.curve_phase[std::size_t(j) * n];
        for (int k = 0; k < n; ++k) z[k] = v.z[k] * phase[k];
        v.curve[j] = demodulated_residual(m, z.begin(), energy, v.decay, v.factors);
    }
    return v;
}

// One explanation of a voxel during its polish: its R2*, the voxel demodulated at its field map and the
// decays and Gram factors at its R2*, carried from round to round by the tables' common factors instead of
// being recomputed, and its residual where it was last settled.
struct Explanation {
    double r2star_per_s, residual = 0.0;
    Echoes z;
    double decay[kMaxEchoes];
    ExplainedEnergy factors;

    // At curve sample j of a voxel whose curve was taken at R2* r2.
    Explanation(const MarginTables &t, const VoxelCurve &v, int j, double r2) : r2star_per_s(r2), factors(v.factors) {
        const std::complex<double> *phase = &t.curve_phase[std::size_t(j) * t.model.n_echoes];
        for (int k = 0; k < t.model.n_echoes; ++k) {
            z[k] = v.z[k] * phase[k];
            decay[k] = v.decay[k];
        }
    }
};

// The R2* trials of polish round q around an explanation: their decays (the explanation's times the
// tables' common factors), their Gram factors, and the range [valid_first, valid_end) of those inside the
// searched R2* range (consecutive: the range is an interval).
struct R2Trials {
    double decay[kPolishGrid * kMaxEchoes];
    ExplainedEnergy factors[kPolishGrid];
    int valid_first = kPolishGrid, valid_end = 0;
};

R2Trials r2_trials(const MarginTables &t, int q, const Explanation &e) {
    const int n = t.model.n_echoes;
    R2Trials trials;
    for (int b = 0; b < kPolishGrid; ++b) {
        const double r2 = e.r2star_per_s + t.polish_step_r2[q] * kGridOffsets[b];
        if (r2 >= t.r2_min && r2 <= t.r2_max) {
            trials.valid_first = std::min(trials.valid_first, b);
            trials.valid_end = b + 1;
        }
        const double *common = &t.polish_decay[std::size_t(q * kPolishGrid + b) * n];
        for (int k = 0; k < n; ++k) trials.decay[b * n + k] = e.decay[k] * common[k];
        trials.factors[b] = gram_factors(t, &trials.decay[b * n]);
    }
    return trials;
}

// Polish round q: moves the explanation to the best of the 5 x 5 trials around it (first best in
// field-major order; the R2* trials outside the range excluded), with the decays and Gram factors of the
// trial it takes. The five field offsets are lanes of the shared residual kernel
// (core/projection_residual.hpp), which scans the valid R2* trials for each; its lanes round as the
// one-voxel form does.
void polish_round(const MarginTables &t, double energy, int q, const R2Trials &trials, Explanation &e) {
    using namespace projection;
    static_assert(kPolishGrid <= kLanes, "the field offsets of a round fit the kernel's lanes");
    const FieldSearch &m = t.model;
    const int n = m.n_echoes;
    const std::size_t part = std::size_t(n) * kLanes;
    double operands[4 * kMaxEchoes * kLanes + kLanes];  // z, zf (echo-major), then the energies
    double *z_re = operands, *z_im = z_re + part, *zf_re = z_im + part, *zf_im = zf_re + part, *energies = zf_im + part;
    std::fill(energies, energies + kLanes, energy);
    for (int k = 0; k < n; ++k)  // the lanes past the field offsets: zeros, whose residuals are never read
        for (double *lanes : {z_re, z_im, zf_re, zf_im})
            std::fill(lanes + k * kLanes + kPolishGrid, lanes + (k + 1) * kLanes, 0.0);
    for (int a = 0; a < kPolishGrid; ++a) {
        const std::complex<double> *common = &t.polish_phase[std::size_t(q * kPolishGrid + a) * n];
        for (int k = 0; k < n; ++k) {
            const std::complex<double> z = e.z[k] * common[k], zf = conj_times(m.fat_basis[k], z);
            z_re[k * kLanes + a] = z.real();
            z_im[k * kLanes + a] = z.imag();
            zf_re[k * kLanes + a] = zf.real();
            zf_im[k * kLanes + a] = zf.imag();
        }
    }
    int pick = kCentreTrial;
    if (trials.valid_first < trials.valid_end) {
        const R2Grid grid{n, trials.valid_end - trials.valid_first, &trials.decay[trials.valid_first * n],
                          &trials.factors[trials.valid_first]};
        double best[kLanes], best_index[kLanes];
        scan_r2_grid_to({z_re, z_im, zf_re, zf_im, energies}, grid, best, best_index);
        double lowest_residual = std::numeric_limits<double>::infinity();
        for (int a = 0; a < kPolishGrid; ++a)
            if (best[a] < lowest_residual) {
                lowest_residual = best[a];
                pick = a * kPolishGrid + trials.valid_first + static_cast<int>(best_index[a]);
            }
    }
    const int a = pick / kPolishGrid, b = pick % kPolishGrid;
    e.r2star_per_s += t.polish_step_r2[q] * kGridOffsets[b];
    const std::complex<double> *phase = &t.polish_phase[std::size_t(q * kPolishGrid + a) * n];
    for (int k = 0; k < n; ++k) {
        e.z[k] *= phase[k];
        e.decay[k] = trials.decay[b * n + k];
    }
    e.factors = trials.factors[b];
}

// The residual of an explanation where it stands.
void settle(const MarginTables &t, double energy, Explanation &e) {
    e.residual = demodulated_residual(t.model, e.z.begin(), energy, e.decay, e.factors);
}

// The curve sample of the best start of each assignment (-1: none): the curve's local minima (no larger
// than both circular neighbours, smaller than one) classified by their fat share; the chosen species may
// also start at the estimate itself.
struct Starts {
    int same = -1, other = -1;
};

Starts best_starts(const MarginTables &t, const VoxelCurve &v, double chosen_share) {
    const FieldSearch &m = t.model;
    const double *curve = v.curve;
    Starts best;
    for (int j = 0; j < kMarginCurveSamples; ++j) {
        const double before = curve[(j + kMarginCurveSamples - 1) % kMarginCurveSamples];
        const double after = curve[(j + 1) % kMarginCurveSamples];
        const bool minimum = curve[j] <= before && curve[j] <= after && (curve[j] < before || curve[j] < after);
        bool opposite = false;
        if (minimum) {
            Echoes z;
            const std::complex<double> *phase = &t.curve_phase[std::size_t(j) * m.n_echoes];
            for (int k = 0; k < m.n_echoes; ++k) z[k] = v.z[k] * phase[k];
            opposite = is_opposite(fat_share_at(m, z.begin(), v.decay, v.factors), chosen_share);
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
    for (const std::complex<double> &c : fat_basis) t.fat_basis_sq.push_back(std::norm(c));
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
    // The lag phases of a train with a common step (whether a voxel's range allows the lag form is decided
    // per voxel, from its field map).
    const double dt = lag::uniform_echo_spacing(n, te_s.data(), 0.0);
    if (dt != 0.0) {
        t.lag_cos.resize(std::size_t(n - 1) * kMarginCurveSamples);
        t.lag_sin.resize(t.lag_cos.size());
        for (int lag = 1; lag < n; ++lag)
            for (int j = 0; j < kMarginCurveSamples; ++j) {
                const double angle = kTwoPi * ((j - kCentreSample) * t.curve_step_hz) * (lag * dt);
                t.lag_cos[std::size_t(lag - 1) * kMarginCurveSamples + j] = std::cos(angle);
                t.lag_sin[std::size_t(lag - 1) * kMarginCurveSamples + j] = std::sin(angle);
            }
    }
    t.polish_phase.resize(std::size_t(kPolishRounds) * kPolishGrid * n);
    t.polish_decay.resize(t.polish_phase.size());
    double step_hz = t.curve_step_hz, step_r2 = kR2StarPolishStepPerS;
    for (int q = 0; q < kPolishRounds; ++q) {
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
    double energy = 0.0;
    for (int k = 0; k < m.n_echoes; ++k) energy += std::norm(signal[k]);
    const bool finite = std::isfinite(energy) && std::isfinite(water.real()) && std::isfinite(water.imag()) &&
                        std::isfinite(fat.real()) && std::isfinite(fat.imag()) && std::isfinite(r2star_per_s) &&
                        std::isfinite(fieldmap_hz);
    if (!finite) return std::numeric_limits<double>::quiet_NaN();
    const double r2 = std::clamp(r2star_per_s, t.r2_min, t.r2_max);

    const double chosen_share = fat_share(water, fat);
    const VoxelCurve v = voxel_curve(t, signal, energy, r2, fieldmap_hz);
    const Starts start = best_starts(t, v, chosen_share);
    if (start.other < 0) return std::numeric_limits<double>::infinity();

    Explanation chosen(t, v, start.same, r2), opposite(t, v, start.other, r2);
    // Both start at the voxel's R2* and decays, so their first round tries the same R2* values.
    const R2Trials first_round = r2_trials(t, 0, chosen);
    for (Explanation *e : {&chosen, &opposite}) {
        polish_round(t, energy, 0, first_round, *e);
        settle(t, energy, *e);
    }
    if (opposite.residual - chosen.residual < kScreenMargin * noise_variance) {
        for (Explanation *e : {&chosen, &opposite}) {
            for (int q = 1; q < kPolishRounds; ++q) polish_round(t, energy, q, r2_trials(t, q, *e), *e);
            settle(t, energy, *e);
        }
    }
    // The polish may slide back to the chosen species: then there is no opposite minimum near this one.
    if (!is_opposite(fat_share_at(m, opposite.z.begin(), opposite.decay, opposite.factors), chosen_share))
        return std::numeric_limits<double>::infinity();
    return (opposite.residual - chosen.residual) / noise_variance;
}

void margin_sums(int64_t nx, int64_t ny, const double *margins, const double *fieldmap, const double *mask,
                 int64_t radius, double jump_hz, int64_t y_first, int64_t y_end, double *sums) {
    for (int64_t y = y_first; y < y_end; ++y) {
        // The window clipped to the plane: a neighbour outside it adds nothing, nor does one outside the
        // mask, so a voxel far from the mask sums +0 whatever the radius.
        const int64_t j_first = std::max(-radius, -y), j_last = std::min(radius, ny - 1 - y);
        for (int64_t x = 0; x < nx; ++x) {
            const int64_t i_first = std::max(-radius, -x), i_last = std::min(radius, nx - 1 - x);
            const double own = fieldmap[x + nx * y];
            double sum = 0.0;
            for (int64_t j = j_first; j <= j_last; ++j)
                for (int64_t i = i_first; i <= i_last; ++i) {
                    const int64_t q = (x + i) + nx * (y + j);
                    if (mask[q] > 0.5 && std::fabs(fieldmap[q] - own) < jump_hz) sum += margins[q];
                }
            sums[x + nx * y] = sum;
        }
    }
}

namespace {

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

namespace orvex::regularized {
namespace {

constexpr int64_t kRowsPerRange = 8;

void validate_sums(int32_t nx, int32_t ny, const double *margins, const double *fieldmap, const double *mask,
                   int32_t radius, double jump_hz, const double *sums, int32_t n_threads) {
    require(margins && fieldmap && mask, "null input pointer");
    require(sums != nullptr, "null sums pointer");
    require(nx > 0 && ny > 0, "the plane must have nx > 0 and ny > 0");
    require(int64_t{nx} * ny <= std::numeric_limits<int32_t>::max(), "nx*ny exceeds 2^31 - 1");
    require(radius >= 0, "radius must be >= 0");
    require(!std::isnan(jump_hz), "jump_hz must not be NaN");
    require(n_threads <= ThreadPool::kMaxThreads, "n_threads must be at most 256");
}

void compute_sums(int32_t nx, int32_t ny, const double *margins, const double *fieldmap, const double *mask,
                  int32_t radius, double jump_hz, double *sums, int32_t n_threads) {
    std::vector<double> result(allocation_size(int64_t{nx} * ny));
    ThreadPool pool(pool_size(n_threads));
    pool.parallel_for(ny, kRowsPerRange, [&](int64_t first, int64_t last, int) {
        margin_sums(nx, ny, margins, fieldmap, mask, radius, jump_hz, first, last, result.data());
    });
    std::copy(result.begin(), result.end(), sums);
}

}  // namespace

void margin_sum_map(int32_t nx, int32_t ny, const double *margins, const double *fieldmap, const double *mask,
                    int32_t radius, double jump_hz, double *sums, int32_t n_threads) {
    validate_sums(nx, ny, margins, fieldmap, mask, radius, jump_hz, sums, n_threads);
    compute_sums(nx, ny, margins, fieldmap, mask, radius, jump_hz, sums, n_threads);
}

void swap_margin_map(const imDataParams_str *im, const algoParams_str *algo, const lutOutParams_str *maps,
                     double noise_sigma, double *margins, int32_t n_threads) {
    validate(im, algo, maps, noise_sigma, margins, n_threads);
    compute_margins(*im, *algo, *maps, noise_sigma, margins, n_threads);
}

}  // namespace orvex::regularized
