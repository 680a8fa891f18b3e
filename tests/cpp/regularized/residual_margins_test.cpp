// Tests of the per-voxel residual margin between the chosen and the opposite water/fat assignment: its sign
// says which assignment the voxel's data prefer, it is antisymmetric between the two assignments when both
// are polished to their optima, the lag-domain and the demodulated curve give the same margins, and a voxel
// with a non-finite input has no margin.
#include "regularized/residual_margins.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/lag_residual.hpp"
#include "regularized_slice.hpp"

namespace {

using namespace orvex::regularized;
using orvex_test::cplx;

struct Protocol {
    const char *name;
    std::vector<double> te;
    double b0_t;
};

const Protocol kProtocols[] = {
    {"1.5 T, 3 echoes", orvex_test::kTe1p5T, 1.5},
    {"3 T, 6 echoes", {1.2e-3, 2.2e-3, 3.2e-3, 4.2e-3, 5.2e-3, 6.2e-3}, 3.0},
};

constexpr double kSigma = 0.02;  // noise sd of a voxel of unit proton density: SNR 50

// A fatty voxel (80 % fat) and its swapped reading: the fat's main peak (-3.4 ppm) taken for water, with the
// field map moved by that peak's frequency.
struct Readings {
    orvex_test::Truth truth, swapped;
};

Readings fatty_voxel(double b0_t) {
    const orvex_test::Truth truth{cplx(0.2, 0.0), cplx(0.8, 0.0), 40.0, 30.0};
    const double main_peak_hz = 42.58 * b0_t * -3.40;
    return {truth, {truth.fat, truth.water, truth.r2star_per_s, truth.fieldmap_hz + main_peak_hz}};
}

double margin_of(const Protocol &p, const std::vector<cplx> &signal, const orvex_test::Truth &chosen) {
    const MarginTables tables = make_margin_tables(p.te, orvex_test::fat_basis(p.te, p.b0_t), 0.0, 500.0);
    return residual_margin(tables, signal.data(), chosen.water, chosen.fat, chosen.r2star_per_s, chosen.fieldmap_hz,
                           kSigma * kSigma);
}

TEST(ResidualMargin, SignSaysWhichAssignmentTheDataPreferAndIsAntisymmetric) {
    for (const Protocol &p : kProtocols) {
        SCOPED_TRACE(p.name);
        const Readings r = fatty_voxel(p.b0_t);
        const std::vector<cplx> signal = orvex_test::voxel_signal(r.truth, p.te, p.b0_t);
        const double kept = margin_of(p, signal, r.truth), swapped = margin_of(p, signal, r.swapped);
        ASSERT_TRUE(std::isfinite(kept) && std::isfinite(swapped));
        // Noise-free data fit the true reading exactly, so it can only be preferred (or tie, with 3 echoes
        // where the swapped reading also fits nearly exactly).
        EXPECT_GE(kept, -1e-6);
        EXPECT_LE(swapped, 1e-6);
        // Both readings are polished to their own optima whichever one is chosen, so the margins are the
        // same residual difference with opposite signs. The polish starts from different grid points in
        // the two calls and ends on a grid of P / 300 and 2.6 1/s, where a badly fitting reading's residual
        // still changes steeply: 2 % apart at 3 T, so 5 % (plus 0.05 noise units where both fit).
        EXPECT_NEAR(kept, -swapped, 0.05 * std::fabs(kept) + 0.05);
    }
    // With 6 echoes the multi-peak fat signal cannot pass for water: the swap is refuted by many noise units.
    const Readings r = fatty_voxel(3.0);
    EXPECT_LT(margin_of(kProtocols[1], orvex_test::voxel_signal(r.truth, kProtocols[1].te, 3.0), r.swapped), -50.0);
}

// Where the echo times lie on a common step the curve is a trigonometric polynomial in the lag domain;
// elsewhere the voxel is demodulated at every sample. Moving the middle echo time by 2 ps puts the same
// voxels on the demodulated form (its phase error over the curve's range, 2 pi x ~400 Hz x 2 ps ~ 5e-9 rad,
// is above what the lag form allows) while changing their residuals by less than 1e-5 noise units (about
// 2 x 5e-9 x |s| |residual| / sigma^2 for a unit signal): both forms must give the same margins to 1e-4.
TEST(ResidualMargin, LagDomainCurveGivesTheMarginsOfTheDemodulatedCurve) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, kSigma);
    for (const Protocol &p : kProtocols) {
        SCOPED_TRACE(p.name);
        std::vector<double> moved = p.te;
        moved[p.te.size() / 2] += 2e-12;
        const double period_hz = 1.0 / (p.te[1] - p.te[0]);
        ASSERT_NE(orvex::lag::uniform_echo_spacing(int(p.te.size()), p.te.data(), period_hz), 0.0);
        ASSERT_EQ(orvex::lag::uniform_echo_spacing(int(moved.size()), moved.data(), 0.5 * period_hz), 0.0);
        const MarginTables lag = make_margin_tables(p.te, orvex_test::fat_basis(p.te, p.b0_t), 0.0, 500.0);
        const MarginTables demodulated = make_margin_tables(moved, orvex_test::fat_basis(moved, p.b0_t), 0.0, 500.0);
        int finite = 0;
        for (double fat_share : {0.1, 0.5, 0.8})
            for (double fieldmap_hz : {-150.0, 30.0, 240.0}) {
                const orvex_test::Truth truth{cplx(1.0 - fat_share, 0.0), cplx(fat_share, 0.0), 60.0, fieldmap_hz};
                std::vector<cplx> signal = orvex_test::voxel_signal(truth, p.te, p.b0_t);
                for (cplx &s : signal) s += cplx(noise(rng), noise(rng));
                const double main_peak_hz = 42.58 * p.b0_t * -3.40;
                const orvex_test::Truth swapped{truth.fat, truth.water, truth.r2star_per_s, fieldmap_hz + main_peak_hz};
                for (const orvex_test::Truth &reading : {truth, swapped}) {
                    const double variance = kSigma * kSigma;
                    const double a = residual_margin(lag, signal.data(), reading.water, reading.fat,
                                                     reading.r2star_per_s, reading.fieldmap_hz, variance);
                    const double b = residual_margin(demodulated, signal.data(), reading.water, reading.fat,
                                                     reading.r2star_per_s, reading.fieldmap_hz, variance);
                    if (std::isinf(b)) {
                        EXPECT_EQ(a, b) << fat_share << " " << fieldmap_hz;
                        continue;
                    }
                    ++finite;
                    EXPECT_NEAR(a, b, 1e-4) << fat_share << " " << fieldmap_hz;
                }
            }
        EXPECT_GT(finite, 9);  // most voxels have an explanation of the other species to compare
    }
}

TEST(ResidualMargin, NonFiniteInputsHaveNoMargin) {
    const Protocol &p = kProtocols[1];
    const Readings r = fatty_voxel(p.b0_t);
    const std::vector<cplx> clean = orvex_test::voxel_signal(r.truth, p.te, p.b0_t);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<cplx> spoiled = clean;
    spoiled[2] = cplx(nan, 0.0);
    EXPECT_TRUE(std::isnan(margin_of(p, spoiled, r.truth))) << "NaN sample";
    spoiled[2] = cplx(0.0, inf);
    EXPECT_TRUE(std::isnan(margin_of(p, spoiled, r.truth))) << "infinite sample";
    for (double orvex_test::Truth::*field : {&orvex_test::Truth::r2star_per_s, &orvex_test::Truth::fieldmap_hz}) {
        orvex_test::Truth chosen = r.truth;
        chosen.*field = nan;
        EXPECT_TRUE(std::isnan(margin_of(p, clean, chosen))) << "NaN map";
    }
}

}  // namespace
