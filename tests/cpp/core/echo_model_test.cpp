// Tests of the per-echo fat and water bases and of the never-throw C boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/echo_model.hpp"

namespace {

// Baseline input with one echo at 1 ms, 3 T, one water amplitude and one fat peak; each test
// changes only the fields it is about.
struct Records {
    imDataParams_str im{};
    algoParams_str algo{};
    Records() {
        // Everything beyond the counts holds garbage: the model must never read it.
        std::memset(&im, 0x7f, sizeof im);
        std::memset(&algo, 0x7f, sizeof algo);
        // The assignments must follow the memsets, which would overwrite them. A double made of
        // 0x7f bytes is about 1.4e306, so one stray array element read into a sum would swamp the
        // expected values.
        im.nTE = 1;
        im.te[0] = 0.001;
        im.field_strength = 3.0;
        im.precession_clockwise = 1.0;
        im.nx = im.ny = 1;
        algo.water_amp[0] = 1.0;
        algo.n_fat_peaks = 1;
        algo.fat_amp[0] = 1.0;
        algo.fat_freq_ppm[0] = -3.4;
    }
};

TEST(EchoModel, SinglePeakMatchesHandComputedBasis) {
    Records r;
    orvex::EchoModel m;
    orvex::initialize_echo_model(r.im, r.algo, orvex::kTwoPiEightDigits, m);
    // f = 42.58 * 3 * -3.4 = -434.316 Hz; theta = 2pi * 1 ms * f = -2.728888 rad. Tolerance 1e-6 is the
    // precision of the hand-computed decimals.
    EXPECT_NEAR(m.fat_freq_hz[0], -434.316, 1e-9);
    EXPECT_NEAR(m.fat_basis_r[0], -0.916039, 1e-6);
    // The sign of the imaginary part fixes the direction of rotation: a negated theta would give
    // +0.401088 here and leave the cosine above unchanged.
    EXPECT_NEAR(m.fat_basis_i[0], -0.401088, 1e-6);
    EXPECT_EQ(m.water_basis_r[0], 1.0);
    EXPECT_EQ(m.water_basis_i[0], 0.0);
}

TEST(EchoModel, SumsPeaksWithOneFmaEachInPeakOrder) {
    Records r;
    r.im.nTE = 2;
    r.im.te[0] = 0.0;  // at t = 0 every peak is in phase: the basis is the sum of the amplitudes
    r.im.te[1] = 0.0023;
    r.algo.n_fat_peaks = 3;
    // The peak at 0 ppm has theta = 0 and adds only to the real part; the peaks at -3.4 and 0.6
    // ppm rotate in opposite directions.
    const double amp[3] = {0.7, 0.2, 0.1}, ppm[3] = {-3.4, 0.0, 0.6};
    for (int p = 0; p < 3; ++p) r.algo.fat_amp[p] = amp[p], r.algo.fat_freq_ppm[p] = ppm[p];
    orvex::EchoModel m;
    orvex::initialize_echo_model(r.im, r.algo, orvex::kTwoPi, m);
    // Order matters to the last bit: 0.7 + 0.2 + 0.1 gives 0.9999999999999999 in doubles, while
    // 0.1 + 0.2 + 0.7 gives 1.0.
    EXPECT_EQ(m.fat_basis_r[0], std::fma(1.0, 0.1, std::fma(1.0, 0.2, 0.7)));
    EXPECT_EQ(m.fat_basis_i[0], 0.0);
    double re = 0, im = 0;
    for (int p = 0; p < 3; ++p) {
        // The parentheses are part of the expectation, since grouping the products differently can
        // round differently and break the exact comparisons below.
        const double theta = (orvex::kTwoPi * 0.0023) * ((42.58 * 3.0) * ppm[p]);
        re = std::fma(std::cos(theta), amp[p], re);
        im = std::fma(std::sin(theta), amp[p], im);
    }
    // Exact: the arithmetic order is fixed.
    EXPECT_EQ(m.fat_basis_r[1], re);
    EXPECT_EQ(m.fat_basis_i[1], im);
}

TEST(EchoModel, NoFatPeaksGivesZeroFatBasis) {
    Records r;
    // The peak's amplitude stays at 1.0, so the zero basis must come from the count alone.
    r.algo.n_fat_peaks = 0;
    r.algo.water_amp[0] = 0.0;
    orvex::EchoModel m;
    orvex::initialize_echo_model(r.im, r.algo, orvex::kTwoPi, m);
    EXPECT_EQ(m.fat_basis_r[0], 0.0);
    EXPECT_EQ(m.fat_basis_i[0], 0.0);
    EXPECT_EQ(m.water_basis_r[0], 0.0);
}

TEST(EchoModel, RefusesCountsTheRecordsCannotHold) {
    struct Case {
        // One count is out of range per case, so each bound is tested by itself: 33 and a negative
        // value for both.
        int nTE, n_fat_peaks;
    } cases[] = {{33, 1}, {-1, 1}, {3, 33}, {3, -2}};
    for (const Case &c : cases) {
        Records r;
        r.im.nTE = c.nTE;
        r.algo.n_fat_peaks = c.n_fat_peaks;
        orvex::EchoModel m;
        EXPECT_THROW(orvex::initialize_echo_model(r.im, r.algo, orvex::kTwoPi, m), orvex::InvalidRecord)
            << "nTE " << c.nTE << " peaks " << c.n_fat_peaks;
    }
}

}  // namespace
