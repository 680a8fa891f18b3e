// regularized_slice.hpp - synthetic slices with known truth for the regularised reconstruction's tests.
//
// Signals are computed here with std::complex, independently of the library's arithmetic:
//     s_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k),   c_k = sum_p a_p exp(i 2 pi 42.58 B0 ppm_p t_k),
// plus optional complex Gaussian noise from a seeded generator. A RegularizedSlice owns the image arrays and
// the seven output planes (pre-filled with a sentinel, so a test tells written planes from untouched ones)
// and fills the records.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "orvex.h"

namespace orvex_test {

using cplx = std::complex<double>;
inline constexpr double kUntouched = -12345.0;
inline constexpr double kTwoPi = 6.283185307179586;

struct Peak {
    double ppm, amp;
};
inline const std::vector<Peak> kSixPeakFat{{-3.80, 0.087}, {-3.40, 0.693}, {-2.60, 0.128},
                                           {-1.94, 0.004}, {-0.39, 0.039}, {0.60, 0.048}};

inline std::vector<cplx> fat_basis(const std::vector<double> &te_s, double b0_t) {
    std::vector<cplx> c(te_s.size(), 0.0);
    for (std::size_t k = 0; k < te_s.size(); ++k)
        for (const Peak &p : kSixPeakFat) c[k] += p.amp * std::polar(1.0, kTwoPi * 42.58 * b0_t * p.ppm * te_s[k]);
    return c;
}

struct Truth {
    cplx water, fat;
    double r2star_per_s, fieldmap_hz;
};

inline std::vector<cplx> voxel_signal(const Truth &t, const std::vector<double> &te_s, double b0_t) {
    const std::vector<cplx> c = fat_basis(te_s, b0_t);
    std::vector<cplx> s(te_s.size());
    for (std::size_t k = 0; k < te_s.size(); ++k)
        s[k] = (t.water + t.fat * c[k]) * std::exp(-t.r2star_per_s * te_s[k]) *
               std::polar(1.0, kTwoPi * t.fieldmap_hz * te_s[k]);
    return s;
}

// Three echoes at 1.5 T with dTE = 3.2 ms: aliasing period 312.5 Hz.
inline const std::vector<double> kTe1p5T{2.87e-3, 6.07e-3, 9.27e-3};

class RegularizedSlice {
public:
    int nx, ny;
    std::vector<double> te;
    imDataParams_str im{};
    algoParams_str algo{};
    lutOutParams_str out{};
    std::vector<double> images_r, images_i;
    std::vector<double> r2starmap, fm, mask, wat_r, fat_r, wat_i, fat_i;
    std::vector<Truth> truth;

    RegularizedSlice(int nx_, int ny_, std::vector<double> te_s = kTe1p5T, double b0_t = 1.5)
        : nx(nx_), ny(ny_), te(std::move(te_s)), truth(std::size_t(nx_) * ny_) {
        const std::size_t plane = truth.size();
        images_r.assign(plane * te.size(), 0.0);
        images_i.assign(plane * te.size(), 0.0);
        for (auto *v : {&r2starmap, &fm, &mask, &wat_r, &fat_r, &wat_i, &fat_i}) v->assign(plane, kUntouched);
        for (std::size_t k = 0; k < te.size(); ++k) im.te[k] = te[k];
        im.nTE = static_cast<int32_t>(te.size());
        im.field_strength = b0_t;
        im.precession_clockwise = 1.0;
        im.nx = nx;
        im.ny = ny;
        algo.water_amp[0] = 1.0;
        algo.n_fat_peaks = static_cast<int32_t>(kSixPeakFat.size());
        for (std::size_t p = 0; p < kSixPeakFat.size(); ++p) {
            algo.fat_freq_ppm[p] = kSixPeakFat[p].ppm;
            algo.fat_amp[p] = kSixPeakFat[p].amp;
        }
        algo.r2_grid_min = 0.0;
        algo.r2_grid_max = 300.0;
        algo.r2_grid_n = 16;
        algo.mask_threshold = 0.05;
        point_records();
    }

    void point_records() {
        im.images_r = images_r.data();
        im.images_i = images_i.data();
        out = {r2starmap.data(), fm.data(), mask.data(), wat_r.data(), fat_r.data(), wat_i.data(), fat_i.data()};
    }

    std::size_t plane() const { return truth.size(); }
    Truth &at(int x, int y) { return truth[std::size_t(x) + std::size_t(nx) * y]; }

    // Writes every pixel's signal from its truth, with noise of standard deviation sigma per component.
    void synthesize(double sigma = 0.0, unsigned seed = 1) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> noise(0.0, sigma > 0.0 ? sigma : 1.0);
        for (std::size_t p = 0; p < plane(); ++p) {
            const std::vector<cplx> s = voxel_signal(truth[p], te, im.field_strength);
            for (std::size_t k = 0; k < te.size(); ++k) {
                images_r[p + k * plane()] = s[k].real() + (sigma > 0.0 ? sigma * noise(rng) : 0.0);
                images_i[p + k * plane()] = s[k].imag() + (sigma > 0.0 ? sigma * noise(rng) : 0.0);
            }
        }
    }

    double pdff(std::size_t p) const {
        const double w = std::abs(cplx(wat_r[p], wat_i[p])), f = std::abs(cplx(fat_r[p], fat_i[p]));
        return w + f > 0.0 ? f / (w + f) : 0.0;
    }
    static double true_pdff(const Truth &t) {
        const double w = std::abs(t.water), f = std::abs(t.fat);
        return w + f > 0.0 ? f / (w + f) : 0.0;
    }
};

// The seven planes of a reconstruction, as the tolerances below compare them.
struct MapPlanes {
    const std::vector<double> &r2star, &fieldmap, &mask, &water_r, &water_i, &fat_r, &fat_i;
};

// Percent-point fat fraction |F| / (|W| + |F|) of voxel p (0 where both amplitudes are 0).
inline double pdff_points(const MapPlanes &m, std::size_t p) {
    const double water = std::abs(cplx(m.water_r[p], m.water_i[p])), fat = std::abs(cplx(m.fat_r[p], m.fat_i[p]));
    return water + fat > 0.0 ? 100.0 * fat / (water + fat) : 0.0;
}

// Two reconstructions of the same samples agree to rounding: the same mask, and per voxel field maps within
// 1e-6 Hz, R2* within 1e-6 1/s and fat fractions within 1e-6 percent points, far below any physical
// difference (a field-map error that matters is a fraction of a hertz, a PDFF error a tenth of a point).
inline void expect_same_maps(const MapPlanes &a, const MapPlanes &b, const std::string &what) {
    ASSERT_EQ(a.mask, b.mask) << what;
    for (std::size_t p = 0; p < a.mask.size(); ++p) {
        EXPECT_NEAR(a.fieldmap[p], b.fieldmap[p], 1e-6) << what << ", voxel " << p;
        EXPECT_NEAR(a.r2star[p], b.r2star[p], 1e-6) << what << ", voxel " << p;
        EXPECT_NEAR(pdff_points(a, p), pdff_points(b, p), 1e-6) << what << ", voxel " << p;
    }
}

inline MapPlanes maps_of(const RegularizedSlice &s) {
    return {s.r2starmap, s.fm, s.mask, s.wat_r, s.wat_i, s.fat_r, s.fat_i};
}

}  // namespace orvex_test
