// synthetic_pixels.hpp - synthetic multi-echo slices with known truth for the fitter tests.
//
// A SyntheticSlice owns every array that the boundary records point to (images, the seven initial maps,
// the eight outputs) and fills the records, so a test sets truths, initial values and the mask pixel by
// pixel and calls an entry point. Signals are computed here with std::complex, independently of the
// fitters' own arithmetic:
//
//     S_k = (W w + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k),   c_k = sum_p a_p exp(i 2 pi f_p t_k),
//
// f_p = 42.58 B0 ppm_p (Hz), with the value of 2 pi chosen by the caller (each fitter has its own).
// The outputs are pre-filled with a sentinel so a test can tell written elements from untouched ones.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/QR>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "orvex.h"

namespace orvex_test {

using cplx = std::complex<double>;

// Value written into every output element before a call.
inline constexpr double kUntouched = -12345.0;

struct PixelTruth {
    cplx water;
    cplx fat;
    double r2star_per_s;
    double fieldmap_hz;
};

// A six-peak fat spectrum of the kind used for liver at 3 T (positions relative to water, ppm).
struct FatPeak {
    double ppm, amp;
};
inline const std::vector<FatPeak> &six_peak_fat() {
    static const std::vector<FatPeak> peaks{{-3.80, 0.087}, {-3.40, 0.693}, {-2.60, 0.128},
                                           {-1.94, 0.004}, {-0.39, 0.039}, {0.60, 0.048}};
    return peaks;
}

// nTE echoes starting at first_s and spaced by spacing_s (a 3 T protocol by default).
inline std::vector<double> echo_times_s(int nTE, double first_s = 1.2e-3, double spacing_s = 1.0e-3) {
    std::vector<double> te(nTE);
    for (int k = 0; k < nTE; ++k) te[k] = first_s + spacing_s * k;
    return te;
}

class SyntheticSlice {
public:
    int nx, ny, nTE;
    imDataParams_str im{};
    algoParams_str algo{};
    initParams_str init{};
    outParams_str out{};

    std::vector<double> images_r, images_i;
    std::vector<double> water_r_init, fat_r_init, water_i_init, fat_i_init, r2s_init, fm_init, mask;
    std::vector<double> r2starmap, fm, wat_r, fat_r, wat_i, fat_i, fit_r, fit_i;

    SyntheticSlice(int nx_, int ny_, const std::vector<double> &te_s, double field_strength_t = 3.0,
                   const std::vector<FatPeak> &fat = six_peak_fat(), double water_amp = 1.0)
        : nx(nx_), ny(ny_), nTE(static_cast<int>(te_s.size())) {
        const std::size_t plane = plane_size(), stack = plane * nTE;
        images_r.assign(stack, 0.0);
        images_i.assign(stack, 0.0);
        for (auto *v : {&water_r_init, &fat_r_init, &water_i_init, &fat_i_init, &r2s_init, &fm_init})
            v->assign(plane, 0.0);
        mask.assign(plane, 1.0);
        for (auto *v : {&r2starmap, &fm, &wat_r, &fat_r, &wat_i, &fat_i}) v->assign(plane, kUntouched);
        fit_r.assign(stack, kUntouched);
        fit_i.assign(stack, kUntouched);

        for (int k = 0; k < nTE; ++k) im.te[k] = te_s[k];
        im.nTE = nTE;
        im.field_strength = field_strength_t;
        im.precession_clockwise = 1.0;
        im.images_r = images_r.data();
        im.images_i = images_i.data();
        im.nx = nx;
        im.ny = ny;

        algo.water_amp[0] = water_amp;
        algo.n_fat_peaks = static_cast<int32_t>(fat.size());
        for (std::size_t p = 0; p < fat.size(); ++p) {
            algo.fat_amp[p] = fat[p].amp;
            algo.fat_freq_ppm[p] = fat[p].ppm;
        }

        init = {water_r_init.data(), fat_r_init.data(), water_i_init.data(), fat_i_init.data(),
                r2s_init.data(),     fm_init.data(),    mask.data()};
        out = {r2starmap.data(), fm.data(),    wat_r.data(), fat_r.data(),
               wat_i.data(),     fat_i.data(), fit_r.data(), fit_i.data()};
    }
    SyntheticSlice(const SyntheticSlice &) = delete;  // the records point into this object
    SyntheticSlice &operator=(const SyntheticSlice &) = delete;

    std::size_t plane_size() const { return static_cast<std::size_t>(nx) * ny; }
    std::size_t at(std::size_t p, int k) const { return p + plane_size() * k; }

    // The fat basis c_k of echo k with the given value of 2 pi.
    cplx fat_basis(int k, double two_pi) const {
        cplx c = 0.0;
        const double hz_per_ppm = 42.58 * im.field_strength;
        for (int p = 0; p < algo.n_fat_peaks; ++p) {
            const double theta = (two_pi * im.te[k]) * (hz_per_ppm * algo.fat_freq_ppm[p]);
            c += algo.fat_amp[p] * cplx(std::cos(theta), std::sin(theta));
        }
        return c;
    }

    cplx model_signal(const PixelTruth &t, int k, double two_pi) const {
        const double te = im.te[k];
        const cplx amplitude = t.water * algo.water_amp[0] + t.fat * fat_basis(k, two_pi);
        return amplitude * std::exp(-t.r2star_per_s * te) * std::polar(1.0, two_pi * t.fieldmap_hz * te);
    }

    void set_signal(std::size_t p, const PixelTruth &t, double two_pi) {
        for (int k = 0; k < nTE; ++k) {
            const cplx s = model_signal(t, k, two_pi);
            images_r[at(p, k)] = s.real();
            images_i[at(p, k)] = s.imag();
        }
    }

    void set_init(std::size_t p, const PixelTruth &t) {
        water_r_init[p] = t.water.real();
        water_i_init[p] = t.water.imag();
        fat_r_init[p] = t.fat.real();
        fat_i_init[p] = t.fat.imag();
        r2s_init[p] = t.r2star_per_s;
        fm_init[p] = t.fieldmap_hz;
    }

    cplx echo(std::size_t p, int k) const { return {images_r[at(p, k)], images_i[at(p, k)]}; }
    cplx fitted(std::size_t p, int k) const { return {fit_r[at(p, k)], fit_i[at(p, k)]}; }

    // Least-squares water and fat amplitudes of pixel p at a given R2* and field map (complex QR).
    std::pair<cplx, cplx> least_squares_amplitudes(std::size_t p, double r2star_per_s, double fieldmap_hz,
                                                   double two_pi) const {
        Eigen::MatrixXcd a(nTE, 2);
        Eigen::VectorXcd y(nTE);
        for (int k = 0; k < nTE; ++k) {
            const cplx decay = std::exp(cplx(-r2star_per_s * im.te[k], two_pi * fieldmap_hz * im.te[k]));
            a(k, 0) = algo.water_amp[0] * decay;
            a(k, 1) = fat_basis(k, two_pi) * decay;
            y[k] = echo(p, k);
        }
        const Eigen::Vector2cd c = a.colPivHouseholderQr().solve(y);
        return {c[0], c[1]};
    }

    // Complex white Gaussian noise of standard deviation sigma in each of the real and imaginary parts.
    void add_noise(double sigma, unsigned seed) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, sigma);
        for (std::size_t i = 0; i < images_r.size(); ++i) {
            images_r[i] += noise(rng);
            images_i[i] += noise(rng);
        }
    }

    // Conjugates the images in the caller's arrays (what the fitters do internally for flag <= 0).
    void conjugate_images() {
        for (double &v : images_i) v = -v;
    }
};

// A spread of tissue-like truths: water and fat magnitudes 0..100 (arbitrary units) on one random common
// phase, R2* 20..80 1/s, field map -80..80 Hz.
inline std::vector<PixelTruth> random_truths(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> amp(0.0, 100.0), phase(-M_PI, M_PI), r2(20.0, 80.0),
        fm(-80.0, 80.0);
    std::vector<PixelTruth> truths(n);
    for (auto &t : truths) {
        const double ph = phase(rng);
        t.water = std::polar(amp(rng), ph);
        t.fat = std::polar(amp(rng), ph);
        t.r2star_per_s = r2(rng);
        t.fieldmap_hz = fm(rng);
    }
    return truths;
}

// Tolerances of a simulate-then-fit round trip: R2* in 1/s, field map in Hz, and the distance |fitted -
// true| of the complex water and fat amplitudes (signal units).
struct RoundTripTolerance {
    double r2star_per_s, fieldmap_hz, amplitude;
};

// The simulate-then-fit round trip of the per-pixel fits: one pixel per truth holding the noise-free model
// signal of that truth (with the fit's own value of 2 pi) at six echoes, started at start(truth), fitted by
// fit(slice), every result within `tol` of its truth. Returns the slice for the caller's checks of what
// differs between the fits (the fitted signal, the magnitude echo).
template <class Start, class Fit>
std::unique_ptr<SyntheticSlice> simulate_and_fit(const std::vector<PixelTruth> &truths, double two_pi, Start start,
                                                 Fit fit, const RoundTripTolerance &tol) {
    auto s = std::make_unique<SyntheticSlice>(static_cast<int>(truths.size()), 1, echo_times_s(6));
    for (std::size_t p = 0; p < truths.size(); ++p) {
        s->set_signal(p, truths[p], two_pi);
        s->set_init(p, start(truths[p]));
    }
    fit(*s);
    EXPECT_STREQ(orvex_last_error(), "");
    for (std::size_t p = 0; p < truths.size(); ++p) {
        SCOPED_TRACE(p);
        const PixelTruth &t = truths[p];
        EXPECT_NEAR(s->r2starmap[p], t.r2star_per_s, tol.r2star_per_s);
        EXPECT_NEAR(s->fm[p], t.fieldmap_hz, tol.fieldmap_hz);
        EXPECT_LT(std::abs(cplx(s->wat_r[p], s->wat_i[p]) - t.water), tol.amplitude);
        EXPECT_LT(std::abs(cplx(s->fat_r[p], s->fat_i[p]) - t.fat), tol.amplitude);
    }
    return s;
}

}  // namespace orvex_test
