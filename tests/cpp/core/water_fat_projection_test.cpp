// Tests of the shared water/fat projection: the variable-projection residual in its eight-lane and
// one-lane forms, and the ridge-regularised amplitude solve.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/echo_model.hpp"
#include "core/projection_residual.hpp"
#include "core/water_fat_projection.hpp"

namespace {

using Complex = std::complex<double>;
using namespace orvex::projection;

constexpr int kEchoes = 6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Six echoes at 3 T with a three-peak fat spectrum.
struct Acquisition {
    std::vector<double> te;
    std::vector<Complex> fat;
    std::vector<double> fat_sq;
    Acquisition() {
        const double peaks_hz[] = {-434.3, -332.1, 76.6}, amplitudes[] = {0.7, 0.2, 0.1};
        for (int k = 0; k < kEchoes; ++k) {
            te.push_back(1.2e-3 + 1.0e-3 * k);
            Complex c = 0.0;
            for (int p = 0; p < 3; ++p) c += amplitudes[p] * std::polar(1.0, orvex::kTwoPi * peaks_hz[p] * te[k]);
            fat.push_back(c);
            fat_sq.push_back(std::norm(c));
        }
    }
    std::vector<double> decays(double r2) const {
        std::vector<double> d;
        for (double t : te) d.push_back(std::exp(-r2 * t));
        return d;
    }
    orvex::ProjectionFactors factors(const std::vector<double> &d) const {
        std::vector<double> d2;
        for (double v : d) d2.push_back(v * v);
        return orvex::decayed_projection_factors(kEchoes, d2.data(), fat.data(), fat_sq.data());
    }
    // Echoes of (W + F c_k) exp(-r2 t_k) exp(i 2 pi fm t_k), plus `noise` times a fixed pattern.
    std::vector<Complex> signal(Complex water, Complex fat_amplitude, double r2, double fm, double noise) const {
        std::vector<Complex> s;
        for (int k = 0; k < kEchoes; ++k)
            s.push_back((water + fat_amplitude * fat[k]) * std::exp(-r2 * te[k]) *
                            std::polar(1.0, orvex::kTwoPi * fm * te[k]) +
                        noise * Complex(std::sin(7.0 * k + 1.0), std::cos(3.0 * k)));
        return s;
    }
};

struct Demodulated {
    std::vector<Complex> z;
    double energy = 0.0;
};

Demodulated demodulate(const Acquisition &a, const std::vector<Complex> &s, double fm) {
    Demodulated d;
    for (int k = 0; k < kEchoes; ++k) {
        d.z.push_back(s[k] * std::polar(1.0, -orvex::kTwoPi * fm * a.te[k]));
        d.energy += std::norm(s[k]);
    }
    return d;
}

// Eight voxels of one table (water, fat, R2*, field map, noise), scanned by the lane kernel over a grid
// of R2* values, must give every lane the smallest of the one-lane residuals over the same grid, to the
// bit: both forms are written with the same explicit fused operations.
TEST(ProjectionResidual, LanesAndOneLaneAgreeBitForBit) {
    const Acquisition a;
    struct Voxel {
        Complex water, fat;
        double r2, fm, noise;
    };
    const Voxel voxels[kLanes] = {
        {{100, 0}, {0, 0}, 30, 40, 0.0},   {{0, 0}, {80, 10}, 50, -60, 0.0}, {{60, 20}, {40, -5}, 20, 0, 1.0},
        {{0, 0}, {0, 0}, 0, 0, 0.0},       {{5, 5}, {90, 0}, 120, 200, 3.0}, {{70, 0}, {30, 0}, 35, 35, 0.0},
        {{1e-3, 0}, {0, 2e-3}, 10, 5, 0.0}, {{1e4, -1e4}, {3e3, 0}, 80, -150, 10.0}};
    const double fm = 35.0;
    const std::vector<double> r2_grid = {0.0, 20.0, 35.0, 60.0, 120.0};
    std::vector<double> decay_table;
    std::vector<orvex::ProjectionFactors> factors;
    for (double r2 : r2_grid) {
        const std::vector<double> d = a.decays(r2);
        decay_table.insert(decay_table.end(), d.begin(), d.end());
        factors.push_back(a.factors(d));
    }
    double z_re[kEchoes * kLanes], z_im[kEchoes * kLanes], zf_re[kEchoes * kLanes], zf_im[kEchoes * kLanes];
    double energy[kLanes], expected[kLanes], expected_index[kLanes];
    for (int v = 0; v < kLanes; ++v) {
        const Voxel &x = voxels[v];
        const Demodulated d = demodulate(a, a.signal(x.water, x.fat, x.r2, x.fm, x.noise), fm);
        energy[v] = d.energy;
        for (int k = 0; k < kEchoes; ++k) {
            const double zr = d.z[k].real(), zi = d.z[k].imag(), cr = a.fat[k].real(), ci = a.fat[k].imag();
            z_re[k * kLanes + v] = zr;
            z_im[k * kLanes + v] = zi;
            zf_re[k * kLanes + v] = std::fma(ci, zi, cr * zr);
            zf_im[k * kLanes + v] = std::fma(-ci, zr, cr * zi);
        }
        expected[v] = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < r2_grid.size(); ++i) {
            const double r = demodulated_residual(kEchoes, d.z.data(), a.fat.data(), d.energy,
                                                  &decay_table[i * kEchoes], factors[i]);
            if (r < expected[v]) expected[v] = r, expected_index[v] = static_cast<double>(i);
        }
    }
    Lanes best, best_index;
    scan_r2_grid({z_re, z_im, zf_re, zf_im, energy}, {kEchoes, static_cast<int>(r2_grid.size()), decay_table.data(),
                                                       factors.data()},
                 best, best_index);
    double got[kLanes], got_index[kLanes];
    store(got, best);
    store(got_index, best_index);
    for (int v = 0; v < kLanes; ++v) {
        EXPECT_EQ(got[v], expected[v]) << "lane " << v;
        EXPECT_EQ(got_index[v], expected_index[v]) << "lane " << v;
    }
    // Lane 5 is noise-free at the scanned field value and an R2* of the grid: it is explained completely, and
    // what is left is rounding, relative 1e-12 of E.
    EXPECT_LE(got[5], 1e-12 * energy[5]);
    EXPECT_EQ(got_index[5], 2.0);
    EXPECT_EQ(got[3], 0.0);  // no signal: nothing to explain, and the clamp keeps 0 exactly
}

// NaN data: the one-lane residual is NaN; in the scan a NaN never wins, so an all-NaN lane keeps +inf and
// index 0. Equal residuals keep the lower R2* index.
TEST(ProjectionResidual, NaNNeverWinsAndTiesKeepTheLowerIndex) {
    const Acquisition a;
    const std::vector<double> d = a.decays(30.0);
    const orvex::ProjectionFactors f = a.factors(d);
    Demodulated x = demodulate(a, a.signal({50, 0}, {20, 0}, 30, 0, 1.0), 0.0);
    EXPECT_TRUE(std::isnan(demodulated_residual(kEchoes, x.z.data(), a.fat.data(), kNaN, d.data(), f)));
    x.z[2] = Complex(kNaN, 0.0);
    EXPECT_TRUE(std::isnan(demodulated_residual(kEchoes, x.z.data(), a.fat.data(), x.energy, d.data(), f)));

    std::vector<double> ones(kEchoes * kLanes, 1.0), nan_energy(kLanes, kNaN), energy(kLanes, 10.0);
    const std::vector<double> two_equal_values(2 * kEchoes, 1.0);  // the same decays twice
    const orvex::ProjectionFactors same = a.factors(std::vector<double>(kEchoes, 1.0));
    const orvex::ProjectionFactors both[] = {same, same};
    const R2Grid grid{kEchoes, 2, two_equal_values.data(), both};
    Lanes best, index;
    double out[kLanes], out_index[kLanes];
    scan_r2_grid({ones.data(), ones.data(), ones.data(), ones.data(), nan_energy.data()}, grid, best, index);
    store(out, best);
    store(out_index, index);
    EXPECT_EQ(out[0], std::numeric_limits<double>::infinity());
    EXPECT_EQ(out_index[0], 0.0);
    scan_r2_grid({ones.data(), ones.data(), ones.data(), ones.data(), energy.data()}, grid, best, index);
    store(out_index, index);
    EXPECT_EQ(out_index[0], 0.0);
}

// The amplitude solve recovers the amplitudes of a noise-free signal up to the ridge's bias (relative
// ~1e-9, so 1e-7 leaves room for the conditioning of the 2x2 system), gives zeros without echoes, and a
// fat amplitude of 0 with a vanishing fat basis.
TEST(WaterFatAmplitudes, RecoverNoiseFreeAmplitudesAndHandleDegenerateBases) {
    const Acquisition a;
    struct Case {
        Complex water, fat;
        double r2, fm;
    };
    for (const Case &c : {Case{{100, 0}, {0, 0}, 30, 40}, Case{{20, -5}, {80, 10}, 50, -60},
                          Case{{0, 0}, {1e-3, 2e-3}, 0, 0}}) {
        const std::vector<Complex> s = a.signal(c.water, c.fat, c.r2, c.fm, 0.0);
        const orvex::WaterFatAmplitudes rho =
            orvex::solve_water_fat(kEchoes, a.te.data(), a.fat.data(), s.data(), c.fm, c.r2);
        const double scale = std::abs(c.water) + std::abs(c.fat);
        EXPECT_LE(std::abs(rho.water - c.water), 1e-7 * scale) << c.water << c.fat;
        EXPECT_LE(std::abs(rho.fat - c.fat), 1e-7 * scale) << c.water << c.fat;
    }
    const orvex::WaterFatAmplitudes none = orvex::solve_water_fat(0, nullptr, nullptr, nullptr, 40.0, 30.0);
    EXPECT_EQ(none.water, Complex(0.0));
    EXPECT_EQ(none.fat, Complex(0.0));
    const std::vector<Complex> no_fat(kEchoes, 0.0);
    const std::vector<Complex> s = a.signal({30, 4}, {0, 0}, 20, 10, 0.0);
    const orvex::WaterFatAmplitudes water_only =
        orvex::solve_water_fat(kEchoes, a.te.data(), no_fat.data(), s.data(), 10.0, 20.0);
    EXPECT_EQ(water_only.fat, Complex(0.0));
    EXPECT_LE(std::abs(water_only.water - Complex(30, 4)), 1e-7 * 30.0);
}

// The common-phase solve: noise-free voxels whose water and fat share a phase (either species alone, both,
// the phase anywhere on the circle) are recovered to the ridge's 1e-9 relative; the amplitudes are never of
// opposite sign, also where the data come from W and F of opposite phase (what the free model makes of
// noise where the two columns are nearly parallel).
TEST(WaterFatAmplitudes, CommonPhaseRecoversSharedPhasesAndNeverOpposesTheSpecies) {
    const Acquisition a;
    struct Case {
        double water, fat, phase, r2, fm;
    };
    for (const Case &c : {Case{100, 0, 0.3, 30, 40}, Case{20, 80, -2.9, 50, -60}, Case{0, 5, 3.1, 200, 120},
                          Case{45, 55, 1.6, 90, 0}}) {
        const Complex common = std::polar(1.0, c.phase);
        const std::vector<Complex> s = a.signal(c.water * common, c.fat * common, c.r2, c.fm, 0.0);
        double explained = 0.0;
        const orvex::WaterFatAmplitudes rho = orvex::solve_water_fat_common_phase(
            kEchoes, a.te.data(), a.fat.data(), s.data(), c.fm, c.r2, &explained);
        const double scale = c.water + c.fat;
        EXPECT_LE(std::abs(rho.water - c.water * common), 1e-7 * scale) << c.water << " " << c.fat;
        EXPECT_LE(std::abs(rho.fat - c.fat * common), 1e-7 * scale) << c.water << " " << c.fat;
        double energy = 0.0;
        for (const Complex &v : s) energy += std::norm(v);
        EXPECT_NEAR(explained, energy, 1e-7 * energy);  // noise-free: the model explains all of it
    }
    // W and F of opposite phase: the free fit reproduces them; the common-phase fit keeps w, f >= 0 on one
    // phase, explains less than the free fit, and never more than the data's energy.
    const std::vector<Complex> s = a.signal({60, 0}, {-55, 0}, 150, 20, 0.0);
    double explained = 0.0;
    const orvex::WaterFatAmplitudes rho =
        orvex::solve_water_fat_common_phase(kEchoes, a.te.data(), a.fat.data(), s.data(), 20.0, 150.0, &explained);
    double energy = 0.0;
    for (const Complex &v : s) energy += std::norm(v);
    EXPECT_LE(explained, energy * (1.0 + 1e-12));
    EXPECT_GT(explained, 0.0);
    const double cross = (rho.water * std::conj(rho.fat)).real();  // >= 0: the same phase, or one of them 0
    EXPECT_GE(cross, -1e-9 * std::norm(rho.water) - 1e-9 * std::norm(rho.fat));
}

}  // namespace
