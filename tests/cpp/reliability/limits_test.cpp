// Sizes that the records' signed 32-bit counts cannot describe are refused by every entry point before any
// work: nothing allocated for them, nothing read from the (tiny) arrays, nothing written.
//
// Regression: with nx = -2 and ny = -3 the per-pixel fitters computed a positive plane of 6 pixels and
// copied 6 results into every output array, whatever the caller had allocated; 65536 x 65536 pixels
// without echoes had them allocate 2^32-pixel planes. Under AddressSanitizer a read or write past the
// arrays below fails the test at once.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "orvex.h"

namespace {

// Outputs are compared with this value by exact equality, which works because it is a finite whole
// number that a double holds exactly; NaN would compare unequal to itself.
constexpr double kUntouched = -12345.0;

// The counts have the records' own signed 32-bit type, so a claimed size reaches the image record
// without conversion.
struct Size {
    const char *what;
    int32_t nx, ny, nTE;
};

// Each row defeats a different shortcut. -2 x -3 multiplies to a plausible 6, and 65536 x 65536 is
// 2^32, which wraps to 0 in 32 bits and has an empty stack when nTE is 0. 46341 is the smallest
// side whose square (2147488281) exceeds INT_MAX (2147483647). 20000 x 20000 = 4e8 still fits, and
// only the factor of 32 echoes takes it past the limit.
const Size kUndescribable[] = {
    {"both sides negative", -2, -3, 3},
    {"negative side", 2, INT_MIN, 3},
    {"plane beyond 32 bits without echoes", 65536, 65536, 0},
    {"plane beyond 32 bits", INT_MAX, 2, 3},
    {"stack beyond 32 bits", 46341, 46341, 1},
    {"stack beyond 32 bits with many echoes", 20000, 20000, 32},
};

// Records over 2 x 2 pixels and 3 echoes whose image record then claims another size.
struct TinyRecords {
    std::vector<double> images = std::vector<double>(12, 1.0), planes = std::vector<double>(7 * 4, 1.0);
    // Six planes of 4 values followed by two stacks of 12, 48 values in all, which is the largest
    // layout a call here needs.
    std::vector<double> outputs = std::vector<double>(6 * 4 + 2 * 12, kUntouched);
    imDataParams_str im{};
    algoParams_str algo{};
    initParams_str init{};
    outParams_str out{};
    lutOutParams_str lut_out{}, maps{};

    // The records point into this object's own vectors, so a copy would still point at the
    // source's storage, and resizing a vector would leave them dangling. The arrays keep their
    // tiny size whatever `claimed` says.
    explicit TinyRecords(const Size &claimed) {
        im.nTE = 3;
        for (int k = 0; k < 3; ++k) im.te[k] = 1e-3 * (k + 1);
        im.field_strength = 3.0;
        im.precession_clockwise = 1.0;
        im.images_r = im.images_i = images.data();
        im.nx = claimed.nx;
        im.ny = claimed.ny;
        // Set after the echo times, which are filled for the 3 real echoes and not for the claimed
        // number.
        im.nTE = claimed.nTE;
        algo.water_amp[0] = 1.0;
        algo.fm_grid_n = algo.r2_grid_n = 3;
        algo.r2_grid_max = 100.0;
        double *p = planes.data(), *o = outputs.data();
        init = {p, p + 4, p + 8, p + 12, p + 16, p + 20, p + 24};
        // The two stacks start at 24 and 36, behind the six planes. `lut_out` reuses the same
        // storage, its seventh plane overlapping the first stack, so one set of records serves one
        // kind of call at a time.
        out = {o, o + 4, o + 8, o + 12, o + 16, o + 20, o + 24, o + 36};
        lut_out = {o, o + 4, o + 8, o + 12, o + 16, o + 20, o + 24};
        maps = {p, p + 4, p + 8, p + 12, p + 16, p + 20, p + 24};
    }
};

// Wrapping each call in a function of the records alone hides the differing signatures, so one
// loop can drive them all.
const std::vector<std::pair<const char *, std::function<void(TinyRecords &)>>> kEntryPoints = {
    {"fwFit_ComplexLS_1r2star_c", [](TinyRecords &r) { fwFit_ComplexLS_1r2star_c(&r.im, &r.algo, &r.init, &r.out); }},
    {"fwFit_MagnLS_1r2star_c", [](TinyRecords &r) { fwFit_MagnLS_1r2star_c(&r.im, &r.algo, &r.init, &r.out); }},
    {"fwFit_MixedLS_1r2star_c", [](TinyRecords &r) { fwFit_MixedLS_1r2star_c(&r.im, &r.algo, &r.init, &r.out); }},
    {"fwFit_VarproLS_1r2star_c", [](TinyRecords &r) { fwFit_VarproLS_1r2star_c(&r.im, &r.algo, &r.init, &r.out); }},
    {"VARPRO_LUT", [](TinyRecords &r) { VARPRO_LUT(&r.im, &r.algo, &r.lut_out); }},
    {"VARPRO_LUT_c", [](TinyRecords &r) { VARPRO_LUT_c(&r.im, &r.algo, &r.lut_out); }},
    {"orvex_separate_regularized",
     [](TinyRecords &r) { orvex_separate_regularized(&r.im, &r.algo, nullptr, &r.lut_out); }},
    {"orvex_swap_margins",
     [](TinyRecords &r) { orvex_swap_margins(&r.im, &r.algo, &r.maps, 0.1, r.outputs.data(), 1); }},
    {"orvex_cramer_rao_sd",
     [](TinyRecords &r) {
         double *o = r.outputs.data();
         orvex_cramer_rao_sd(ORVEX_MODEL_COMPLEX, &r.im, &r.algo, &r.maps, 0.1, o, o + 4, o + 8, 1);
     }},
    {"orvex_model_residuals",
     [](TinyRecords &r) {
         double *o = r.outputs.data();
         orvex_model_residuals(ORVEX_MODEL_MIXED, &r.im, &r.algo, &r.maps, o, o + 4, o + 8, 1);
     }},
};

TEST(Limits, SizesBeyondTheRecordsCountsAreRefusedBeforeAnyWork) {
    for (const auto &[name, call] : kEntryPoints) {
        for (const Size &size : kUndescribable) {
            SCOPED_TRACE(std::string(name) + ": " + size.what);
            // Fresh records for each pair of call and size, so a write by one call cannot be
            // blamed on the next.
            TinyRecords r(size);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            call(r);
            // Capturing ends before the checks, because a failure message printed while it is
            // active would be swallowed.
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            EXPECT_STRNE(orvex_last_error(), "");
            for (double v : r.outputs) ASSERT_EQ(v, kUntouched);
        }
    }
}

// The uncertainty maps' own refusals: records it cannot use are refused before any output is written.
struct CramerRaoCall {
    const char *what;
    // Everything arrives by reference, so a row can spoil one argument and leave the others
    // usable.
    std::function<void(TinyRecords &, int32_t &model, double &sigma, int32_t &threads, double **outputs)> spoil;
};

// NaN has rows of its own because a test such as `sigma <= 0` is false for it. The null output is
// the last of three, so results written before that check would show in the first two.
const CramerRaoCall kCramerRaoRefusals[] = {
    {"unknown model", [](TinyRecords &, int32_t &model, double &, int32_t &, double **) { model = 5; }},
    {"negative model", [](TinyRecords &, int32_t &model, double &, int32_t &, double **) { model = -1; }},
    {"noise sd of 0", [](TinyRecords &, int32_t &, double &sigma, int32_t &, double **) { sigma = 0.0; }},
    {"NaN noise sd", [](TinyRecords &, int32_t &, double &sigma, int32_t &, double **) { sigma = NAN; }},
    {"null maps plane", [](TinyRecords &r, int32_t &, double &, int32_t &, double **) { r.maps.fm = nullptr; }},
    {"null output", [](TinyRecords &, int32_t &, double &, int32_t &, double **o) { o[2] = nullptr; }},
    {"non-finite echo time", [](TinyRecords &r, int32_t &, double &, int32_t &, double **) { r.im.te[1] = NAN; }},
    {"too many fat peaks", [](TinyRecords &r, int32_t &, double &, int32_t &, double **) { r.algo.n_fat_peaks = 33; }},
    {"too many threads", [](TinyRecords &, int32_t &, double &, int32_t &threads, double **) { threads = 257; }},
};

TEST(Limits, UncertaintyMapsRefuseRecordsTheyCannotUse) {
    for (const CramerRaoCall &refusal : kCramerRaoRefusals) {
        SCOPED_TRACE(refusal.what);
        // The claimed size matches the storage here, leaving the spoiled argument as the only
        // reason to refuse.
        TinyRecords r({"2 x 2", 2, 2, 3});
        int32_t model = ORVEX_MODEL_COMPLEX, threads = 1;
        double sigma = 0.1, *o = r.outputs.data();
        double *outputs[3] = {o, o + 4, o + 8};
        refusal.spoil(r, model, sigma, threads, outputs);
        orvex_cramer_rao_sd(model, &r.im, &r.algo, &r.maps, sigma, outputs[0], outputs[1], outputs[2], threads);
        EXPECT_STRNE(orvex_last_error(), "");
        for (double v : r.outputs) ASSERT_EQ(v, kUntouched);
    }
    // Without this control, a function that refused everything would pass the loop above.
    TinyRecords r({"2 x 2", 2, 2, 3});  // the same records unspoiled are accepted
    double *o = r.outputs.data();
    orvex_cramer_rao_sd(ORVEX_MODEL_COMPLEX, &r.im, &r.algo, &r.maps, 0.1, o, o + 4, o + 8, 1);
    EXPECT_STREQ(orvex_last_error(), "");
    EXPECT_NE(o[0], kUntouched);
}

}  // namespace
