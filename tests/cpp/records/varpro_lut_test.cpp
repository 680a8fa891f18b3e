// Tests of the VARPRO_LUT driver through its C entry points: messages of a real run, the null-output and
// invalid-record paths, untouched inputs and repeatable results, and a synthetic slice without swaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/cpp/lut/synthetic_slice.hpp"
#include "tests/cpp/lut/test_support.hpp"

namespace {

using orvex_test::kSentinel;
using orvex_test::LutRecords;

// A 24 x 16 image whose left 16 columns hold tissue (water and fat on a field-map ramp of 100 + 2.5 x + 1.5 y
// Hz) and the rest nothing.
void fill_left_block(LutRecords &rec) {
    for (int y = 0; y < rec.ny; ++y)
        for (int x = 0; x < std::min(16, rec.nx); ++x)
            rec.set_pixel(std::size_t(x + rec.nx * y), {0.6 + 0.01 * x, 0.1}, {0.25, -0.05 * y / 16.0}, 40.0,
                          100.0 + 2.5 * x + 1.5 * y);
}

TEST(VarproLut, MessagesOfARun) {
    LutRecords rec(24, 16, 6);
    rec.algo.downsample_factor = 2;
    fill_left_block(rec);
    const auto [out, err] = orvex_test::capture_output([&] { rec.run(); });
    EXPECT_EQ(err, "");
    EXPECT_STREQ(orvex_last_error(), "");
    const std::vector<std::string> lines = orvex_test::split_lines(out);
    const std::vector<std::string> expected = {
        "--- Starting Fast IDEAL Reconstruction (C++) ---",
        "Stage 0: Creating 'Planned' 2x downsampled data...",
        "  Masked voxels (planned): 64 / 96",
        "Stage 0: Creating 'Fast' 4x downsampled data...",
        "  Masked voxels (fast): 16 / 24",
        "  Creating high-resolution mask...",
        "  Masked voxels (high-res): 256 / 384",
        "Stage 1: Pre-calculating all basis LUTs...",
        "Stages 2-3: Candidate Generation and Spatial Coupling...",
        "  Starting iterative field map range determination...",
        "  Iter 1 (Fast, 4x)...",
        "  Iter 2 (Fast, 4x)...",
        "    New total center = @",  // @: a number in the stream's default format
        "  Iter 3 (Planned, 2x)...",
        "    New total center = @",
        "  ...Iterative search complete. Final offset: @",
        "  Applying 3x3 median filter to initial field map...",
        "  ...Median filter complete.",
        "  Starting Stage 3: Spatial Coupling...",
        "  ...Spatial Coupling complete.",
        "  Unpacking fm/r2s results into low-res maps...",
        "  Upsampling fm/r2s results to original resolution...",
        "  Applying Gaussian smoothing to upsampled maps...",
        "  ...Smoothing complete.",
        "  Starting Stage 5: Final Amplitudes (High-Res, 2D)...",
        "  ...Stage 5 complete.",
        "--- Reconstruction Complete ---",
    };
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t at = expected[i].find('@');
        if (at == std::string::npos) {
            EXPECT_EQ(lines[i], expected[i]);
        } else {
            EXPECT_EQ(lines[i].substr(0, at), expected[i].substr(0, at));
            EXPECT_TRUE(orvex_test::is_default_formatted_double(lines[i].substr(at))) << lines[i];
        }
    }
    EXPECT_EQ(lines[15].substr(lines[15].find(':') + 2), lines[14].substr(lines[14].find('=') + 2));
    // The mask plane is the full-resolution mask; the field map follows the ramp inside it.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
            const std::size_t p = std::size_t(x + 24 * y);
            EXPECT_EQ(rec.mask[p], x < 16 ? 1.0 : 0.0);
            if (x >= 16) {
                EXPECT_EQ(rec.fm[p], 0.0);
            }
        }
    EXPECT_NEAR(rec.fm[5 + 24 * 8], 124.5, 5.0);
}

TEST(VarproLut, NullOutputPointerStopsBeforeWritingAnything) {
    for (int slot = 0; slot <= 7; ++slot) {  // each of the seven planes, and a null record
        LutRecords rec(24, 16, 6);
        fill_left_block(rec);
        const std::vector<double> images_i = rec.images_i;
        lutOutParams_str out = rec.out;
        double **planes[7] = {&out.r2starmap, &out.fm, &out.mask, &out.wat_r, &out.fat_r, &out.wat_i, &out.fat_i};
        if (slot < 7) *planes[slot] = nullptr;
        const auto [stdout_text, err] =
            orvex_test::capture_output([&] { VARPRO_LUT_c(&rec.im, &rec.algo, slot < 7 ? &out : nullptr); });
        const std::vector<std::string> lines = orvex_test::split_lines(stdout_text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "  Upsampling fm/r2s results to original resolution...") << "slot " << slot;
        EXPECT_EQ(err, "ERROR: Output pointers NULL before final upsampling!\n") << "slot " << slot;
        EXPECT_STREQ(orvex_last_error(), "VARPRO_LUT: Output pointers NULL before final upsampling!");
        for (const auto *plane : {&rec.r2, &rec.fm, &rec.mask, &rec.wat_r, &rec.fat_r, &rec.wat_i, &rec.fat_i})
            EXPECT_EQ(*plane, std::vector<double>(plane->size(), kSentinel)) << "slot " << slot;
        EXPECT_EQ(rec.images_i, images_i);
    }
}

TEST(VarproLut, RefusesRecordsTheArraysCannotDescribe) {
    struct Case {
        const char *what;
        void (*spoil)(LutRecords &);
    };
    const Case cases[] = {
        {"nx = 0", [](LutRecords &r) { r.im.nx = 0; }},
        {"ny = 0", [](LutRecords &r) { r.im.ny = 0; }},
        {"negative nx", [](LutRecords &r) { r.im.nx = -4; }},
        {"nTE = 0", [](LutRecords &r) { r.im.nTE = 0; }},
        {"nTE = 33", [](LutRecords &r) { r.im.nTE = 33; }},
        {"n_fat_peaks = 33", [](LutRecords &r) { r.algo.n_fat_peaks = 33; }},
        {"n_fat_peaks = -1", [](LutRecords &r) { r.algo.n_fat_peaks = -1; }},
        {"fm_grid_n = 0", [](LutRecords &r) { r.algo.fm_grid_n = 0; }},
        {"r2_grid_n = -2", [](LutRecords &r) { r.algo.r2_grid_n = -2; }},
        {"null images_i", [](LutRecords &r) { r.im.images_i = nullptr; }},
        {"more samples than 32-bit indices reach", [](LutRecords &r) { r.im.nx = r.im.ny = 30000; }},
    };
    for (const Case &c : cases) {
        LutRecords rec(8, 8, 4);
        fill_left_block(rec);
        c.spoil(rec);
        const auto [out, err] = orvex_test::capture_output([&] { rec.run(); });
        EXPECT_EQ(out, "") << c.what;  // refused before any stage runs
        EXPECT_EQ(err.rfind("ERROR: VARPRO_LUT: ", 0), 0u) << c.what << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what;
        EXPECT_STRNE(orvex_last_error(), "") << c.what;
        EXPECT_EQ(rec.fm, std::vector<double>(rec.fm.size(), kSentinel)) << c.what;
    }
    const auto [out, err] = orvex_test::capture_output([] { VARPRO_LUT(nullptr, nullptr, nullptr); });
    EXPECT_EQ(err, "ERROR: VARPRO_LUT: null input record\n");
}

std::vector<std::vector<double>> outputs(const LutRecords &rec) {
    return {rec.r2, rec.fm, rec.mask, rec.wat_r, rec.fat_r, rec.wat_i, rec.fat_i};
}

bool bitwise_equal(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The reconstruction conjugates the images as it reads them: the caller's imaginary parts keep every bit
// (signed zeros included), and a second call on the same record, through either entry point, repeats the
// first call's results bit for bit.
TEST(VarproLut, InputsAreNeverModifiedAndRepeatedCallsAgree) {
    LutRecords rec(32, 32, 6);
    rec.algo.downsample_factor = 2;
    orvex_test::make_phantom(rec, 200.0, 0.01);
    rec.images_i[0] = -0.0;
    rec.images_i[1] = 0.0;
    const std::vector<double> images_r = rec.images_r, images_i = rec.images_i;
    orvex_test::capture_output([&] { rec.run(); });
    const auto first = outputs(rec);
    EXPECT_TRUE(bitwise_equal(rec.images_i, images_i));
    EXPECT_TRUE(bitwise_equal(rec.images_r, images_r));
    orvex_test::capture_output([&] { VARPRO_LUT_c(&rec.im, &rec.algo, &rec.out); });
    const auto second = outputs(rec);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_TRUE(bitwise_equal(first[i], second[i])) << "plane " << i;
    EXPECT_TRUE(bitwise_equal(rec.images_i, images_i));
}

// The phantom (body outline with subcutaneous fat, an organ with two fat levels, a high-R2* spot) on a
// field map centred at 350 Hz, with noise of 1 % of the tissue water amplitude: every tissue pixel is
// separated without a water-fat swap, and the field map and R2* are right to a fraction of the grid steps.
TEST(VarproLut, SyntheticSliceIsSeparatedWithoutSwaps) {
    LutRecords rec(64, 64, 6);
    const orvex_test::Phantom truth = orvex_test::make_phantom(rec, 350.0, 0.008);
    orvex_test::capture_output([&] { rec.run(); });
    std::vector<double> fm_error, r2_error;
    for (std::size_t p = 0; p < rec.plane_size(); ++p) {
        if (!truth.tissue(p)) {
            EXPECT_EQ(rec.mask[p], 0.0) << p;
            EXPECT_EQ(rec.wat_r[p], 0.0) << p;
            continue;
        }
        ASSERT_EQ(rec.mask[p], 1.0) << p;
        const double water = std::hypot(rec.wat_r[p], rec.wat_i[p]), fat = std::hypot(rec.fat_r[p], rec.fat_i[p]);
        const double fat_fraction = fat / (water + fat), true_fraction = truth.fat[p] / (truth.water[p] + truth.fat[p]);
        // A swap would move the fat fraction by 0.4 or more here; noise moves it by a few hundredths.
        EXPECT_NEAR(fat_fraction, true_fraction, 0.1) << "pixel " << p;
        fm_error.push_back(std::abs(rec.fm[p] - truth.fm[p]));
        r2_error.push_back(std::abs(rec.r2[p] - truth.r2[p]));
    }
    // 10 Hz field-map and 10 1/s R2* grid steps; smoothing blurs R2* at the edge of the high-R2* spot.
    std::sort(fm_error.begin(), fm_error.end());
    std::sort(r2_error.begin(), r2_error.end());
    EXPECT_LT(fm_error.back(), 15.0);
    EXPECT_LT(fm_error[fm_error.size() / 2], 2.0);
    EXPECT_LT(r2_error[r2_error.size() / 2], 3.0);
}

// Nothing passes the mask of an all-zero slice: the range search warns and every plane comes back 0.
TEST(VarproLut, EmptyMaskGivesZeroPlanes) {
    orvex_test::LutRecords rec(20, 12, 4);
    rec.algo.downsample_factor = 2;
    const auto [out, err] = orvex_test::capture_output([&] { rec.run(); });
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("  WARNING: No reliable voxels found. Halting iteration."), std::string::npos);
    EXPECT_NE(out.find("--- Reconstruction Complete ---"), std::string::npos);
    for (const auto &plane : outputs(rec)) EXPECT_EQ(plane, std::vector<double>(plane.size(), 0.0));
}

}  // namespace
