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
        if (all_spacings_are_multiples(sorted, dt_min / m)) return {m / dt_min, true};
    return {kMaxPeriodMultiple / dt_min, false};
}

int automatic_fm_samples(const AliasingPeriod &period, const std::vector<double> &te_s) {
    const auto [lo, hi] = std::minmax_element(te_s.begin(), te_s.end());
    const double minima_per_period = period.period_hz * (*hi - *lo);
    const double wanted = std::ceil(kSamplesPerMinimumWidth * minima_per_period);
    return static_cast<int>(std::clamp(wanted, double{kMinFmSamples}, double{kMaxFmSamples}));
}

void projector(const FieldSearch &s, double r2, double *diag, double *pair_re, double *pair_im) {
    double decay[32];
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
        pair_re[p] = h.real();
        pair_im[p] = h.imag();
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
    s.proj_diag.resize(std::size_t(r2_n) * s.n_echoes);
    s.proj_pair_re.resize(std::size_t(r2_n) * s.n_pairs);
    s.proj_pair_im.resize(std::size_t(r2_n) * s.n_pairs);
    for (int i = 0; i < r2_n; ++i)
        projector(s, s.r2_grid[i], &s.proj_diag[std::size_t(i) * s.n_echoes], &s.proj_pair_re[std::size_t(i) * s.n_pairs],
                  &s.proj_pair_im[std::size_t(i) * s.n_pairs]);

    s.pair_phase_re.resize(std::size_t(n_fm) * s.n_pairs);
    s.pair_phase_im.resize(std::size_t(n_fm) * s.n_pairs);
    for (int j = 0; j < n_fm; ++j)
        for (int p = 0; p < s.n_pairs; ++p) {
            const double angle = (kTwoPi * s.fm_grid_hz[j]) * (s.te_s[s.pair_k[p]] - s.te_s[s.pair_l[p]]);
            s.pair_phase_re[std::size_t(j) * s.n_pairs + p] = std::cos(angle);
            s.pair_phase_im[std::size_t(j) * s.n_pairs + p] = std::sin(angle);
        }
    return s;
}

double voxel_residual(const FieldSearch &s, const std::complex<double> *signal, double fm_hz, double r2) {
    double diag[32], pair_re[32 * 31 / 2], pair_im[32 * 31 / 2];
    projector(s, r2, diag, pair_re, pair_im);
    double energy = 0.0, explained = 0.0;
    for (int k = 0; k < s.n_echoes; ++k) {
        energy += std::norm(signal[k]);
        explained += diag[k] * std::norm(signal[k]);
    }
    for (int p = 0; p < s.n_pairs; ++p) {
        const int k = s.pair_k[p], l = s.pair_l[p];
        const double angle = (kTwoPi * fm_hz) * (s.te_s[k] - s.te_s[l]);
        const std::complex<double> q = std::conj(signal[k]) * signal[l] * std::polar(1.0, angle);
        explained += 2.0 * (pair_re[p] * q.real() - pair_im[p] * q.imag());
    }
    return std::max(0.0, energy - explained);
}

// The residual curve: for every field value, the residual minimised over the R2* grid.
static void residual_curve(const FieldSearch &s, const std::complex<double> *signal, CandidateScratch &w) {
    const int n_fm = static_cast<int>(s.fm_grid_hz.size()), n_r2 = static_cast<int>(s.r2_grid.size());
    const int np = s.n_pairs;
    double energy = 0.0;
    for (int k = 0; k < s.n_echoes; ++k) energy += std::norm(signal[k]);
    // The diagonal of the quadratic form does not depend on the field value.
    for (int i = 0; i < n_r2; ++i) {
        double e = 0.0;
        for (int k = 0; k < s.n_echoes; ++k) e += s.proj_diag[std::size_t(i) * s.n_echoes + k] * std::norm(signal[k]);
        w.diag_energy[i] = e;
    }
    double q_re[32 * 31 / 2], q_im[32 * 31 / 2], products_re[32 * 31 / 2], products_im[32 * 31 / 2];
    for (int p = 0; p < np; ++p) {
        const std::complex<double> prod = std::conj(signal[s.pair_k[p]]) * signal[s.pair_l[p]];
        products_re[p] = 2.0 * prod.real();  // the factor 2 of the k < l half of the Hermitian form
        products_im[p] = 2.0 * prod.imag();
    }
    for (int j = 0; j < n_fm; ++j) {
        const double *ph_re = &s.pair_phase_re[std::size_t(j) * np], *ph_im = &s.pair_phase_im[std::size_t(j) * np];
        for (int p = 0; p < np; ++p) {
            q_re[p] = products_re[p] * ph_re[p] - products_im[p] * ph_im[p];
            q_im[p] = products_re[p] * ph_im[p] + products_im[p] * ph_re[p];
        }
        double best_explained = -std::numeric_limits<double>::infinity();
        for (int i = 0; i < n_r2; ++i) {
            const double *h_re = &s.proj_pair_re[std::size_t(i) * np], *h_im = &s.proj_pair_im[std::size_t(i) * np];
            double explained = w.diag_energy[i];
            for (int p = 0; p < np; ++p) explained += h_re[p] * q_re[p] - h_im[p] * q_im[p];
            best_explained = std::max(best_explained, explained);
        }
        // NaN data make `energy` NaN, and the curve NaN everywhere.
        w.curve[j] = std::max(0.0, energy - best_explained);
        if (std::isnan(energy)) w.curve[j] = energy;
    }
}

int find_candidates(const FieldSearch &s, const std::complex<double> *signal, int max_candidates,
                    CandidateScratch &w, Candidate *out) {
    const int n = static_cast<int>(s.fm_grid_hz.size());
    w.curve.resize(n);
    w.diag_energy.resize(s.r2_grid.size());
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
        const auto lowest = std::min_element(w.curve.begin(), w.curve.end(),
                                             [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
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
