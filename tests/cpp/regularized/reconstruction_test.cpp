// Tests of the entry point orvex_separate_regularized: no swaps on a hard slice, the promises about the
// caller's memory, refused records, masks and the precession convention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "orvex.h"
#include "regularized_slice.hpp"

namespace {

using orvex_test::RegularizedSlice;

// 40 x 32 pixels: pure fat on the left touching pure water on the right, a mixed disc, R2* 30 1/s, and a
// field ramp of 940 Hz across x (three aliasing periods of 312.5 Hz), SNR 100.
RegularizedSlice hard_slice(unsigned seed = 3, std::vector<double> te = orvex_test::kTe1p5T) {
    RegularizedSlice s(40, 32, std::move(te));
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            const bool fat_side = x < 18 + 3 * std::sin(0.4 * y);
            const bool disc = std::hypot(x - 28.0, y - 16.0) < 6.0;
            const orvex_test::cplx phase = std::polar(1.0, 0.05 * x - 0.03 * y + 0.4);
            orvex_test::Truth &t = s.at(x, y);
            t.water = (disc ? 0.75 : fat_side ? 0.0 : 1.0) * phase;
            t.fat = (disc ? 0.25 : fat_side ? 1.0 : 0.0) * phase;
            t.r2star_per_s = 30.0;
            t.fieldmap_hz = -470.0 + 940.0 * x / (s.nx - 1) + 2.0 * y;
        }
    s.synthesize(0.01, seed);
    return s;
}

int swapped_voxels(const RegularizedSlice &s) {
    int swapped = 0;
    for (std::size_t p = 0; p < s.plane(); ++p)
        swapped += std::fabs(s.pdff(p) - RegularizedSlice::true_pdff(s.truth[p])) > 0.1;
    return swapped;
}

regularizedParams_str defaults() {
    regularizedParams_str set{};
    orvex_regularized_defaults(&set);
    return set;
}

TEST(SeparateRegularized, NoSwapsOnAFieldMapSpanningThreePeriods) {
    RegularizedSlice s = hard_slice();
    regularizedParams_str set = defaults();
    orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
    ASSERT_STREQ(orvex_last_error(), "");
    EXPECT_EQ(swapped_voxels(s), 0);
    // The output field is continuous: it equals the truth up to one whole number of periods everywhere.
    const double offset = s.fm[0] - s.truth[0].fieldmap_hz;
    EXPECT_NEAR(std::remainder(offset, 312.5), 0.0, 3.0);
    for (std::size_t p = 0; p < s.plane(); ++p) {
        EXPECT_EQ(s.mask[p], 1.0);
        // SNR 100 and three echoes: the field is known to about 1 Hz; 3 Hz leaves margin.
        EXPECT_NEAR(s.fm[p] - s.truth[p].fieldmap_hz, offset, 3.0) << p;
        EXPECT_NEAR(s.r2starmap[p], 30.0, 15.0) << p;
    }
}

TEST(SeparateRegularized, CutsAFieldJumpAlongADarkBandAndIgnoresNoiseBackground) {
    // Two tissue regions inside noise-only background, separated by a curved band at 3% signal; the right
    // one is 150 Hz higher and holds pure fat next to the band. Every pixel is in the mask (threshold 0),
    // so the pair weights must follow the signal energy: with equal weights the background and the band
    // would pull the field across and swap the fat.
    RegularizedSlice s(48, 40);
    s.algo.mask_threshold = 0.0;
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            const double band_x = 22.0 + 4.0 * std::sin(0.25 * y);
            const bool inside = std::hypot((x - 23.5) / 21.0, (y - 19.5) / 17.0) < 1.0;
            const bool band = std::fabs(x - band_x) < 1.5, right = x > band_x;
            const double density = !inside ? 0.0 : band ? 0.03 : 1.0;
            const double fat_fraction = right && x < band_x + 8.0 ? 1.0 : 0.05;
            const orvex_test::cplx phase = std::polar(1.0, 0.02 * x + 0.3);
            s.at(x, y) = {density * (1.0 - fat_fraction) * phase, density * fat_fraction * phase, 40.0,
                          30.0 + 1.5 * y + (right ? 150.0 : 0.0)};
        }
    s.synthesize(1.0 / 30.0, 5);
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    int swapped = 0, tissue = 0;
    for (std::size_t p = 0; p < s.plane(); ++p) {
        const orvex_test::Truth &t = s.truth[p];
        if (std::abs(t.water) + std::abs(t.fat) < 0.5) continue;  // background and band
        ++tissue;
        swapped += std::fabs(s.pdff(p) - RegularizedSlice::true_pdff(t)) > 0.4;
    }
    EXPECT_GT(tissue, 1000);
    EXPECT_EQ(swapped, 0);
}

// Two echoes (2.87 / 6.07 ms, 1.5 T) of a slice like the hard one: pure fat touching pure water, a mixed
// disc, R2* 30 1/s and a field ramp over one and a half aliasing periods (12 Hz per voxel, about the 90th
// percentile of case 17's field gradients), SNR 100. Both solutions of every voxel fit its two echoes
// exactly; the labelling alone must choose. With R2* held at the truth and with the grid 0..100 1/s (whose
// smoothest field map is that of the true R2*) no voxel is swapped and the field map is right inside the
// image (within three voxels of its edges the neighbourhood's median is one-sided on the ramp).
RegularizedSlice two_echo_slice() {
    RegularizedSlice s(40, 32, {2.87e-3, 6.07e-3});
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            const bool fat_side = x < 18 + 3 * std::sin(0.4 * y);
            const bool disc = std::hypot(x - 28.0, y - 16.0) < 6.0;
            const orvex_test::cplx phase = std::polar(1.0, 0.05 * x - 0.03 * y + 0.4);
            s.at(x, y) = {(disc ? 0.75 : fat_side ? 0.0 : 1.0) * phase, (disc ? 0.25 : fat_side ? 1.0 : 0.0) * phase,
                          30.0, -235.0 + 470.0 * x / (s.nx - 1) + 2.0 * y};
        }
    s.synthesize(0.01, 3);
    s.algo.r2_grid_min = 0.0;
    s.algo.r2_grid_max = 100.0;
    s.algo.r2_grid_n = 11;
    return s;
}

TEST(SeparateRegularized, TwoEchoesAreSeparatedWithoutSwaps) {
    for (const int r2_values : {1, 11}) {
        RegularizedSlice s = two_echo_slice();
        s.algo.r2_grid_min = r2_values == 1 ? 30.0 : 0.0;
        s.algo.r2_grid_max = r2_values == 1 ? 30.0 : 100.0;
        s.algo.r2_grid_n = r2_values;
        orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        const std::size_t centre = std::size_t(s.nx / 2) + std::size_t(s.nx) * (s.ny / 2);
        const double offset = s.fm[centre] - s.truth[centre].fieldmap_hz;  // the edges' field is drawn inwards
        EXPECT_NEAR(std::remainder(offset, 312.5), 0.0, 5.0) << r2_values;
        for (int y = 0; y < s.ny; ++y)
            for (int x = 0; x < s.nx; ++x) {
                const std::size_t p = std::size_t(x) + std::size_t(s.nx) * y;
                const double true_pdff = RegularizedSlice::true_pdff(s.truth[p]);
                EXPECT_LT(std::fabs(s.pdff(p) - true_pdff), 0.4) << r2_values << " swapped at " << p;
                // The value held for the whole image, to the rounding of the neighbourhood step.
                EXPECT_NEAR(s.r2starmap[p], 30.0, 1e-9) << p;
                if (std::min({x, y, s.nx - 1 - x, s.ny - 1 - y}) < 3) continue;  // three passes of 3 x 3
                // Four real data for four parameters at SNR 100: the field within a few hertz, the fat
                // fraction within 5 points.
                EXPECT_NEAR(s.fm[p] - s.truth[p].fieldmap_hz, offset, 5.0) << p;
                EXPECT_NEAR(s.pdff(p), true_pdff, 0.05) << p;
            }
    }
}

// The search for the R2* held labels the slice at every grid value over the pool: the same maps, bit for bit,
// on any number of threads.
TEST(SeparateRegularized, TwoEchoMapsDoNotDependOnTheThreadCount) {
    RegularizedSlice one = two_echo_slice();
    regularizedParams_str set = defaults();
    set.threads = 1;
    orvex_separate_regularized(&one.im, &one.algo, &set, &one.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (int threads : {2, 3}) {
        RegularizedSlice s = two_echo_slice();
        set.threads = threads;
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        for (auto plane : {&RegularizedSlice::r2starmap, &RegularizedSlice::fm, &RegularizedSlice::wat_r,
                           &RegularizedSlice::wat_i, &RegularizedSlice::fat_r, &RegularizedSlice::fat_i})
            EXPECT_EQ(std::memcmp((s.*plane).data(), (one.*plane).data(), s.plane() * sizeof(double)), 0) << threads;
    }
}

TEST(SeparateRegularized, WithoutThePriorTheSameSliceSwaps) {
    // The slice is hard: each voxel's own best minimum swaps some of the pure fat.
    RegularizedSlice s = hard_slice();
    regularizedParams_str set = defaults();
    set.smoothness_weight = 0.0;
    orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
    EXPECT_GT(swapped_voxels(s), 0);
}

// Scanners store echo times rounded, so the spacings of a long train differ in the last digit. The slice
// must come out as with exactly uniform echo times, to within the noise.
TEST(SeparateRegularized, EchoTimesRoundedToTheMicrosecondGiveTheUniformResult) {
    std::vector<double> uniform(15), rounded(15);
    for (int k = 0; k < 15; ++k) {
        uniform[k] = 1.2e-3 + k * 0.6186e-3;
        rounded[k] = std::nearbyint(uniform[k] * 1e6) / 1e6;  // spacings 0.618 and 0.619 ms
    }
    RegularizedSlice a = hard_slice(3, uniform), b = hard_slice(3, rounded);
    orvex_separate_regularized(&a.im, &a.algo, nullptr, &a.out);
    orvex_separate_regularized(&b.im, &b.algo, nullptr, &b.out);
    ASSERT_STREQ(orvex_last_error(), "");
    EXPECT_EQ(swapped_voxels(a), 0);
    EXPECT_EQ(swapped_voxels(b), 0);
    for (std::size_t p = 0; p < a.plane(); ++p) {
        // Noise 0.01 on unit signals with 15 echoes: the field is known to a fraction of a hertz and the
        // fat fraction to under 1 %; the differences between the two calls are of that size, not periods.
        EXPECT_NEAR(b.fm[p], a.fm[p], 1.0) << p;
        EXPECT_NEAR(b.pdff(p), a.pdff(p), 0.01) << p;
        EXPECT_NEAR(b.r2starmap[p], a.r2starmap[p], 3.0) << p;
    }
}

TEST(SeparateRegularized, NoiseFreeVoxelsAreRecovered) {
    RegularizedSlice s(6, 5);
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) s.at(x, y) = {{0.8, 0.1 * x}, {0.1 * y, 0.2}, 20.0 + 10.0 * x, 30.0 + 4.0 * y};
    s.synthesize();
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    for (std::size_t p = 0; p < s.plane(); ++p) {
        const orvex_test::Truth &t = s.truth[p];
        // The field is the parabolic vertex of a 4.9 Hz grid (R2* minimised on a 20 1/s grid): within 1 Hz;
        // R2* and the amplitudes follow to about 1% of the signal.
        EXPECT_NEAR(std::remainder(s.fm[p] - t.fieldmap_hz, 312.5), 0.0, 1.0) << p;
        EXPECT_NEAR(s.r2starmap[p], t.r2star_per_s, 5.0) << p;
        EXPECT_NEAR(std::abs(orvex_test::cplx(s.wat_r[p], s.wat_i[p])), std::abs(t.water), 0.02) << p;
        EXPECT_NEAR(std::abs(orvex_test::cplx(s.fat_r[p], s.fat_i[p])), std::abs(t.fat), 0.02) << p;
    }
}

// Water and fat on one common phase (varying over the slice): the common-phase final fit recovers them as
// the free fit does, and every voxel's W and F share their phase (W conj(F) real and >= 0); the record's
// other values are refused by name, and a null record is the free fit of orvex_separate_regularized.
TEST(SeparateRegularized, CommonPhaseFitRecoversSharedPhasesAndTheRecordIsChecked) {
    RegularizedSlice s(6, 5);
    for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x) {
            const orvex_test::cplx phase = std::polar(1.0, 0.4 * x - 0.3 * y);
            s.at(x, y) = {0.8 * phase, (0.05 + 0.1 * y) * phase, 20.0 + 10.0 * x, 30.0 + 4.0 * y};
        }
    s.synthesize();
    regularizedFitParams_str fit{ORVEX_AMPLITUDES_COMMON_PHASE, 0};
    orvex_separate_regularized_fit(&s.im, &s.algo, nullptr, &fit, nullptr, &s.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (std::size_t p = 0; p < s.plane(); ++p) {
        const orvex_test::Truth &t = s.truth[p];
        const orvex_test::cplx water(s.wat_r[p], s.wat_i[p]), fat(s.fat_r[p], s.fat_i[p]);
        // Tolerances as for the free fit (NoiseFreeVoxelsAreRecovered): the field and R2* of the grids.
        EXPECT_NEAR(std::abs(water - t.water), 0.0, 0.02) << p;
        EXPECT_NEAR(std::abs(fat - t.fat), 0.0, 0.02) << p;
        const orvex_test::cplx cross = water * std::conj(fat);
        EXPECT_LE(std::abs(cross.imag()), 1e-12 * std::norm(water) + 1e-300) << p;  // one phase, to rounding
        EXPECT_GE(cross.real(), 0.0) << p;
    }
    RegularizedSlice free_fit(6, 5), plain(6, 5);
    free_fit.truth = plain.truth = s.truth;
    free_fit.synthesize();
    plain.synthesize();
    orvex_separate_regularized_fit(&free_fit.im, &free_fit.algo, nullptr, nullptr, nullptr, &free_fit.out);
    orvex_separate_regularized(&plain.im, &plain.algo, nullptr, &plain.out);
    EXPECT_EQ(free_fit.wat_r, plain.wat_r);
    EXPECT_EQ(free_fit.fat_i, plain.fat_i);
    for (const int32_t refused : {-1, 2}) {
        fit.amplitudes = refused;
        orvex_separate_regularized_fit(&s.im, &s.algo, nullptr, &fit, nullptr, &s.out);
        EXPECT_NE(std::string(orvex_last_error()).find("amplitudes"), std::string::npos) << refused;
    }
}

TEST(SeparateRegularized, LeavesInputsUnchangedAndNullSettingsMeanDefaults) {
    RegularizedSlice a = hard_slice(), b = hard_slice();
    const std::vector<double> images_r = a.images_r, images_i = a.images_i;
    const imDataParams_str im = a.im;
    const algoParams_str algo = a.algo;
    regularizedParams_str set = defaults();
    const regularizedParams_str set_before = set;
    orvex_separate_regularized(&a.im, &a.algo, &set, &a.out);
    orvex_separate_regularized(&b.im, &b.algo, nullptr, &b.out);
    EXPECT_EQ(a.images_r, images_r);
    EXPECT_EQ(a.images_i, images_i);
    EXPECT_EQ(std::memcmp(&a.im, &im, sizeof im), 0);
    EXPECT_EQ(std::memcmp(&a.algo, &algo, sizeof algo), 0);
    EXPECT_EQ(std::memcmp(&set, &set_before, sizeof set), 0);
    orvex_test::expect_same_maps(orvex_test::maps_of(a), orvex_test::maps_of(b), "null settings");
}

TEST(SeparateRegularized, ConjugatedDataWithClockwiseFlagOffGiveTheSameResult) {
    RegularizedSlice a = hard_slice(), b = hard_slice();
    for (double &v : b.images_i) v = -v;
    b.im.precession_clockwise = 0.0;  // <= 0: the data are conjugated on read
    orvex_separate_regularized(&a.im, &a.algo, nullptr, &a.out);
    orvex_separate_regularized(&b.im, &b.algo, nullptr, &b.out);
    // Negation is exact, so the two calls see the same samples.
    orvex_test::expect_same_maps(orvex_test::maps_of(a), orvex_test::maps_of(b), "conjugated data");
}

TEST(SeparateRegularized, DarkNonFiniteAndOverflowingPixelsAreBackground) {
    RegularizedSlice s = hard_slice();
    const std::size_t dark = 5, broken = 17, huge = 300;
    for (int k = 0; k < 3; ++k) {
        s.images_r[dark + k * s.plane()] = 1e-4;
        s.images_i[dark + k * s.plane()] = 0.0;
        s.images_r[huge + k * s.plane()] = 1e200;  // finite samples whose energy overflows
    }
    s.images_i[broken + 2 * s.plane()] = std::nan("");
    s.algo.mask_threshold = 1e-3 / 1e200;  // relative to the huge pixel: keeps the tissue, rejects `dark`
    orvex_separate_regularized(&s.im, &s.algo, nullptr, &s.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (std::size_t p : {dark, broken, huge}) {
        EXPECT_EQ(s.mask[p], 0.0) << p;
        for (const auto *plane : {&s.fm, &s.r2starmap, &s.wat_r, &s.wat_i, &s.fat_r, &s.fat_i})
            EXPECT_EQ((*plane)[p], 0.0) << p;
    }
    EXPECT_EQ(s.mask[broken + 1], 1.0);
    EXPECT_TRUE(std::isfinite(s.fm[broken + 1]));
    orvex_solve_summary summary{};
    orvex_last_solve_summary(&summary);
    EXPECT_EQ(summary.voxels_refused, 2);  // `broken` and `huge`; `dark` is below the threshold
    int64_t kept = 0;
    for (double m : s.mask) kept += m == 1.0;
    EXPECT_EQ(summary.voxels_solved, kept);
    for (std::size_t p = 0; p < s.plane(); ++p) {  // the background pixels do not disturb the others
        if (p == dark || p == broken || p == huge) continue;
        EXPECT_NEAR(s.pdff(p), RegularizedSlice::true_pdff(s.truth[p]), 0.1) << p;
    }
}

// The final maps are kept per masked voxel and written into the caller's planes in ranges of raster
// indices shared out over the threads. On a slice of several such ranges, with every third pixel of a row
// background (so that background and kept pixels meet at any range boundary), every pixel of every plane
// is written (zero outside the mask), and the planes are the same bit for bit on any number of threads.
TEST(SeparateRegularized, PlanesWrittenInRangesAreCompleteAndTheSameOnAnyNumberOfThreads) {
    auto striped_slice = [] {
        RegularizedSlice s(96, 90);  // 8640 pixels
        for (int y = 0; y < s.ny; ++y)
            for (int x = 0; x < s.nx; ++x) {
                const bool background = (x + y) % 3 == 0;
                const orvex_test::cplx phase = std::polar(1.0, 0.02 * x + 0.3);
                orvex_test::Truth &t = s.at(x, y);
                t.water = background ? 0.0 : 0.7 * phase;
                t.fat = background ? 0.0 : 0.3 * phase;
                t.r2star_per_s = 30.0;
                t.fieldmap_hz = 20.0 + 0.5 * x - 0.3 * y;
            }
        s.synthesize(0.01, 5);  // background at about 0.014, below the mask threshold of 0.05
        return s;
    };
    const auto planes = {&RegularizedSlice::r2starmap, &RegularizedSlice::fm, &RegularizedSlice::mask,
                         &RegularizedSlice::wat_r,     &RegularizedSlice::fat_r, &RegularizedSlice::wat_i,
                         &RegularizedSlice::fat_i};
    regularizedParams_str set = defaults();
    RegularizedSlice one = striped_slice();
    orvex_separate_regularized(&one.im, &one.algo, &set, &one.out);
    ASSERT_STREQ(orvex_last_error(), "");
    int background = 0;
    for (std::size_t p = 0; p < one.plane(); ++p) {
        const bool kept = one.mask[p] == 1.0;
        background += !kept;
        EXPECT_TRUE(kept || one.mask[p] == 0.0) << p;
        for (auto plane : planes)
            EXPECT_TRUE(kept ? std::isfinite((one.*plane)[p]) && (one.*plane)[p] != orvex_test::kUntouched
                             : (one.*plane)[p] == 0.0)
                << p;
    }
    EXPECT_EQ(background, 2880);  // one pixel in three
    for (int threads : {2, 3}) {
        RegularizedSlice s = striped_slice();
        set.threads = threads;
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        ASSERT_STREQ(orvex_last_error(), "");
        for (auto plane : planes)
            EXPECT_EQ(std::memcmp((s.*plane).data(), (one.*plane).data(), s.plane() * sizeof(double)), 0) << threads;
    }
}

TEST(SeparateRegularized, RefusesRecordsItCannotUseAndWritesNothing) {
    using Slice = RegularizedSlice;
    using Settings = regularizedParams_str;
    struct Case {
        const char *name;
        void (*spoil)(Slice &, Settings &);
        const char *message;
    };
    const Case cases[] = {
        {"one echo", [](Slice &s, Settings &) { s.im.nTE = 1; }, "nTE"},
        {"two echoes a denormal apart",
         [](Slice &s, Settings &) {
             s.im.nTE = 2;
             s.im.te[0] = 0.0;
             s.im.te[1] = 5e-324;
         },
         "too close"},
        {"repeated echo time", [](Slice &s, Settings &) { s.im.te[2] = s.im.te[1]; }, "distinct"},
        {"NaN echo time", [](Slice &s, Settings &) { s.im.te[0] = std::nan(""); }, "echo time"},
        {"empty image", [](Slice &s, Settings &) { s.im.nx = 0; }, "nx"},
        {"null output plane", [](Slice &s, Settings &) { s.out.fat_i = nullptr; }, "output"},
        {"null image", [](Slice &s, Settings &) { s.im.images_i = nullptr; }, "image"},
        {"empty R2* grid", [](Slice &s, Settings &) { s.algo.r2_grid_n = 0; }, "R2*"},
        {"33 fat peaks", [](Slice &s, Settings &) { s.algo.n_fat_peaks = 33; }, "n_fat_peaks"},
        {"negative weight", [](Slice &, Settings &set) { set.smoothness_weight = -1.0; }, "smoothness_weight"},
        {"nine candidates", [](Slice &, Settings &set) { set.max_candidates = 9; }, "max_candidates"},
        {"no sweeps", [](Slice &, Settings &set) { set.max_sweeps = 0; }, "max_sweeps"},
    };
    for (const Case &c : cases) {
        RegularizedSlice s(4, 3);
        s.synthesize();
        regularizedParams_str set = defaults();
        c.spoil(s, set);
        orvex_separate_regularized(&s.im, &s.algo, &set, &s.out);
        EXPECT_NE(std::string(orvex_last_error()).find(c.message), std::string::npos)
            << c.name << ": " << orvex_last_error();
        for (double v : s.mask) EXPECT_EQ(v, orvex_test::kUntouched) << c.name;
        for (double v : s.wat_r) EXPECT_EQ(v, orvex_test::kUntouched) << c.name;
    }
    RegularizedSlice s(4, 3);
    orvex_separate_regularized(nullptr, &s.algo, nullptr, &s.out);
    EXPECT_NE(std::string(orvex_last_error()).find("null record"), std::string::npos);
}

}  // namespace
