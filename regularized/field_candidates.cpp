// field_candidates.cpp - tables and per-voxel local minima of the variable-projection residual over one
// aliasing period (model and expansion in field_candidates.hpp).
#include "field_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../model/echo_model.hpp"

namespace orvex::regularized {
namespace {

constexpr int kMaxPeriodMultiple = 8;
constexpr double kCommensurateTolerance = 0.01;  // of the common step: a 0.06 rad phase error per period
constexpr int kMinFmSamples = 64;
constexpr int kMaxFmSamples = 4096;
constexpr double kSamplesPerMinimumWidth = 16.0;

bool all_spacings_are_multiples(const std::vector<double> &sorted_te, double step) {
    for (std::size_t k = 1; k < sorted_te.size(); ++k) {
        const double ratio = (sorted_te[k] - sorted_te[0]) / step;
        if (std::fabs(ratio - std::nearbyint(ratio)) > kCommensurateTolerance) return false;
    }
    return true;
}

// 2x2 Gram matrix of the decayed water and fat columns, [[a, g], [conj(g), b]], with the same tiny ridge as
// the table-driven search where the fat column is (nearly) parallel to the water column or vanishes.
struct Gram {
    double a, b;
    std::complex<double> g;
    double det;
};

Gram decayed_gram(const FieldSearch &s, const double *decay) {
    Gram G{0.0, 0.0, {0.0, 0.0}, 0.0};
    for (int k = 0; k < s.n_echoes; ++k) {
        const double d2 = decay[k] * decay[k];
        G.a += d2;
        G.b += d2 * std::norm(s.fat_basis[k]);
        G.g += d2 * s.fat_basis[k];
    }
    G.det = G.a * G.b - std::norm(G.g);
    constexpr double eps = std::numeric_limits<double>::epsilon();
    if (1e-14 * (std::fabs(G.a) + std::fabs(G.b) + eps) > std::fabs(G.det)) {
        const double ridge = 1e-12 * (std::fabs(G.a) + std::fabs(G.b) + 1.0) + eps;
        G.a += ridge;
        G.b += ridge;
        G.det = G.a * G.b - std::norm(G.g);
    }
    return G;
}

// Parabola through three equally spaced samples: vertex offset in steps (clipped to half a step) and value.
void parabolic_vertex(double left, double centre, double right, double &offset, double &value) {
    const double curvature = left - 2.0 * centre + right;
    offset = 0.0;
    value = centre;
    if (!(curvature > 0.0)) return;
    offset = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
    value = std::max(0.0, centre - 0.25 * (left - right) * offset);
}

}  // namespace

AliasingPeriod find_aliasing_period(const std::vector<double> &te_s) {
    std::vector<double> sorted(te_s);
    std::sort(sorted.begin(), sorted.end());
    double dt_min = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < sorted.size(); ++k) dt_min = std::min(dt_min, sorted[k] - sorted[k - 1]);
    for (int m = 1; m <= kMaxPeriodMultiple; ++m)
        if (all_spacings_are_multiples(sorted, dt_min / m)) return {m / dt_min, m, true};
    return {kMaxPeriodMultiple / dt_min, kMaxPeriodMultiple, false};
}

int automatic_fm_samples(const AliasingPeriod &period, const std::vector<double> &te_s) {
    const auto [lo, hi] = std::minmax_element(te_s.begin(), te_s.end());
    const double minima_per_period = period.period_hz * (*hi - *lo);
    const double wanted = std::ceil(kSamplesPerMinimumWidth * minima_per_period);
    return static_cast<int>(std::clamp(wanted, double{kMinFmSamples}, double{kMaxFmSamples}));
}

void projector(const FieldSearch &s, double r2, double *diag, double *stacked_pairs) {
    double decay[kMaxEchoes];
    for (int k = 0; k < s.n_echoes; ++k) decay[k] = std::exp(-(r2 * s.te_s[k]));
    const Gram G = decayed_gram(s, decay);
    // H_kl = d_k d_l (b - c_k conj(g) - g conj(c_l) + a c_k conj(c_l)) / det
    auto element = [&](int k, int l) {
        const std::complex<double> ck = s.fat_basis[k], cl = std::conj(s.fat_basis[l]);
        const std::complex<double> inner = G.b - ck * std::conj(G.g) - G.g * cl + G.a * ck * cl;
        return (decay[k] * decay[l] / G.det) * inner;
    };
    for (int k = 0; k < s.n_echoes; ++k) diag[k] = element(k, k).real();
    for (int p = 0; p < s.n_pairs; ++p) {
        const std::complex<double> h = element(s.pair_k[p], s.pair_l[p]);
        stacked_pairs[p] = h.real();
        stacked_pairs[s.n_pairs + p] = -h.imag();
    }
}

FieldSearch make_field_search(const std::vector<double> &te_s, const std::vector<std::complex<double>> &fat_basis,
                              double r2_min, double r2_max, int32_t r2_n, int32_t fm_samples) {
    FieldSearch s;
    s.n_echoes = static_cast<int>(te_s.size());
    s.te_s = te_s;
    s.fat_basis = fat_basis;
    s.period = find_aliasing_period(te_s);
    const int n_fm = fm_samples > 0 ? fm_samples : automatic_fm_samples(s.period, te_s);
    s.fm_grid_hz.resize(n_fm);
    for (int j = 0; j < n_fm; ++j) s.fm_grid_hz[j] = s.period.period_hz * (static_cast<double>(j) / n_fm - 0.5);
    s.r2_grid.resize(r2_n);
    for (int i = 0; i < r2_n; ++i)
        s.r2_grid[i] = r2_n == 1 ? r2_max : r2_min + (r2_max - r2_min) * static_cast<double>(i) / (r2_n - 1);

    for (int k = 0; k < s.n_echoes; ++k)
        for (int l = k + 1; l < s.n_echoes; ++l) {
            s.pair_k.push_back(k);
            s.pair_l.push_back(l);
        }
    s.n_pairs = static_cast<int>(s.pair_k.size());
    s.proj_diag.resize(s.n_echoes, r2_n);
    s.proj_pairs.resize(2 * s.n_pairs, r2_n);
    for (int i = 0; i < r2_n; ++i) projector(s, s.r2_grid[i], s.proj_diag.col(i).data(), s.proj_pairs.col(i).data());
    s.pair_phase_re.resize(n_fm, s.n_pairs);
    s.pair_phase_im.resize(n_fm, s.n_pairs);
    for (int j = 0; j < n_fm; ++j)
        for (int p = 0; p < s.n_pairs; ++p) {
            const double angle = (kTwoPi * s.fm_grid_hz[j]) * (s.te_s[s.pair_k[p]] - s.te_s[s.pair_l[p]]);
            s.pair_phase_re(j, p) = std::cos(angle);
            s.pair_phase_im(j, p) = std::sin(angle);
        }
    return s;
}

DemodulatedVoxel demodulate(const FieldSearch &s, const std::complex<double> *signal, double fm_hz) {
    DemodulatedVoxel v;
    for (int k = 0; k < s.n_echoes; ++k) {
        v.power[k] = std::norm(signal[k]);
        v.energy += v.power[k];
    }
    for (int p = 0; p < s.n_pairs; ++p) {
        const int k = s.pair_k[p], l = s.pair_l[p];
        const double angle = (kTwoPi * fm_hz) * (s.te_s[k] - s.te_s[l]);
        const std::complex<double> q = 2.0 * std::conj(signal[k]) * signal[l] * std::polar(1.0, angle);
        v.products[p] = q.real();
        v.products[s.n_pairs + p] = q.imag();
    }
    return v;
}

double residual(const FieldSearch &s, const DemodulatedVoxel &v, const double *diag, const double *stacked_pairs) {
    double explained = 0.0;
    for (int k = 0; k < s.n_echoes; ++k) explained += diag[k] * v.power[k];
    for (int p = 0; p < 2 * s.n_pairs; ++p) explained += stacked_pairs[p] * v.products[p];
    return std::isnan(v.energy) ? v.energy : std::max(0.0, v.energy - explained);
}

double voxel_residual(const FieldSearch &s, const std::complex<double> *signal, double fm_hz, double r2) {
    double diag[kMaxEchoes], pairs[2 * kMaxPairs];
    projector(s, r2, diag, pairs);
    return residual(s, demodulate(s, signal, fm_hz), diag, pairs);
}

// The residual curve: for every field value, the residual minimised over the R2* grid. The explained
// energies of all grid pairs come from one matrix product [Re q, Im q] x [Re H; -Im H].
static void residual_curve(const FieldSearch &s, const std::complex<double> *signal, CandidateScratch &w) {
    const int n_fm = static_cast<int>(s.fm_grid_hz.size()), np = s.n_pairs;
    Eigen::VectorXd power(s.n_echoes);
    for (int k = 0; k < s.n_echoes; ++k) power[k] = std::norm(signal[k]);
    const double energy = power.sum();
    w.diag_energy.noalias() = power.transpose() * s.proj_diag;  // independent of the field value
    w.products.resize(n_fm, 2 * np);
    for (int p = 0; p < np; ++p) {
        // The factor 2 of the k < l half of the Hermitian form.
        const std::complex<double> prod = 2.0 * std::conj(signal[s.pair_k[p]]) * signal[s.pair_l[p]];
        w.products.col(p) = prod.real() * s.pair_phase_re.col(p) - prod.imag() * s.pair_phase_im.col(p);
        w.products.col(np + p) = prod.real() * s.pair_phase_im.col(p) + prod.imag() * s.pair_phase_re.col(p);
    }
    w.explained.noalias() = w.products * s.proj_pairs;
    w.explained.rowwise() += w.diag_energy;
    for (int j = 0; j < n_fm; ++j) {
        // NaN data make `energy` NaN, and the curve NaN everywhere.
        w.curve[j] = std::isnan(energy) ? energy : std::max(0.0, energy - w.explained.row(j).maxCoeff());
    }
}

int find_candidates(const FieldSearch &s, const std::complex<double> *signal, int max_candidates,
                    CandidateScratch &w, Candidate *out) {
    const int n = static_cast<int>(s.fm_grid_hz.size());
    w.curve.resize(n);
    residual_curve(s, signal, w);

    // Local minima: strictly below the left neighbour and not above the right one, so a flat-bottomed
    // minimum is counted once. The ends wrap when the residual is periodic; otherwise an end counts as a
    // minimum against its only neighbour.
    const bool wraps = s.period.exactly_periodic;
    auto at = [&](int j) { return w.curve[(j + n) % n]; };
    w.minima.clear();
    for (int j = 0; j < n; ++j) {
        const bool below_left = (j > 0 || wraps) ? w.curve[j] < at(j - 1) : !std::isnan(w.curve[j]);
        const bool not_above_right = (j < n - 1 || wraps) ? w.curve[j] <= at(j + 1) : !std::isnan(w.curve[j]);
        if (below_left && not_above_right) w.minima.push_back(j);
    }
    if (w.minima.empty()) {  // a constant curve (no signal): its first lowest point
        auto lower = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };  // NaN last
        const auto lowest = std::min_element(w.curve.begin(), w.curve.end(), lower);
        if (std::isnan(*lowest)) return 0;
        w.minima.push_back(static_cast<int>(lowest - w.curve.begin()));
    }
    std::sort(w.minima.begin(), w.minima.end(), [&](int a, int b) { return w.curve[a] < w.curve[b]; });

    const int n_out = std::min<int>(max_candidates, static_cast<int>(w.minima.size()));
    const double step = s.fm_step_hz();
    for (int c = 0; c < n_out; ++c) {
        const int j = w.minima[c];
        double offset = 0.0, value = w.curve[j];
        if (wraps || (j > 0 && j < n - 1)) parabolic_vertex(at(j - 1), w.curve[j], at(j + 1), offset, value);
        out[c] = {s.fm_grid_hz[j] + offset * step, value};
    }
    // The refined residuals can reorder candidates that were nearly equal on the grid.
    std::sort(out, out + n_out, [](const Candidate &a, const Candidate &b) { return a.residual < b.residual; });
    return n_out;
}

}  // namespace orvex::regularized
