// model_residuals.cpp - per-voxel residual energies at a reconstruction's estimate (physics in
// model_residuals.hpp) and their maps, the computation behind orvex_model_residuals.
//
// The maps' computation reads the images (conjugated when precession_clockwise <= 0, as every entry point does)
// and a reconstruction's maps, computes the residuals of the voxels inside the maps' mask into private
// storage on a pool of n_threads threads (each voxel from its own inputs alone: bit-identical for every
// count) and copies them to the caller's planes at the end, so a refused or failed call writes nothing.
#include "core/model_residuals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "core/echo_model.hpp"
#include "orvex.h"
#include "core/thread_pool.hpp"

namespace orvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// |z|^2 as re^2 + im^2: libstdc++'s std::norm squares std::abs (a hypot) unless compiled for fast math.
double squared_magnitude(std::complex<double> z) { return z.real() * z.real() + z.imag() * z.imag(); }

// a b and conj(a) b in plain arithmetic: the library's complex product checks every result for NaN to
// rescue infinite operands, several times per echo and voxel here.
std::complex<double> times(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
std::complex<double> conj_times(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}

// The fat share t of the other species' nearest explanation (NaN for amplitudes both 0 or not finite).
double other_species_share(std::complex<double> water, std::complex<double> fat) {
    // The magnitudes in units of the largest part, so that their squares neither overflow nor underflow:
    // what std::abs's hypot guarantees, at several times the cost.
    const double unit = std::max({std::fabs(water.real()), std::fabs(water.imag()), std::fabs(fat.real()),
                                  std::fabs(fat.imag())});
    const std::complex<double> w(water.real() / unit, water.imag() / unit), f(fat.real() / unit, fat.imag() / unit);
    const double fat_size = std::sqrt(squared_magnitude(f));
    const double share = fat_size / (std::sqrt(squared_magnitude(w)) + fat_size);
    if (std::isnan(share)) return kNaN;
    return share < 0.5 ? std::max(0.5, share + kSwapShareChange) : std::min(0.5, share - kSwapShareChange);
}

// max over |v| = 1 of |g^H y|^2 / |g|^2, g = (1 - t) v w + t f, from the inner products wy = w^H y,
// fy = f^H y, ww = |w|^2, ff = |f|^2, wf = w^H f (model_residuals.hpp).
double best_explained_energy(std::complex<double> wy, std::complex<double> fy, double ww, double ff,
                             std::complex<double> wf, double t) {
    const double mix = 2.0 * t * (1.0 - t), water_weight = (1.0 - t) * (1.0 - t), fat_weight = t * t;
    const double p0 = water_weight * squared_magnitude(wy) + fat_weight * squared_magnitude(fy);
    const std::complex<double> p1 = mix * (std::conj(wy) * fy);
    const double q0 = water_weight * ww + fat_weight * ff;
    const std::complex<double> q1 = mix * std::conj(wf);
    const std::complex<double> c = p0 * q1 - q0 * p1;
    const double size = std::sqrt(squared_magnitude(c));  // c's parts are of the order of n_echoes^3
    const double level = size > 0.0 ? std::clamp(-(q1 * std::conj(p1)).imag() / size, -1.0, 1.0) : 0.0;
    // v = exp(i (angle - arg c)) for angle = arcsin(level) and pi - arcsin(level), without transcendental
    // functions: exp(i angle) = +-sqrt(1 - level^2) + i level, exp(-i arg c) = conj(c) / |c| (1 where c = 0).
    const std::complex<double> rotation = size > 0.0 ? std::conj(c) / size : std::complex<double>(1.0);
    const double root = std::sqrt(1.0 - level * level);
    double best = -std::numeric_limits<double>::infinity();
    for (double cosine : {root, -root}) {
        const std::complex<double> v = std::complex<double>(cosine, level) * rotation;
        const double ratio = (p0 + (p1 * v).real()) / (q0 + (q1 * v).real());
        best = std::isnan(ratio) || std::isnan(best) ? kNaN : std::max(best, ratio);
    }
    return best;
}

// The unit water signal w_k = exp(-r t_k) exp(i 2 pi f t_k) of a voxel, part by part (arrays of
// std::complex would be zeroed on construction, for every voxel), and the decays exp(-r t_k).
struct UnitSignal {
    double re[ORVEX_MAX_ECHOES], im[ORVEX_MAX_ECHOES], decay[ORVEX_MAX_ECHOES];
};

// R_s of model_residuals.hpp from the voxel's echoes and unit water signal (fat: w_k c_k).
double other_species_residual(const ResidualModel &m, const std::complex<double> *signal, const UnitSignal &w,
                              double share) {
    const std::size_t n = m.te_s.size();
    double scale = 0.0, largest_decay = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        scale = std::max({scale, std::fabs(signal[k].real()), std::fabs(signal[k].imag())});
        largest_decay = std::max(largest_decay, w.decay[k]);
    }
    std::complex<double> wy = 0.0, fy = 0.0, wf = 0.0;
    double ww = 0.0, ff = 0.0, energy = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // Each part divided apart: a complex division would take the reciprocal of a subnormal divisor.
        const std::complex<double> y(signal[k].real() / scale, signal[k].imag() / scale);
        const std::complex<double> water(w.re[k] / largest_decay, w.im[k] / largest_decay);
        const std::complex<double> fat = times(water, m.fat_basis[k]);
        wy += conj_times(water, y);
        fy += conj_times(fat, y);
        wf += conj_times(water, fat);
        ww += squared_magnitude(water);
        ff += squared_magnitude(fat);
        energy += squared_magnitude(y);
    }
    return scale * scale * (energy - best_explained_energy(wy, fy, ww, ff, wf, share));
}

}  // namespace

VoxelResiduals model_residuals(const ResidualModel &m, const std::complex<double> *signal,
                               std::complex<double> water, std::complex<double> fat, double r2star_per_s,
                               double fieldmap_hz) {
    const std::size_t n = m.te_s.size();
    UnitSignal w;
    double misfit = 0.0, fit_view = 0.0;
    bool finite = std::isfinite(water.real()) && std::isfinite(water.imag()) && std::isfinite(fat.real()) &&
                  std::isfinite(fat.imag()) && std::isfinite(r2star_per_s) && std::isfinite(fieldmap_hz);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = m.te_s[k];
        w.decay[k] = std::exp(-(r2star_per_s * t));
        const double angle = (kTwoPi * fieldmap_hz) * t;
        const std::complex<double> unit(w.decay[k] * std::cos(angle), w.decay[k] * std::sin(angle));
        w.re[k] = unit.real();
        w.im[k] = unit.imag();
        // (W + F c_k) w_k: the amplitudes' signal at echo time 0, then its decay and precession
        const std::complex<double> fitted = times(water + times(fat, m.fat_basis[k]), unit);
        const double squared = squared_magnitude(signal[k] - fitted);
        misfit += squared;
        if (static_cast<int>(k) < m.magnitude_echoes) {
            const double magnitudes = std::abs(signal[k]) - std::abs(fitted);
            fit_view += magnitudes * magnitudes;
        } else {
            fit_view += squared;
        }
        finite = finite && std::isfinite(signal[k].real()) && std::isfinite(signal[k].imag());
    }
    const double other = finite ? other_species_residual(m, signal, w, other_species_share(water, fat)) : kNaN;
    return {misfit, fit_view, other};
}

namespace {

constexpr int64_t kVoxelsPerRange = 1024;

void require(bool condition, const std::string &what) {
    if (!condition) throw InvalidRecord(what);
}

void validate(int32_t model, const imDataParams_str *im, const algoParams_str *algo, const lutOutParams_str *maps,
              const double *misfit, const double *fit_view, const double *other_species, int32_t n_threads) {
    require(model >= ORVEX_MODEL_COMPLEX && model <= ORVEX_MODEL_COMMON_PHASE, "unknown model " + std::to_string(model));
    require(im && algo && maps, "null record pointer");
    require(im->images_r && im->images_i, "null image pointer");
    require(maps->r2starmap && maps->fm && maps->mask && maps->wat_r && maps->fat_r && maps->wat_i && maps->fat_i,
            "null map pointer");
    require(misfit && fit_view && other_species, "null output pointer");
    require(im->nx > 0 && im->ny > 0, "the image must have nx > 0 and ny > 0");
    require(im->nTE >= 1 && im->nTE <= ORVEX_MAX_ECHOES, "nTE must be between 1 and 32");
    require(std::all_of(im->te, im->te + im->nTE, [](double t) { return std::isfinite(t); }), "non-finite echo time");
    require(std::isfinite(im->field_strength), "non-finite field_strength");
    require(n_threads <= ThreadPool::kMaxThreads, "n_threads must be at most 256");
}

// The leading echoes the form of the fit `model_number` (ORVEX_MODEL_*) sees by their magnitude.
int magnitude_echoes(int32_t model_number) {
    switch (model_number) {
        case ORVEX_MODEL_MAGNITUDE: return ORVEX_MAX_ECHOES;
        case ORVEX_MODEL_MIXED: return 1;
        default: return 0;  // complex, variable projection and common phase: every echo complex
    }
}

void compute_residuals(int32_t model_number, const imDataParams_str &im, const algoParams_str &algo,
                       const lutOutParams_str &maps, double *misfit, double *fit_view, double *other_species,
                       int32_t n_threads) {
    EchoModel echo_model;
    initialize_echo_model(im, algo, kTwoPi, echo_model);
    ResidualModel model{echo_model.te, std::vector<std::complex<double>>(echo_model.nTE),
                        magnitude_echoes(model_number)};
    for (int k = 0; k < echo_model.nTE; ++k) model.fat_basis[k] = {echo_model.fat_basis_r[k], echo_model.fat_basis_i[k]};
    const int64_t plane = echo_model.plane_size();
    const double sign = conjugates_data(im.precession_clockwise) ? -1.0 : 1.0;
    std::vector<VoxelResiduals> result(allocation_size(plane));
    ThreadPool pool(pool_size(n_threads));
    pool.parallel_for(plane, kVoxelsPerRange, [&](int64_t first, int64_t last, int) {
        std::complex<double> signal[ORVEX_MAX_ECHOES];
        for (int64_t p = first; p < last; ++p) {
            if (!(maps.mask[p] > 0.5)) {
                result[p] = {kNaN, kNaN, kNaN};
                continue;
            }
            for (int k = 0; k < im.nTE; ++k) signal[k] = {im.images_r[p + k * plane], sign * im.images_i[p + k * plane]};
            result[p] = model_residuals(model, signal, {maps.wat_r[p], maps.wat_i[p]}, {maps.fat_r[p], maps.fat_i[p]},
                                        maps.r2starmap[p], maps.fm[p]);
        }
    });
    for (int64_t p = 0; p < plane; ++p) {
        misfit[p] = result[p].misfit;
        fit_view[p] = result[p].fit_view;
        other_species[p] = result[p].other_species;
    }
}

}  // namespace

void model_residual_maps(int32_t model, const imDataParams_str *im, const algoParams_str *algo,
                         const lutOutParams_str *maps, double *misfit, double *fit_view, double *other_species,
                         int32_t n_threads) {
    validate(model, im, algo, maps, misfit, fit_view, other_species, n_threads);
    compute_residuals(model, *im, *algo, *maps, misfit, fit_view, other_species, n_threads);
}

}  // namespace orvex
