// Tests of the mixed magnitude/complex fitter: complexPhase, the functor's residual layout and
// derivatives, real runs (recovery, common phase, background, precession, too few echoes), and the entry
// point's messages, dimension error and skip warnings.
#include "records/mixed_ls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "tests/cpp/support/allocation_counter.hpp"
#include "tests/cpp/records/expected_output.hpp"
#include "tests/cpp/fit/finite_differences.hpp"
#include "core/echo_model.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using orvex_test::cplx;
using orvex_test::format_line;
using orvex_test::PixelTruth;
using orvex_test::SyntheticSlice;
constexpr double kTwoPi = orvex::kTwoPi;
constexpr double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ComplexPhase, AxesQuadrantsAndNotANumber) {
    struct Case {
        double re, im, phase;
    };
    const Case axes[] = {
        {2.0, 0.0, 0.0},          {-2.0, 0.0, kPi},         {-2.0, -0.0, kPi},  // negative zero im: still pi
        {0.0, 3.0, kPi / 2},      {0.0, -3.0, -kPi / 2},    {0.0, 0.0, kPi / 2},  // the origin: pi/2, not 0
        {-0.0, -0.0, kPi / 2},    {kNaN, 1.0, kPi / 2},     {kNaN, -1.0, -kPi / 2},
        {0.0, kNaN, -kPi / 2},    {kNaN, kNaN, -kPi / 2},
    };
    // On the axes the results are the constants themselves: exact.
    for (const Case &c : axes) EXPECT_EQ(complexPhase(c.re, c.im), c.phase) << c.re << " " << c.im;

    const Case quadrants[] = {{1, 1, kPi / 4}, {-1, 1, 3 * kPi / 4}, {-1, -1, -3 * kPi / 4}, {1, -1, -kPi / 4},
                              {-5, 1e-300, kPi}, {-5, -1e-300, -kPi}};
    // Off the axes: arctangent plus or minus pi, within a few ulps of the exact angle.
    for (const Case &c : quadrants) EXPECT_NEAR(complexPhase(c.re, c.im), c.phase, 1e-15) << c.re << " " << c.im;
    EXPECT_TRUE(std::isnan(complexPhase(-1.0, kNaN)));
}

// ---- functor ----

// One pixel's functor over the fitter's own set-up, with the echoes of a common-phase truth loaded.
struct MixedPixel {
    SyntheticSlice slice;
    fwFit_MixedLS_1r2star fitter;
    orvex::PixelEchoes data{};

    explicit MixedPixel(int nTE) : slice(1, 1, orvex_test::echo_times_s(nTE)) {
        fitter.initialize_te(&slice.im, &slice.algo, &slice.init);
        data = fitter.fit_data();
    }
    void load_truth(const PixelTruth &t) {
        for (int k = 0; k < slice.nTE; ++k) {
            const cplx s = slice.model_signal(t, k, kTwoPi);
            fitter.data_r[k] = s.real();
            fitter.data_i[k] = s.imag();
        }
    }
};

// x = (W, F, phi0, R2*, fm) of a truth whose water and fat share the phase of its water.
Eigen::VectorXd mixed_params(double w, double f, double phase, double r2s, double fm) {
    Eigen::VectorXd x(5);
    x << w, f, phase, r2s, fm;
    return x;
}
PixelTruth common_phase_truth(const Eigen::VectorXd &x) {
    return {std::polar(1.0, x[2]) * x[0], std::polar(1.0, x[2]) * x[1], x[3], x[4]};
}

TEST(MixedFunctor, ResidualLayoutIsMagnitudeThenRealThenImaginary) {
    MixedPixel px(6);
    const Eigen::VectorXd x = mixed_params(60, 25, 0.7, 40, 35);
    px.load_truth(common_phase_truth(x));
    MixedFitFunctorEigen f(px.data);
    ASSERT_EQ(f.values(), 11);
    Eigen::VectorXd r(11), shifted(11);
    f(x, r);
    EXPECT_LT(r.norm(), 1e-12 * 100);  // model data: rounding only

    // Move one data value at a time and see which residual answers (model minus data: by -1).
    px.fitter.data_r[3] += 1.0;
    f(x, shifted);
    EXPECT_NEAR((shifted - r)[3], -1.0, 1e-12);
    EXPECT_NEAR((shifted - r).norm(), 1.0, 1e-12);
    px.fitter.data_r[3] -= 1.0;
    px.fitter.data_i[3] += 1.0;
    f(x, shifted);
    EXPECT_NEAR((shifted - r)[6 - 1 + 3], -1.0, 1e-12);
    EXPECT_NEAR((shifted - r).norm(), 1.0, 1e-12);
    // The first echo enters through its magnitude only: rotating its phase changes nothing.
    px.fitter.data_i[3] -= 1.0;
    const cplx first = std::polar(std::hypot(px.fitter.data_r[0], px.fitter.data_i[0]), 2.5);
    px.fitter.data_r[0] = first.real();
    px.fitter.data_i[0] = first.imag();
    f(x, shifted);
    EXPECT_LT((shifted - r).norm(), 1e-12 * 100);
}

TEST(MixedFunctor, JacobianMatchesFiniteDifferences) {
    MixedPixel px(6);
    px.load_truth(common_phase_truth(mixed_params(60, 25, 0.7, 40, 35)));
    MixedFitFunctorEigen f(px.data);
    auto residual = [&](const Eigen::VectorXd &xx, Eigen::VectorXd &out) { f(xx, out); };
    for (const Eigen::VectorXd &x : {mixed_params(60, 25, 0.7, 40, 35), mixed_params(-20, 55, -2.0, 90, -70),
                                     mixed_params(5, -30, 3.0, 10, 120)}) {
        // Stale values must not survive: the minimiser hands df the matrix its QR factor overwrote.
        Eigen::MatrixXd jac = Eigen::MatrixXd::Constant(11, 5, kNaN);
        ASSERT_EQ(f.df(x, jac), 0);
        const Eigen::MatrixXd numeric = orvex_test::central_difference_jacobian(residual, x, 11);
        EXPECT_LT(orvex_test::worst_column_mismatch(jac, numeric), 1e-6) << x.transpose() << "\n"
                                                                          << jac << "\n\n" << numeric;
    }
}

// ---- real runs ----

struct Runner {
    // Fits the slice, keeping what the entry point printed.
    static std::string fit(SyntheticSlice &s) {
        testing::internal::CaptureStdout();
        fwFit_MixedLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
        return testing::internal::GetCapturedStdout();
    }
};

TEST(MixedFitter, NoiseFreeCommonPhaseDataAreRecoveredFromTheTruthAndFromAFarStart) {
    const Eigen::VectorXd truths[] = {mixed_params(60, 25, 0.7, 40, 35), mixed_params(80, 0, -2.5, 25, -60),
                                      mixed_params(5, 70, 1.9, 70, 12), mixed_params(40, -40, 3.0, 120, -20)};
    std::vector<PixelTruth> common;
    for (const Eigen::VectorXd &x : truths) common.push_back(common_phase_truth(x));
    const int n = std::size(truths);
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "started 15 % off in the amplitudes, 15 1/s, 15 Hz and 0.3 rad away" : "from the truth");
        const double scale = far ? 1.15 : 1.0, offset = far ? 15.0 : 0.0;
        const auto start = [&](const PixelTruth &t) -> PixelTruth {
            return {t.water * scale * std::polar(1.0, far ? 0.3 : 0.0), t.fat * scale * std::polar(1.0, far ? 0.3 : 0.0),
                    t.r2star_per_s + offset, t.fieldmap_hz + offset};
        };
        // Noise-free data converge quadratically, far inside the minimiser's relative 1e-3 stops.
        const auto fitted = orvex_test::simulate_and_fit(common, kTwoPi, start, [](SyntheticSlice &s) { Runner::fit(s); },
                                                         {1e-4, 1e-4, 1e-4});
        const SyntheticSlice &s = *fitted;
        for (int p = 0; p < n; ++p) {
            SCOPED_TRACE(p);
            // The first echo is fitted by magnitude: real, with no imaginary part.
            EXPECT_NEAR(s.fit_r[s.at(p, 0)], std::abs(s.echo(p, 0)), 1e-4);
            EXPECT_EQ(s.fit_i[s.at(p, 0)], 0.0);
            for (int k = 1; k < s.nTE; ++k) EXPECT_LT(std::abs(s.fitted(p, k) - s.echo(p, k)), 1e-4);
        }
    }
}

TEST(MixedFitter, WaterAndFatLeaveOnOnePhaseAndTheFirstEchoPhaseIsIgnored) {
    const int n = 16;
    SyntheticSlice s(4, 4, orvex_test::echo_times_s(6)), rotated(4, 4, orvex_test::echo_times_s(6));
    const auto truths = orvex_test::random_truths(n, 8);
    for (SyntheticSlice *sl : {&s, &rotated}) {
        for (int p = 0; p < n; ++p) {
            sl->set_signal(p, truths[p], kTwoPi);
            sl->set_init(p, {truths[p].water * 0.9, truths[p].fat * 1.1, truths[p].r2star_per_s + 5, truths[p].fieldmap_hz - 5});
        }
        sl->add_noise(2.0, 12);
    }
    // A first-echo phase error (the echo the mixed model reads by magnitude only).
    for (int p = 0; p < n; ++p) {
        const cplx e = rotated.echo(p, 0) * std::polar(1.0, 1.3);
        rotated.images_r[rotated.at(p, 0)] = e.real();
        rotated.images_i[rotated.at(p, 0)] = e.imag();
    }
    Runner::fit(s);
    Runner::fit(rotated);
    for (int p = 0; p < n; ++p) {
        const cplx water(s.wat_r[p], s.wat_i[p]), fat(s.fat_r[p], s.fat_i[p]);
        // Same phase, or opposite when one signed amplitude is negative: water * conj(fat) is real.
        EXPECT_LT(std::abs((water * std::conj(fat)).imag()), 1e-9 * (std::norm(water) + std::norm(fat))) << p;
        // The magnitude of the first echo is computed the same way from the rotated data up to rounding,
        // which the minimiser may amplify only mildly.
        EXPECT_NEAR(rotated.r2starmap[p], s.r2starmap[p], 1e-6) << p;
        EXPECT_NEAR(rotated.fm[p], s.fm[p], 1e-6) << p;
    }
}

TEST(MixedFitter, TooFewEchoesKeepTheStartOnTheCommonPhaseOfTheSum) {
    // 2 nTE - 1 residuals < 5 parameters: the minimiser refuses, yet the outputs are the start put on one
    // phase: each magnitude kept, the phase of water + fat for both.
    for (const int nTE : {1, 2}) {
        SCOPED_TRACE(nTE);
        SyntheticSlice s(1, 1, orvex_test::echo_times_s(nTE));
        const cplx water(30, 40), fat(-6, 8);  // |W| = 50, |F| = 10, W + F = 24 + 48i
        s.set_init(0, {water, fat, 55, -12});
        for (int k = 0; k < nTE; ++k) s.images_r[s.at(0, k)] = 1.0 + k;
        Runner::fit(s);
        const double phase = std::atan(48.0 / 24.0);
        EXPECT_NEAR(s.wat_r[0], 50 * std::cos(phase), 1e-12);
        EXPECT_NEAR(s.wat_i[0], 50 * std::sin(phase), 1e-12);
        EXPECT_NEAR(s.fat_r[0], 10 * std::cos(phase), 1e-12);
        EXPECT_NEAR(s.fat_i[0], 10 * std::sin(phase), 1e-12);
        EXPECT_EQ(s.r2starmap[0], 55.0);
        EXPECT_EQ(s.fm[0], -12.0);
    }
}

// ---- messages ----

std::vector<std::string> received_pointers(const SyntheticSlice &s) {
    return {
        "",
        "--- Entered fwFit_MixedLS_1r2star_c ---",
        "  Received input pointers:",
        format_line("    imDataParams: %p (images_r: %p)", (const void *)&s.im, (const void *)s.im.images_r),
        format_line("    algoParams: %p (fat_amp: %p)", (const void *)&s.algo, (const void *)s.algo.fat_amp),
        format_line("    initParams: %p (water_r_init: %p, r2s_init: %p)", (const void *)&s.init,
                    (const void *)s.init.water_r_init, (const void *)s.init.r2s_init),
        "  Received output pointers:",
        format_line("    outParams: %p (r2starmap: %p, fm: %p, wat_r: %p, fit_r: %p)", (const void *)&s.out,
                    (const void *)s.out.r2starmap, (const void *)s.out.fm, (const void *)s.out.wat_r,
                    (const void *)s.out.fit_r),
        "  Initializing MixedLS...",
    };
}

TEST(MixedEntryPoint, PrintsThePointerReportProgressAndFirstPixel) {
    SyntheticSlice s(2, 1, orvex_test::echo_times_s(6));
    for (int p = 0; p < 2; ++p) {
        const PixelTruth t = common_phase_truth(mixed_params(60, 25, 0.7, 40, 35 + p));
        s.set_signal(p, t, kTwoPi);
        s.set_init(p, t);
    }
    const std::string printed = Runner::fit(s);
    std::vector<std::string> expected = received_pointers(s);
    expected.insert(expected.end(), {
        "  ...MixedLS initialized (nx=2, ny=1, nTE=6)",
        "  Calling MixedLS fit_all...",
        "Starting fit_all() with Eigen LM...",
        "Starting pixel loop...",
        "...Pixel loop complete.",
        "  ...MixedLS fit_all complete.",
        "  Result check (first pixel):",
        format_line("    outR2[0] = %g", s.r2starmap[0]),
        format_line("    outFieldmap[0] = %g", s.fm[0]),
        format_line("    outWr[0] = %g", s.wat_r[0]),
        format_line("    fitSr[0] = %g", s.fit_r[0]),
        format_line("    fitSi[0] = %g", s.fit_i[0]),
        format_line("    fitSr[last_element] = %g", s.fit_r.back()),
        "  Performing memcpy to output pointers...",
        "--- Exiting fwFit_MixedLS_1r2star_c ---",
    });
    EXPECT_EQ(printed, orvex_test::printed_lines(expected));
}

TEST(MixedEntryPoint, EmptyDimensionsAreRefusedWithTheOutputsUntouched) {
    struct Case {
        int nx, ny, nTE;
    };
    for (const Case c : {Case{0, 3, 6}, Case{3, 0, 6}, Case{3, 2, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny << "x" << c.nTE);
        // Arrays sized for a 3x2 slice so that nothing can be written out of bounds.
        SyntheticSlice s(3, 2, orvex_test::echo_times_s(std::max(c.nTE, 1)));
        s.im.nx = c.nx;
        s.im.ny = c.ny;
        s.im.nTE = c.nTE;
        const std::string printed = Runner::fit(s);
        std::vector<std::string> expected = received_pointers(s);
        expected.push_back(format_line("  ...MixedLS initialized (nx=%d, ny=%d, nTE=%d)", c.nx, c.ny, c.nTE));
        expected.push_back("ERROR: Invalid dimensions after initialize_te!");
        EXPECT_EQ(printed, orvex_test::printed_lines(expected));
        EXPECT_NE(std::string(orvex_last_error()).find("invalid dimensions"), std::string::npos) << orvex_last_error();
        for (const auto *v : {&s.r2starmap, &s.fm, &s.wat_r, &s.fat_r, &s.wat_i, &s.fat_i, &s.fit_r, &s.fit_i})
            for (double e : *v) ASSERT_EQ(e, orvex_test::kUntouched);
    }
    // A valid call afterwards clears the error.
    SyntheticSlice ok(1, 1, orvex_test::echo_times_s(6));
    Runner::fit(ok);
    EXPECT_STREQ(orvex_last_error(), "");
}

TEST(MixedEntryPoint, MissingOutputArraysAreSkippedWithAWarningAndTheRestCopied) {
    SyntheticSlice s(2, 1, orvex_test::echo_times_s(6));
    const PixelTruth t = common_phase_truth(mixed_params(60, 25, 0.7, 40, 35));
    for (int p = 0; p < 2; ++p) {
        s.set_signal(p, t, kTwoPi);
        s.set_init(p, t);
    }
    s.out.fat_i = nullptr;
    s.out.fit_r = nullptr;
    const std::string printed = Runner::fit(s);
    // The source is the fitter's own array, whose address the caller cannot know: any non-null pointer.
    const std::string null_dst = format_line("%p", static_cast<void *>(nullptr));
    std::size_t warnings = 0;
    for (std::size_t at = printed.find("WARN: "); at != std::string::npos; at = printed.find("WARN: ", at + 1)) {
        const std::string line = printed.substr(at, printed.find('\n', at) - at);
        const bool fit_r = line.rfind("WARN: Skipping fit_r memcpy (dst:" + null_dst + ", src:0x", 0) == 0;
        const bool fat_i = line.rfind("WARN: Skipping fat_i memcpy (dst:" + null_dst + ", src:0x", 0) == 0;
        EXPECT_TRUE((fit_r || fat_i) && line.back() == ')') << line;
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << printed;
    EXPECT_LT(printed.find("WARN: Skipping fat_i"), printed.find("WARN: Skipping fit_r"));  // copy order
    EXPECT_NE(printed.find("--- Exiting fwFit_MixedLS_1r2star_c ---\n"), std::string::npos);
    // Every other array was copied.
    EXPECT_NEAR(s.r2starmap[0], 40.0, 1e-6);
    EXPECT_NEAR(s.fm[1], 35.0, 1e-6);
    EXPECT_NE(s.wat_r[0], orvex_test::kUntouched);
    EXPECT_NE(s.fat_r[0], orvex_test::kUntouched);
    EXPECT_NE(s.wat_i[0], orvex_test::kUntouched);
    EXPECT_NE(s.fit_i[s.at(0, 1)], orvex_test::kUntouched);
    EXPECT_EQ(s.fat_i[0], orvex_test::kUntouched);  // the caller's array behind the null slot
    EXPECT_STREQ(orvex_last_error(), "");
}

}  // namespace
