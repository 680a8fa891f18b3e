// Each per-pixel fitter against an independent Levenberg-Marquardt fit of the same model from the same
// start, on a noisy synthetic slice (16 x 16 pixels, six echoes at 3 T, amplitudes up to 100, complex
// noise of standard deviation 2 per channel).
//
// The reference (reference_lm.hpp) runs to tight convergence with a finite-difference Jacobian; the
// fitters stop at their own tolerances and evaluation caps. Agreement is judged in physical units, at a
// tenth or less of the noise-induced standard deviation of the estimates at this SNR (for a pixel with
// water 70 and fat 30 the Cramer-Rao bounds are about 8.5 1/s in R2*, 1.4 Hz in the field map and 2 % of
// the signal in the amplitudes): 0.3 1/s, 0.1 Hz and 0.3 %. Agreement thus means "the same minimum,
// found to well within its statistical uncertainty". A pixel may legitimately differ when its cost has two close minima
// or the evaluation cap stops the fitter early, hence "almost every pixel": at least 95 %.
#include <gtest/gtest.h>

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/complex_ls.hpp"
#include "records/magnitude_ls.hpp"
#include "records/mixed_ls.hpp"
#include "records/varpro_ls.hpp"
#include "core/echo_model.hpp"
#include "tests/cpp/fit/reference_lm.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using orvex_test::cplx;
using orvex_test::PixelTruth;
using orvex_test::SyntheticSlice;

constexpr int kSide = 16;
constexpr double kNoiseSigma = 2.0;

struct Tolerances {
    double r2star_per_s, fieldmap_hz, amplitude_fraction;
};

// A noisy slice with its start 10 % off in the amplitudes, 10 1/s off in R2* and 8 Hz off in the field map.
std::unique_ptr<SyntheticSlice> noisy_slice(double two_pi, unsigned seed) {
    auto s = std::make_unique<SyntheticSlice>(kSide, kSide, orvex_test::echo_times_s(6));
    const auto truths = orvex_test::random_truths(s->plane_size(), seed);
    for (std::size_t p = 0; p < truths.size(); ++p) {
        const PixelTruth &t = truths[p];
        s->set_signal(p, t, two_pi);
        s->set_init(p, {t.water * 0.9, t.fat * 1.1, t.r2star_per_s + 10.0, t.fieldmap_hz + 8.0});
    }
    s->add_noise(kNoiseSigma, seed + 1);
    return s;
}

PixelTruth result_of(const SyntheticSlice &s, std::size_t p) {
    return {{s.wat_r[p], s.wat_i[p]}, {s.fat_r[p], s.fat_i[p]}, s.r2starmap[p], s.fm[p]};
}

// Counts the pixels whose fitter result lies within the tolerances of the reference result, and keeps
// each pixel's largest deviation in units of its tolerance for the failure message.
class AgreementTally {
public:
    explicit AgreementTally(Tolerances tol) : tol_(tol) {}
    void add(const PixelTruth &fitted, const PixelTruth &reference) {
        const double scale = std::abs(reference.water) + std::abs(reference.fat);
        const double amplitude_tol = tol_.amplitude_fraction * scale;
        double worst = std::abs(fitted.r2star_per_s - reference.r2star_per_s) / tol_.r2star_per_s;
        worst = std::max(worst, std::abs(std::abs(fitted.water - reference.water) / amplitude_tol));
        worst = std::max(worst, std::abs(std::abs(fitted.fat - reference.fat) / amplitude_tol));
        if (tol_.fieldmap_hz > 0.0) worst = std::max(worst, std::abs(fitted.fieldmap_hz - reference.fieldmap_hz) / tol_.fieldmap_hz);
        deviations_.push_back(std::isnan(worst) ? INFINITY : worst);
    }
    double fraction() const {
        const auto agreeing = std::count_if(deviations_.begin(), deviations_.end(), [](double d) { return d <= 1.0; });
        return deviations_.empty() ? 0.0 : double(agreeing) / deviations_.size();
    }
    std::string summary() const {
        std::vector<double> d = deviations_;
        std::sort(d.begin(), d.end());
        char text[200];
        std::snprintf(text, sizeof text, "%.1f %% of %zu pixels agree; deviation/tolerance median %.3g, 95th %.3g, max %.3g",
                      100.0 * fraction(), d.size(), d[d.size() / 2], d[d.size() * 95 / 100], d.back());
        return text;
    }

private:
    Tolerances tol_;
    std::vector<double> deviations_;
};

// Residual of the complex model of pixel p: real parts, then imaginary parts.
auto complex_residual(const SyntheticSlice &s, std::size_t p, double two_pi) {
    return [&s, p, two_pi](const Eigen::VectorXd &x, Eigen::VectorXd &out) {
        const PixelTruth t{{x[0], x[1]}, {x[2], x[3]}, x[4], x[5]};
        for (int k = 0; k < s.nTE; ++k) {
            const cplx d = s.model_signal(t, k, two_pi) - s.echo(p, k);
            out[k] = d.real();
            out[s.nTE + k] = d.imag();
        }
    };
}

// Runs the independent fit of every pixel; start_of gives its start, to_result maps its solution to
// amplitudes, R2* and field map.
template <class ResidualOf, class StartOf, class ToResult>
AgreementTally compare_with_reference(const SyntheticSlice &s, Tolerances tol, int n_values, ResidualOf residual_of,
                                      StartOf start_of, ToResult to_result) {
    AgreementTally tally(tol);
    for (std::size_t p = 0; p < s.plane_size(); ++p) {
        const orvex_test::ReferenceFit ref =
            orvex_test::reference_levenberg_marquardt(residual_of(p), start_of(p), n_values);
        tally.add(result_of(s, p), to_result(p, ref.x));
    }
    return tally;
}

Eigen::VectorXd complex_start(const SyntheticSlice &s, std::size_t p) {
    Eigen::VectorXd x(6);
    x << s.water_r_init[p], s.water_i_init[p], s.fat_r_init[p], s.fat_i_init[p], s.r2s_init[p], s.fm_init[p];
    return x;
}

PixelTruth complex_result(const Eigen::VectorXd &x) { return {{x[0], x[1]}, {x[2], x[3]}, x[4], x[5]}; }

// (|W|, |F|, phase, R2*, field map): water and fat on one phase at the echo origin, as the mixed and the
// common-phase models see them.
PixelTruth on_common_phase(const Eigen::VectorXd &x) {
    return {std::polar(x[0], x[2]), std::polar(x[1], x[2]), x[3], x[4]};
}

// The common-phase start of the mixed fitter: the magnitudes of the initial amplitudes on the phase of their sum.
Eigen::VectorXd common_phase_start(const SyntheticSlice &s, std::size_t p) {
    const cplx water(s.water_r_init[p], s.water_i_init[p]), fat(s.fat_r_init[p], s.fat_i_init[p]);
    Eigen::VectorXd x(5);
    x << std::abs(water), std::abs(fat), std::arg(water + fat), s.r2s_init[p], s.fm_init[p];
    return x;
}

TEST(FitterAgreement, ComplexFitterMatchesAnIndependentFit) {
    const double two_pi = orvex::kTwoPiEightDigits;
    const auto s = noisy_slice(two_pi, 101);
    fwFit_ComplexLS_1r2star_c(&s->im, &s->algo, &s->init, &s->out);
    const AgreementTally tally = compare_with_reference(
        *s, {0.3, 0.1, 0.003}, 12, [&](std::size_t p) { return complex_residual(*s, p, two_pi); },
        [&](std::size_t p) { return complex_start(*s, p); },
        [](std::size_t, const Eigen::VectorXd &x) { return complex_result(x); });
    EXPECT_GE(tally.fraction(), 0.95) << tally.summary();
}

TEST(FitterAgreement, VariableProjectionFitterMatchesAnIndependentFullFit) {
    // Projecting out the amplitudes does not move the minimum: the reference fits all six parameters,
    // starting from the least-squares amplitudes at the initial R2* and field map.
    const double two_pi = orvex::kTwoPi;
    const auto s = noisy_slice(two_pi, 202);
    fwFit_VarproLS_1r2star_c(&s->im, &s->algo, &s->init, &s->out);
    const AgreementTally tally = compare_with_reference(
        *s, {0.3, 0.1, 0.003}, 12, [&](std::size_t p) { return complex_residual(*s, p, two_pi); },
        [&](std::size_t p) {
            const auto [water, fat] = s->least_squares_amplitudes(p, s->r2s_init[p], s->fm_init[p], two_pi);
            Eigen::VectorXd x(6);
            x << water.real(), water.imag(), fat.real(), fat.imag(), s->r2s_init[p], s->fm_init[p];
            return x;
        },
        [](std::size_t, const Eigen::VectorXd &x) { return complex_result(x); });
    EXPECT_GE(tally.fraction(), 0.95) << tally.summary();
}

TEST(FitterAgreement, MagnitudeFitterMatchesAnIndependentFit) {
    // Magnitude fitting starts from real amplitudes (the magnitudes of the complex start) and fits the
    // real water and fat amplitudes and R2*.
    const double two_pi = orvex::kTwoPiEightDigits;
    const auto s = noisy_slice(two_pi, 303);
    for (std::size_t p = 0; p < s->plane_size(); ++p) {
        s->water_r_init[p] = std::hypot(s->water_r_init[p], s->water_i_init[p]);
        s->fat_r_init[p] = std::hypot(s->fat_r_init[p], s->fat_i_init[p]);
        s->water_i_init[p] = s->fat_i_init[p] = 0.0;
    }
    testing::internal::CaptureStdout();
    fwFit_MagnLS_1r2star_c(&s->im, &s->algo, &s->init, &s->out);
    testing::internal::GetCapturedStdout();
    const AgreementTally tally = compare_with_reference(
        *s, {0.3, 0.0, 0.003}, 6,
        [&](std::size_t p) {
            return [&s, p, two_pi](const Eigen::VectorXd &x, Eigen::VectorXd &out) {
                const PixelTruth t{{x[0], 0.0}, {x[1], 0.0}, x[2], 0.0};
                for (int k = 0; k < s->nTE; ++k) out[k] = std::abs(s->model_signal(t, k, two_pi)) - std::abs(s->echo(p, k));
            };
        },
        [&](std::size_t p) { return Eigen::Vector3d(s->water_r_init[p], s->fat_r_init[p], s->r2s_init[p]); },
        [&](std::size_t p, const Eigen::VectorXd &x) { return PixelTruth{{x[0], 0.0}, {x[1], 0.0}, x[2], s->fm_init[p]}; });
    EXPECT_GE(tally.fraction(), 0.95) << tally.summary();
}

TEST(FitterAgreement, MixedFitterMatchesAnIndependentFit) {
    // The reference fits (W, F, phase, R2*, field map) with the first echo by magnitude, from the same
    // start: the magnitudes of the initial amplitudes on the phase of their sum.
    const double two_pi = orvex::kTwoPi;
    const auto s = noisy_slice(two_pi, 404);
    testing::internal::CaptureStdout();
    fwFit_MixedLS_1r2star_c(&s->im, &s->algo, &s->init, &s->out);
    testing::internal::GetCapturedStdout();
    const AgreementTally tally = compare_with_reference(
        *s, {0.3, 0.1, 0.003}, 11,
        [&](std::size_t p) {
            return [&s, p, two_pi](const Eigen::VectorXd &x, Eigen::VectorXd &out) {
                const PixelTruth t = on_common_phase(x);
                out[0] = std::abs(s->model_signal(t, 0, two_pi)) - std::abs(s->echo(p, 0));
                for (int k = 1; k < s->nTE; ++k) {
                    const cplx d = s->model_signal(t, k, two_pi) - s->echo(p, k);
                    out[k] = d.real();
                    out[s->nTE - 1 + k] = d.imag();
                }
            };
        },
        [&](std::size_t p) { return common_phase_start(*s, p); },
        [&](std::size_t, const Eigen::VectorXd &x) { return on_common_phase(x); });
    EXPECT_GE(tally.fraction(), 0.95) << tally.summary();
}

TEST(FitterAgreement, CommonPhaseModelMatchesAnIndependentFit) {
    // orvex_fit's common-phase model (no fitter of the record interface): the reference fits (W, F, phase,
    // R2*, field map) to the real and imaginary parts of every echo, from the mixed model's start.
    const double two_pi = orvex::kTwoPi;
    const auto s = noisy_slice(two_pi, 505);
    orvex_fit(ORVEX_MODEL_COMMON_PHASE, &s->im, &s->algo, &s->init, &s->out, nullptr, 1);
    ASSERT_STREQ(orvex_last_error(), "");
    const AgreementTally tally = compare_with_reference(
        *s, {0.3, 0.1, 0.003}, 12,
        [&](std::size_t p) {
            return [&s, p, two_pi](const Eigen::VectorXd &x, Eigen::VectorXd &out) {
                const PixelTruth t = on_common_phase(x);
                for (int k = 0; k < s->nTE; ++k) {
                    const cplx d = s->model_signal(t, k, two_pi) - s->echo(p, k);
                    out[k] = d.real();
                    out[s->nTE + k] = d.imag();
                }
            };
        },
        [&](std::size_t p) { return common_phase_start(*s, p); },
        [&](std::size_t, const Eigen::VectorXd &x) { return on_common_phase(x); });
    EXPECT_GE(tally.fraction(), 0.95) << tally.summary();
}

}  // namespace
