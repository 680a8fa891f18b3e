// synthetic_slice.hpp - records and a synthetic water-fat slice for the reconstruction's tests and benchmarks.
//
// LutRecords owns every array the three records point to. Pixel signals follow the reconstruction's model
//     s_k = (W + F c_k) exp(i 2 pi fm t_k) exp(-R2* t_k)
// (c_k: six-peak fat spectrum at 3 T) and are stored as their complex conjugate, the sense in which the
// images reach the library. Output planes start filled with a sentinel so that untouched planes show.
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "lut/basis_tables.hpp"
#include "orvex.h"

namespace orvex_test {

inline constexpr double kSentinel = -12345.0;

struct LutRecords {
    int nx, ny, nTE;
    imDataParams_str im{};
    algoParams_str algo{};
    lutOutParams_str out{};
    std::vector<double> images_r, images_i;
    std::vector<double> r2, fm, mask, wat_r, fat_r, wat_i, fat_i;

    // Echo times first_te + k * spacing (s); grids wide enough for clean data; no downsampling.
    LutRecords(int nx_, int ny_, int nTE_, double first_te = 1.2e-3, double spacing = 1.0e-3)
        : nx(nx_), ny(ny_), nTE(nTE_) {
        im.nTE = nTE;
        for (int k = 0; k < nTE && k < ORVEX_MAX_ECHOES; ++k) im.te[k] = first_te + spacing * k;
        im.field_strength = 3.0;
        im.precession_clockwise = 1.0;
        im.nx = nx;
        im.ny = ny;
        const double ppm[6] = {-3.80, -3.40, -2.60, -1.94, -0.39, 0.60};
        const double amp[6] = {0.087, 0.693, 0.128, 0.004, 0.039, 0.048};
        algo.water_amp[0] = 1.0;
        algo.n_fat_peaks = 6;
        for (int p = 0; p < 6; ++p) algo.fat_amp[p] = amp[p], algo.fat_freq_ppm[p] = ppm[p];
        algo.fm_grid_min = -500.0;
        algo.fm_grid_max = 500.0;
        algo.fm_grid_n = 101;
        algo.r2_grid_min = 0.0;
        algo.r2_grid_max = 200.0;
        algo.r2_grid_n = 21;
        algo.mu = 1.0;
        algo.mask_threshold = 0.05;
        algo.downsample_factor = 1;
        const std::size_t plane = std::size_t(std::max(nx, 0)) * std::size_t(std::max(ny, 0));
        images_r.assign(plane * std::size_t(std::max(nTE, 0)), 0.0);
        images_i.assign(images_r.size(), 0.0);
        for (auto *v : {&r2, &fm, &mask, &wat_r, &fat_r, &wat_i, &fat_i}) v->assign(plane, kSentinel);
        im.images_r = images_r.data();
        im.images_i = images_i.data();
        out = {r2.data(), fm.data(), mask.data(), wat_r.data(), fat_r.data(), wat_i.data(), fat_i.data()};
    }
    LutRecords(const LutRecords &) = delete;
    LutRecords &operator=(const LutRecords &) = delete;

    std::size_t plane_size() const { return std::size_t(nx) * std::size_t(ny); }

    // Model signal of every echo for the given pixel parameters (not conjugated).
    std::vector<std::complex<double>> model_signal(std::complex<double> water, std::complex<double> fat,
                                                   double r2star_per_s, double fieldmap_hz) const {
        const Eigen::VectorXcd c = orvex::lut::build_fat_lut(im, algo);
        std::vector<std::complex<double>> s(static_cast<std::size_t>(nTE));
        for (int k = 0; k < nTE; ++k) {
            const double t = im.te[k];
            s[k] = (water + fat * c[k]) * std::polar(std::exp(-r2star_per_s * t), 6.283185307179586 * fieldmap_hz * t);
        }
        return s;
    }

    void set_pixel(std::size_t p, std::complex<double> water, std::complex<double> fat, double r2star_per_s,
                   double fieldmap_hz) {
        const std::vector<std::complex<double>> signal = model_signal(water, fat, r2star_per_s, fieldmap_hz);
        for (int k = 0; k < nTE; ++k) {
            const std::complex<double> s = signal[k];
            images_r[p + k * plane_size()] = s.real();
            images_i[p + k * plane_size()] = -s.imag();  // stored conjugated
        }
    }

    void run() { VARPRO_LUT(&im, &algo, &out); }
};

// Ground truth of the phantom: amplitudes are real and positive (|W|, |F|), phase common to both.
struct Phantom {
    std::vector<double> water, fat, r2, fm;  // per pixel; water = fat = 0 in the background
    bool tissue(std::size_t p) const { return water[p] + fat[p] > 0.0; }
};

// An elliptic body with a subcutaneous fat ring, a water-rich organ with a fatty patch and a high-R2*
// spot, on a smooth field map centred at centre_hz (far from 0 Hz, so the range search must move the grid)
// with a gentle gradient and curvature. Complex Gaussian noise of standard deviation noise_sigma per channel.
inline Phantom make_phantom(LutRecords &rec, double centre_hz, double noise_sigma, unsigned seed = 7) {
    const int nx = rec.nx, ny = rec.ny;
    Phantom truth;
    for (auto *v : {&truth.water, &truth.fat, &truth.r2, &truth.fm}) v->assign(rec.plane_size(), 0.0);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, noise_sigma);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            const std::size_t p = std::size_t(x) + std::size_t(nx) * std::size_t(y);
            const double u = (x + 0.5) / nx - 0.5, v = (y + 0.5) / ny - 0.5;  // -0.5..0.5
            const double body = (u * u) / (0.46 * 0.46) + (v * v) / (0.40 * 0.40);
            const double organ = ((u + 0.08) * (u + 0.08)) / (0.22 * 0.22) + (v * v) / (0.18 * 0.18);
            double water = 0.0, fat = 0.0, r2 = 0.0;
            if (body < 1.0) {
                if (body > 0.72) {
                    fat = 0.9, water = 0.1, r2 = 25.0;  // subcutaneous fat
                } else {
                    water = 0.8, fat = 0.05, r2 = 30.0;  // muscle / soft tissue
                    if (organ < 1.0) water = 0.7, fat = 0.3 * (u > -0.08 ? 1.0 : 0.3), r2 = 40.0;
                    if ((u - 0.2) * (u - 0.2) + (v + 0.1) * (v + 0.1) < 0.006) r2 = 150.0;  // iron-rich spot
                }
            }
            const double fm = centre_hz + 80.0 * u - 50.0 * v + 120.0 * (u * u + v * v);
            truth.water[p] = water, truth.fat[p] = fat, truth.r2[p] = r2, truth.fm[p] = body < 1.0 ? fm : 0.0;
            const std::complex<double> phase = std::polar(1.0, 0.3 + 0.5 * u);
            rec.set_pixel(p, water * phase, fat * phase, r2, fm);
            for (int k = 0; k < rec.nTE; ++k) {
                rec.images_r[p + k * rec.plane_size()] += noise(rng);
                rec.images_i[p + k * rec.plane_size()] += noise(rng);
            }
        }
    }
    return truth;
}

// n voxels (one row each, as a level stores them) of random water, fat, R2* in 0..200 1/s and field map in
// -450..450 Hz (off the grids), with Gaussian noise of noise_sigma per real and imaginary part.
inline Eigen::MatrixXcd noisy_voxels(const LutRecords &rec, int n, double noise_sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, noise_sigma);
    Eigen::MatrixXcd signals(n, rec.nTE);
    for (int i = 0; i < n; ++i) {
        const double water_re = uni(rng), water_im = uni(rng) - 0.5, fat_re = uni(rng);  // in this order
        const double r2star_per_s = 200 * uni(rng), fieldmap_hz = 900 * uni(rng) - 450;
        const auto s = rec.model_signal({water_re, water_im}, {fat_re, 0.2}, r2star_per_s, fieldmap_hz);
        for (int e = 0; e < rec.nTE; ++e) signals(i, e) = s[std::size_t(e)] + std::complex<double>(noise(rng), noise(rng));
    }
    return signals;
}

}  // namespace orvex_test
