// The behaviours every per-pixel fitter shares, written once and run over all four (a typed suite): the
// background rule and its values, a NaN mask value counting as foreground, the precession flag, the
// minimiser's refusal of too few echoes, a status per pixel from the silent core, no allocation per pixel,
// and the conformance of the C entry points with orvex_fit (the same results, bit for bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tests/cpp/support/allocation_counter.hpp"
#include "records/complex_ls.hpp"
#include "records/magnitude_ls.hpp"
#include "records/mixed_ls.hpp"
#include "records/fitter_setup.hpp"
#include "records/varpro_ls.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using orvex_test::cplx;
using orvex_test::PixelTruth;
using orvex_test::SyntheticSlice;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using EntryPoint = void (*)(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);

// What distinguishes the fitters in the shared behaviours: the class and its model for the core loop, the
// ORVEX_MODEL_* number, the largest echo count the minimiser refuses, whether the precession flag
// conjugates (magnitudes do not see it), the background rule (initial amplitudes with field map 0, or zero
// amplitudes with the initial field map), and the C entry point.
template <class FitterClass, class PixelsClass, int32_t Model, int RefusingEchoes, bool Conjugates,
          bool BackgroundKeepsAmplitudesAndZeroesFieldmap, EntryPoint Entry>
struct FitterCase {
    using Fitter = FitterClass;
    using Pixels = PixelsClass;
    static constexpr int32_t kModel = Model;
    // 2 pi to eight digits in the complex and magnitude fitters, to full precision in the others.
    static constexpr double kTwoPi =
        Model == ORVEX_MODEL_COMPLEX || Model == ORVEX_MODEL_MAGNITUDE ? orvex::kTwoPiEightDigits : orvex::kTwoPi;
    static constexpr int kRefusingEchoes = RefusingEchoes;
    static constexpr bool kConjugates = Conjugates;
    static constexpr bool kBackgroundKeepsAmplitudesAndZeroesFieldmap = BackgroundKeepsAmplitudesAndZeroesFieldmap;
    static void entry_point(SyntheticSlice &s) { Entry(&s.im, &s.algo, &s.init, &s.out); }
};
// Refused: 4 residuals for 6 parameters, 5 for 6, 3 for 5; the variable-projection fit's two parameters
// still run on one echo (two residuals), so only no echo at all is refused.
using ComplexFitter = FitterCase<fwFit_ComplexLS_1r2star, orvex::ComplexPixels, ORVEX_MODEL_COMPLEX, 2, true, true,
                                 fwFit_ComplexLS_1r2star_c>;
using MagnitudeFitter = FitterCase<fwFit_MagnLS_1r2star, orvex::MagnitudePixels, ORVEX_MODEL_MAGNITUDE, 5, false,
                                   true, fwFit_MagnLS_1r2star_c>;
using MixedFitter = FitterCase<fwFit_MixedLS_1r2star, orvex::MixedPixels, ORVEX_MODEL_MIXED, 2, true, true,
                               fwFit_MixedLS_1r2star_c>;
using VarproFitter = FitterCase<fwFit_VarproLS_1r2star, orvex::VarproPixels, ORVEX_MODEL_VARPRO, 0, true, false,
                                fwFit_VarproLS_1r2star_c>;

// Water and fat on one common phase, so that every model (the mixed one included) can represent it.
const PixelTruth kTruth{std::polar(60.0, 0.7), std::polar(25.0, 0.7), 40.0, 35.0};

template <class F>
class FitterContract : public ::testing::Test {
protected:
    // Every output element of the slice, in one vector, for bitwise comparison.
    static std::vector<double> outputs(const SyntheticSlice &s) {
        std::vector<double> all;
        for (const auto *v : {&s.r2starmap, &s.fm, &s.wat_r, &s.fat_r, &s.wat_i, &s.fat_i, &s.fit_r, &s.fit_i})
            all.insert(all.end(), v->begin(), v->end());
        return all;
    }
    static bool bitwise_equal(const std::vector<double> &a, const std::vector<double> &b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    }
    // The silent entry point; returns the status plane.
    static std::vector<uint8_t> fit_silently(SyntheticSlice &s) {
        std::vector<uint8_t> status(s.plane_size(), 255);
        orvex_fit(F::kModel, &s.im, &s.algo, &s.init, &s.out, status.data(), 1);
        EXPECT_STREQ(orvex_last_error(), "");
        return status;
    }
    // A slice of n pixels holding the model signal of kTruth, started at the truth.
    static std::unique_ptr<SyntheticSlice> truth_slice(int n, int nTE = 6) {
        auto s = std::make_unique<SyntheticSlice>(n, 1, orvex_test::echo_times_s(nTE));
        for (int p = 0; p < n; ++p) {
            s->set_signal(p, kTruth, F::kTwoPi);
            s->set_init(p, kTruth);
        }
        return s;
    }
};

using Fitters = ::testing::Types<ComplexFitter, MagnitudeFitter, MixedFitter, VarproFitter>;
TYPED_TEST_SUITE(FitterContract, Fitters);

TYPED_TEST(FitterContract, BackgroundPixelsKeepFixedValuesAndNanMaskIsFitted) {
    using F = TypeParam;
    auto s = this->truth_slice(5);
    // Not above 0.1: background; NaN is not <= 0.1: fitted; the next double above 0.1 is fitted.
    s->mask = {0.1, kNaN, std::nextafter(0.1, 1.0), 0.0, -1.0};
    for (int p = 0; p < 5; ++p) s->set_init(p, {{10, 20}, {-30, 5}, 33.0, 21.0});  // not on one phase
    for (int p : {1, 2}) s->set_init(p, kTruth);
    const std::vector<uint8_t> status = this->fit_silently(*s);
    for (int p : {0, 3, 4}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(status[p], ORVEX_FIT_BACKGROUND);
        EXPECT_EQ(s->r2starmap[p], 33.0);
        if (F::kBackgroundKeepsAmplitudesAndZeroesFieldmap) {
            // The initial amplitudes as they are (not put on a common phase) and no field map: no signal
            // supports one.
            EXPECT_EQ(s->fm[p], 0.0);
            EXPECT_EQ(cplx(s->wat_r[p], s->wat_i[p]), cplx(10, 20));
            EXPECT_EQ(cplx(s->fat_r[p], s->fat_i[p]), cplx(-30, 5));
        } else {
            EXPECT_EQ(s->fm[p], 21.0);
            for (double v : {s->wat_r[p], s->wat_i[p], s->fat_r[p], s->fat_i[p]}) EXPECT_EQ(v, 0.0);
        }
        for (int k = 0; k < s->nTE; ++k) EXPECT_EQ(s->fitted(p, k), cplx(0.0, 0.0));
    }
    for (int p : {1, 2}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(status[p], ORVEX_FIT_CONVERGED);
        // Noise-free data started at the truth: only rounding moves the fit (amplitudes ~60).
        EXPECT_NEAR(s->r2starmap[p], kTruth.r2star_per_s, 1e-6);
        EXPECT_LT(std::abs(cplx(s->wat_r[p], s->wat_i[p]) - kTruth.water), 1e-6);
        EXPECT_NE(s->fitted(p, 1), cplx(0.0, 0.0));
    }

    // The C entry point is a layer over the same core: identical results, bit for bit (pixel 0 is
    // background, so the magnitude fitter writes no debug log here).
    const std::vector<double> silent = this->outputs(*s);
    std::fill(s->fm.begin(), s->fm.end(), orvex_test::kUntouched);
    testing::internal::CaptureStdout();
    F::entry_point(*s);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(this->bitwise_equal(this->outputs(*s), silent));
    EXPECT_EQ(printed.find("outWr, outWi, R2s, fm"), std::string::npos) << "pixel 0 is background";
}

TYPED_TEST(FitterContract, PrecessionFlagNotAbovePositiveConjugatesTheDataExactly) {
    using F = TypeParam;
    struct Case {
        double flag;
        bool conjugates;
    };
    for (const Case c : {Case{1.0, false}, Case{1e-300, false}, Case{kNaN, false}, Case{0.0, true},
                         Case{-0.0, true}, Case{-2.0, true}}) {
        SCOPED_TRACE(c.flag);
        // Noisy data whose conjugate, with flag 1, is the reference: a flag <= 0 must give exactly the
        // reference's results (in the frame of the conjugated data), any other flag the results of flag 1.
        auto flagged = this->truth_slice(4), reference = this->truth_slice(4);
        const auto truths = orvex_test::random_truths(4, 3);
        for (SyntheticSlice *s : {flagged.get(), reference.get()}) {
            for (int p = 0; p < 4; ++p) {
                s->set_signal(p, truths[p], F::kTwoPi);
                s->set_init(p, truths[p]);
            }
            s->add_noise(2.0, 11);
        }
        flagged->im.precession_clockwise = c.flag;
        if (c.conjugates && F::kConjugates) reference->conjugate_images();
        const std::vector<double> images_i_before = flagged->images_i;
        this->fit_silently(*flagged);
        this->fit_silently(*reference);
        EXPECT_TRUE(this->bitwise_equal(this->outputs(*flagged), this->outputs(*reference)));
        EXPECT_EQ(flagged->images_i, images_i_before);  // the caller's images are never conjugated in place
    }
}

TYPED_TEST(FitterContract, TooFewEchoesAreRefusedAndKeepTheStart) {
    using F = TypeParam;
    auto s = this->truth_slice(2, F::kRefusingEchoes);
    s->set_init(0, {std::polar(50.0, 0.3), std::polar(10.0, 0.3), 55.0, -12.0});
    s->mask[1] = 0.0;
    const std::vector<uint8_t> status = this->fit_silently(*s);
    EXPECT_EQ(status[0], ORVEX_FIT_REFUSED);
    EXPECT_EQ(status[1], ORVEX_FIT_BACKGROUND);
    EXPECT_EQ(s->fm[0], -12.0);  // the initial field map, not the background's
    // The variable-projection fitter works in R2*/100: its start comes back as (R2*/100)*100.
    EXPECT_EQ(s->r2starmap[0], F::kModel == ORVEX_MODEL_VARPRO ? (55.0 / 100.0) * 100.0 : 55.0);
}

TYPED_TEST(FitterContract, CorePixelLoopAllocatesNothingPerPixel) {
    using F = TypeParam;
    if (!orvex_test::allocation_counting_available()) GTEST_SKIP() << "malloc is owned by the sanitizer";
    // With too few echoes the minimiser refuses every pixel after sizing its storage once, so what is left
    // per pixel is the loop's own work: loading, the start, the outputs, the fitted signal and the status.
    const auto allocations_for = [](int side) {
        SyntheticSlice s(side, side, orvex_test::echo_times_s(F::kRefusingEchoes));
        typename F::Fitter fitter;
        fitter.initialize_te(&s.im, &s.algo, &s.init);
        std::vector<uint8_t> status(s.plane_size());
        orvex_test::AllocationCounter counter;
        orvex::fit_pixels(typename F::Pixels(orvex::pixel_source(fitter)), fitter.results, status.data());
        return counter.count();
    };
    EXPECT_EQ(allocations_for(8), allocations_for(1));
}

TYPED_TEST(FitterContract, SilentEntryPointPrintsNothingAndRefusesMissingOutputs) {
    using F = TypeParam;
    auto s = this->truth_slice(2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    this->fit_silently(*s);
    s->out.fit_i = nullptr;
    std::fill(s->r2starmap.begin(), s->r2starmap.end(), orvex_test::kUntouched);
    orvex_fit(F::kModel, &s->im, &s->algo, &s->init, &s->out, nullptr, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(orvex_last_error(), "orvex_fit: null output array");
    for (double v : s->r2starmap) EXPECT_EQ(v, orvex_test::kUntouched);
}

TYPED_TEST(FitterContract, ThreadsGiveTheResultsOfOneThreadBitForBit) {
    using F = TypeParam;
    // A noisy 37 x 29 slice started off the truth (some pixels converge, some hit the evaluation cap), and
    // a few background pixels: split into ranges over several threads, every pixel's arithmetic is the
    // same as in one thread.
    const auto fit_with = [](int threads, std::vector<uint8_t> &status) {
        auto s = std::make_unique<SyntheticSlice>(37, 29, orvex_test::echo_times_s(6));
        const auto truths = orvex_test::random_truths(s->plane_size(), 17);
        for (std::size_t p = 0; p < s->plane_size(); ++p) {
            s->set_signal(p, truths[p], F::kTwoPi);
            s->set_init(p, {truths[p].water * 0.8, truths[p].fat * 1.2, truths[p].r2star_per_s + 20, truths[p].fieldmap_hz + 40});
            if (p % 11 == 0) s->mask[p] = 0.0;
        }
        s->add_noise(3.0, 5);
        status.assign(s->plane_size(), 255);
        orvex_fit(F::kModel, &s->im, &s->algo, &s->init, &s->out, status.data(), threads);
        EXPECT_STREQ(orvex_last_error(), "");
        return FitterContract<F>::outputs(*s);
    };
    std::vector<uint8_t> one_status, many_status;
    const std::vector<double> one = fit_with(1, one_status);
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const std::vector<double> many = fit_with(threads, many_status);
        EXPECT_TRUE(this->bitwise_equal(many, one));
        EXPECT_EQ(many_status, one_status);
    }
    EXPECT_EQ(std::count(one_status.begin(), one_status.end(), 255), 0);  // every pixel has a status
}

TEST(SilentFit, UnknownModelIsRefused) {
    SyntheticSlice s(1, 1, orvex_test::echo_times_s(6));
    orvex_fit(7, &s.im, &s.algo, &s.init, &s.out, nullptr, 1);
    EXPECT_NE(std::string(orvex_last_error()).find("model must be one of"), std::string::npos);
    EXPECT_EQ(s.r2starmap[0], orvex_test::kUntouched);
}

}  // namespace
