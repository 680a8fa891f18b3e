// field_candidates.cpp - tables and per-voxel local minima of the variable-projection residual over one
// aliasing period (model and expansion in field_candidates.hpp).
#include "regularized/field_candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/echo_model.hpp"
#include "core/lag_residual.hpp"
#include "core/projection_residual.hpp"
#include "core/water_fat_projection.hpp"
#include "regularized/two_point_candidates.hpp"

namespace orvex::regularized {
namespace {

constexpr int kMaxPeriodMultiple = 8;
constexpr int kMinFmSamples = 64;
constexpr int kMaxFmSamples = 4096;
constexpr double kSamplesPerMinimumWidth = 16.0;

// The common step s that fits the echo times best with the whole multiples n_k = round((t_k - t_0) / s) of
// a first guess: least squares through t_0, s = sum n_k (t_k - t_0) / sum n_k^2 (one refinement of the
// multiples with the fitted step). Fitting the step, rather than taking the smallest spacing, keeps a long
// train whose spacings were rounded (0.618, 0.618, 0.620 ms ...) from accumulating the rounding.
double fitted_step(const std::vector<double> &sorted_te, double guess) {
    double step = guess;
    for (int pass = 0; pass < 2; ++pass) {
        double num = 0.0, den = 0.0;
        for (double t : sorted_te) {
            const double n = std::nearbyint((t - sorted_te[0]) / step);
            num += n * (t - sorted_te[0]);
            den += n * n;
        }
        if (den > 0.0) step = num / den;
    }
    return step;
}

// Largest phase (rad) that treating the echoes as multiples of `step` misplaces between two aliases of a
// field map one period P = 1/step apart: 2 pi P max_k |t_k - t_0 - n_k step|.
double uniform_phase_error(const std::vector<double> &sorted_te, double step) {
    double worst = 0.0;
    for (double t : sorted_te) {
        const double offset = t - sorted_te[0];
        worst = std::max(worst, std::fabs(offset - std::nearbyint(offset / step) * step));
    }
    return kTwoPi * worst / step;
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

// The step of the lag-domain curve (0: the demodulated form). Echo times on a common step to rounding
// keep it exactly. A train that counts as uniform for the aliasing period, echo k at t_0 + k step up to the
// deviations that scanners' rounding leaves, is evaluated with its fitted step too: treating an echo pair's
// time difference as a multiple of the step then misplaces its phase by at most 2 pi (P/2) 2 max_k |dev_k|,
// the uniform phase error above (<= kMaxAliasPhaseErrorRad), at the ends of the field range +-P/2, which
// moves each echo's model by less than the noise, as for the period itself. The curve's minima, and the
// field map read off them, move by a small fraction of a field sample; R2* and the amplitudes are fitted
// afterwards with the true echo times.
double lag_curve_step(const std::vector<double> &te_s, const AliasingPeriod &period) {
    const int n = static_cast<int>(te_s.size());
    const double exact = lag::uniform_echo_spacing(n, te_s.data(), 0.5 * period.period_hz);
    if (exact != 0.0 || !period.periodic || period.multiple != 1) return exact;
    const double step = 1.0 / period.period_hz;
    for (int k = 0; k < n; ++k)  // the lag form needs the echoes in order, one step apart
        if (std::nearbyint((te_s[k] - te_s[0]) / step) != static_cast<double>(k)) return 0.0;
    return step;
}

}  // namespace

AliasingPeriod find_aliasing_period(const std::vector<double> &te_s) {
    std::vector<double> sorted(te_s);
    std::sort(sorted.begin(), sorted.end());
    double dt_min = std::numeric_limits<double>::infinity();
    for (std::size_t k = 1; k < sorted.size(); ++k) dt_min = std::min(dt_min, sorted[k] - sorted[k - 1]);
    for (int m = 1; m <= kMaxPeriodMultiple; ++m) {
        const double step = fitted_step(sorted, dt_min / m);
        if (uniform_phase_error(sorted, step) <= kMaxAliasPhaseErrorRad) return {1.0 / step, m, true};
    }
    return {kMaxPeriodMultiple / dt_min, kMaxPeriodMultiple, false};
}

int automatic_fm_samples(const AliasingPeriod &period, const std::vector<double> &te_s) {
    const auto [lo, hi] = std::minmax_element(te_s.begin(), te_s.end());
    const double minima_per_period = period.period_hz * (*hi - *lo);
    const double wanted = std::ceil(kSamplesPerMinimumWidth * minima_per_period);
    return static_cast<int>(std::clamp(wanted, double{kMinFmSamples}, double{kMaxFmSamples}));
}

// The Gram of the decayed water and fat columns (the precession cancels in it), factored with the ridge of
// the table-driven search (core/water_fat_projection.hpp). The squares lie on a cache line's start: Eigen
// sums an array from its first element on a packet boundary, the ones before it one by one, so at an
// address that depends on the stack the sum would be formed in an order, and rounded, that depends on the
// calling thread.
ExplainedEnergy explained_energy(const FieldSearch &s, const double *decay) {
    alignas(64) double decay_sq[kMaxEchoes], fat_sq[kMaxEchoes];
    for (int k = 0; k < s.n_echoes; ++k) {
        decay_sq[k] = decay[k] * decay[k];
        fat_sq[k] = std::norm(s.fat_basis[k]);
    }
    return decayed_projection_factors(s.n_echoes, decay_sq, s.fat_basis.data(), fat_sq);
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

    s.decay.resize(s.n_echoes, r2_n);
    s.explained.resize(r2_n);
    for (int i = 0; i < r2_n; ++i) {
        for (int k = 0; k < s.n_echoes; ++k) s.decay(k, i) = std::exp(-(s.r2_grid[i] * s.te_s[k]));
        s.explained[i] = explained_energy(s, s.decay.col(i).data());
    }
    const int rows = (n_fm + kFieldTile - 1) / kFieldTile * kFieldTile;
    s.demodulation_re = Eigen::MatrixXd::Zero(rows, s.n_echoes);
    s.demodulation_im = Eigen::MatrixXd::Zero(rows, s.n_echoes);
    for (int k = 0; k < s.n_echoes; ++k)
        for (int j = 0; j < n_fm; ++j) {
            const double angle = (kTwoPi * s.fm_grid_hz[j]) * s.te_s[k];
            s.demodulation_re(j, k) = std::cos(angle);
            s.demodulation_im(j, k) = -std::sin(angle);
        }
    s.lag_step_s = lag_curve_step(s.te_s, s.period);
    if (s.lag_step_s != 0.0) {
        const int size = lag::kernel_size(s.n_echoes);
        s.lag_kernel = Eigen::MatrixXd::Zero((r2_n + kFieldTile - 1) / kFieldTile * kFieldTile, size);
        std::vector<double> entries(static_cast<std::size_t>(size));
        for (int i = 0; i < r2_n; ++i) {
            lag::kernel_entries(s.n_echoes, s.decay.col(i).data(), s.fat_basis.data(), s.explained[i], entries.data());
            for (int e = 0; e < size; ++e) s.lag_kernel(i, e) = entries[std::size_t(e)];
        }
        const int lags = s.n_echoes - 1;
        s.lag_phases.assign(std::size_t(rows) * std::size_t(2 * lags), 0.0);
        for (int j = 0; j < n_fm; ++j)
            for (int m = 1; m <= lags; ++m) {
                const double angle = kTwoPi * s.fm_grid_hz[j] * (double(m) * s.lag_step_s);
                double *tile = s.lag_phases.data() + std::ptrdiff_t(j / kFieldTile) * 2 * lags * kFieldTile;
                tile[(2 * m - 2) * kFieldTile + j % kFieldTile] = std::cos(angle);
                tile[(2 * m - 1) * kFieldTile + j % kFieldTile] = std::sin(angle);
            }
    }
    return s;
}

double demodulated_residual(const FieldSearch &s, const std::complex<double> *z, double energy,
                            const double *decay, const ExplainedEnergy &f) {
    return projection::demodulated_residual(s.n_echoes, z, s.fat_basis.data(), energy, decay, f);
}

double voxel_residual(const FieldSearch &s, const std::complex<double> *signal, double fieldmap_hz, double r2) {
    std::complex<double> z[kMaxEchoes];
    double decay[kMaxEchoes], energy = 0.0;
    for (int k = 0; k < s.n_echoes; ++k) {
        z[k] = signal[k] * std::polar(1.0, -((kTwoPi * fieldmap_hz) * s.te_s[k]));
        decay[k] = std::exp(-(r2 * s.te_s[k]));
        energy += std::norm(signal[k]);
    }
    return demodulated_residual(s, z, energy, decay, explained_energy(s, decay));
}

// The residual curve: for every field value, the residual minimised over the R2* grid. Field values are
// taken a tile at a time (the lanes of the shared kernel): the voxel is demodulated at the tile's values
// once, then every R2* value costs four fused multiply-adds per echo and value. kFixedEchoes > 0 is the
// echo count known at compile time (see scan_r2_grid), 0 reads it from the search.
template <int kFixedEchoes>
void residual_curve(const FieldSearch &s, const std::complex<double> *signal, CandidateScratch &w) {
    using namespace projection;
    static_assert(kFieldTile == kLanes, "a tile of field values fills the kernel's lanes");
    const int n = kFixedEchoes > 0 ? kFixedEchoes : s.n_echoes, n_fm = static_cast<int>(s.fm_grid_hz.size());
    double energy = 0.0;
    for (int k = 0; k < n; ++k) energy += std::norm(signal[k]);
    const std::size_t part = std::size_t(n) * kLanes;
    w.demodulated.resize(4 * part + kLanes);
    double *z_re = w.demodulated.data(), *z_im = z_re + part, *zf_re = z_im + part, *zf_im = zf_re + part;
    double *energies = zf_im + part;
    std::fill(energies, energies + kLanes, energy);
    const R2Grid grid{n, static_cast<int>(s.r2_grid.size()), s.decay.data(), s.explained.data()};
    for (int t = 0; t < n_fm; t += kFieldTile) {
        for (int k = 0; k < n; ++k) {  // z = s e^{-i theta} and zf = conj(c) z at the tile's field values
            const Lanes dr = load(&s.demodulation_re(t, k)), di = load(&s.demodulation_im(t, k));
            const Lanes sr = splat(signal[k].real()), si = splat(signal[k].imag());
            const Lanes cr = splat(s.fat_basis[k].real()), ci = splat(s.fat_basis[k].imag());
            const Lanes zr = fnmadd(si, di, mul(sr, dr)), zi = fmadd(si, dr, mul(sr, di));
            store(z_re + k * kLanes, zr);
            store(z_im + k * kLanes, zi);
            store(zf_re + k * kLanes, fmadd(ci, zi, mul(cr, zr)));
            store(zf_im + k * kLanes, fnmadd(ci, zr, mul(cr, zi)));
        }
        Lanes lowest, lowest_index;
        scan_r2_grid<kFixedEchoes>({z_re, z_im, zf_re, zf_im, energies}, grid, lowest, lowest_index);
        store(&w.curve[t], lowest);  // the curve has room for whole tiles
    }
    // NaN data make `energy` NaN, and the curve NaN everywhere.
    if (std::isnan(energy)) std::fill(w.curve.begin(), w.curve.begin() + n_fm, energy);
}

// A voxel's lag-domain coefficients (lag::voxel_coefficients) for all R2* values, eight at a time: the
// same operations in the same order, with the R2* values in the lanes. Coefficient j of R2* value i goes to
// coefficients[j * rows + i], rows = the kernel's padded row count.
void lag_coefficients(const FieldSearch &s, int n, const double *power, const double *products,
                      double *coefficients) {
    using namespace projection;
    const std::ptrdiff_t rows = s.lag_kernel.rows();
    for (std::ptrdiff_t block = 0; block < rows; block += kLanes) {
        const double *kernel = s.lag_kernel.data() + block;  // entry e at kernel + e * rows
        double *out = coefficients + block;
        Lanes a0 = splat(0.0);
        for (int l = 0; l < n; ++l) a0 = fmadd(splat(power[l]), load(kernel + l * rows), a0);
        store(out, a0);
        const double *q = products;
        int entry = n;
        for (int m = 1; m < n; ++m) {
            Lanes alpha = splat(0.0), beta = alpha;
            for (int l = 0; l + m < n; ++l, entry += 2, q += 2) {
                const Lanes p = load(kernel + entry * rows), t = load(kernel + (entry + 1) * rows);
                alpha = fmadd(splat(q[1]), t, fmadd(splat(q[0]), p, alpha));
                beta = fnmadd(splat(q[1]), p, fmadd(splat(q[0]), t, beta));
            }
            store(out + (2 * m - 1) * rows, alpha);
            store(out + 2 * m * rows, beta);
        }
    }
}

// The residual curve in the lag domain (core/lag_residual.hpp): the voxel's 2N - 1 coefficients of every
// R2* value once, then every tile of field values costs 2(N - 1) fused multiply-adds per value and R2*
// value against the cosine and sine table. The R2* values are taken in order and a value replaces the
// curve's only where strictly smaller, as in scan_r2_grid.
template <int kFixedEchoes>
void lag_residual_curve(const FieldSearch &s, const std::complex<double> *signal, CandidateScratch &w) {
    using namespace projection;
    const int n = kFixedEchoes > 0 ? kFixedEchoes : s.n_echoes, lags = n - 1;
    const int n_tiles = static_cast<int>(w.curve.size()) / kFieldTile;
    const std::ptrdiff_t rows = s.lag_kernel.rows();
    double energy = 0.0;
    for (int k = 0; k < n; ++k) energy += std::norm(signal[k]);
    std::fill(w.curve.begin(), w.curve.end(), std::numeric_limits<double>::infinity());
    // power (n), pair products (n (n - 1)), then, from the next whole tile (the lanes are stored there), the
    // coefficients ((2n - 1) x rows)
    const std::size_t products_end = std::size_t(n * n + kLanes - 1) / kLanes * kLanes;
    w.coefficients.resize(products_end + std::size_t(2 * n - 1) * std::size_t(rows));
    double *power = w.coefficients.data(), *products = power + n, *coefficients = power + products_end;
    lag::voxel_pair_products(n, signal, power, products);
    lag_coefficients(s, n, power, products, coefficients);
    for (int i = 0; i < static_cast<int>(s.r2_grid.size()); ++i) {
        double c[2 * kMaxEchoes - 1];
        for (int j = 0; j < 2 * n - 1; ++j) c[j] = coefficients[j * rows + i];
        const double *phases = s.lag_phases.data();
        for (int t = 0; t < n_tiles; ++t, phases += 2 * lags * kFieldTile) {
            Lanes even = splat(c[0]), odd = splat(0.0);
            for (int m = 1; m <= lags; ++m) {
                even = fmadd(splat(c[2 * m - 1]), load(phases + (2 * m - 2) * kFieldTile), even);
                odd = fmadd(splat(c[2 * m]), load(phases + (2 * m - 1) * kFieldTile), odd);
            }
            const Lanes r = clamp_at_zero(add(even, odd));
            double *curve = w.curve.data() + std::ptrdiff_t{t} * kFieldTile;
            const Lanes lowest = load(curve);
            store(curve, select(less_than(r, lowest), r, lowest));
        }
    }
    // NaN data make `energy` NaN, and the curve NaN everywhere.
    if (std::isnan(energy)) std::fill(w.curve.begin(), w.curve.begin() + s.fm_grid_hz.size(), energy);
}

// The residual curve (in the lag domain when the echo times lie on a common step), for the echo counts of
// common protocols compiled with their count (the echo loop unrolled), any other count with the count read
// at run time: the same arithmetic either way.
void residual_curve(const FieldSearch &s, const std::complex<double> *signal, CandidateScratch &w) {
    projection::with_fixed_echo_count(s.n_echoes, [&](auto fixed) {
        constexpr int kFixedEchoes = decltype(fixed)::value;
        if (s.lag_step_s != 0.0)
            lag_residual_curve<kFixedEchoes>(s, signal, w);
        else
            residual_curve<kFixedEchoes>(s, signal, w);
    });
}

int find_candidates(const FieldSearch &s, const std::complex<double> *signal, int max_candidates,
                    CandidateScratch &w, Candidate *out) {
    if (s.n_echoes == 2) {  // the residual curve is zero everywhere: the magnitudes' two solutions instead
        Candidate two[2];
        const int n_out = std::min(max_candidates, two_point_candidates(s, signal, two));
        std::copy(two, two + n_out, out);
        return n_out;
    }
    const int n = static_cast<int>(s.fm_grid_hz.size());
    w.curve.resize(std::size_t(n + kFieldTile - 1) / kFieldTile * kFieldTile);
    residual_curve(s, signal, w);

    // Local minima: strictly below the left neighbour and not above the right one, so a flat-bottomed
    // minimum is counted once. The ends wrap when the residual is periodic; otherwise an end counts as a
    // minimum against its only neighbour. The ends are taken apart, so the loop over the inside needs no
    // wrapped indices.
    const bool wraps = s.period.periodic;
    const double *curve = w.curve.data();
    auto at = [&](int j) { return curve[j < 0 ? j + n : (j >= n ? j - n : j)]; };
    auto is_minimum = [&](int j) {
        const bool below_left = (j > 0 || wraps) ? curve[j] < at(j - 1) : !std::isnan(curve[j]);
        const bool not_above_right = (j < n - 1 || wraps) ? curve[j] <= at(j + 1) : !std::isnan(curve[j]);
        return below_left && not_above_right;
    };
    w.minima.clear();
    if (is_minimum(0)) w.minima.push_back(0);
    for (int j = 1; j < n - 1; ++j)
        if (curve[j] < curve[j - 1] && curve[j] <= curve[j + 1]) w.minima.push_back(j);
    if (n > 1 && is_minimum(n - 1)) w.minima.push_back(n - 1);
    if (w.minima.empty()) {  // a constant curve (no signal): its first lowest point
        auto lower = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };  // NaN last
        const double *lowest = std::min_element(curve, curve + n, lower);
        if (std::isnan(*lowest)) return 0;
        w.minima.push_back(static_cast<int>(lowest - curve));
    }
    std::sort(w.minima.begin(), w.minima.end(), [&](int a, int b) { return curve[a] < curve[b]; });

    const int n_out = std::min<int>(max_candidates, static_cast<int>(w.minima.size()));
    const double step = s.fm_step_hz();
    for (int c = 0; c < n_out; ++c) {
        const int j = w.minima[c];
        double offset = 0.0, value = curve[j];
        if (wraps || (j > 0 && j < n - 1)) parabolic_vertex(at(j - 1), curve[j], at(j + 1), offset, value);
        out[c] = {s.fm_grid_hz[j] + offset * step, value};
    }
    // The refined residuals can reorder candidates that were nearly equal on the grid.
    std::sort(out, out + n_out, [](const Candidate &a, const Candidate &b) { return a.residual < b.residual; });
    return n_out;
}

}  // namespace orvex::regularized
