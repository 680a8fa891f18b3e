// Tests of the variable-projection functor (exact amplitudes, residual, Kaufman Jacobian) and of the
// variable-projection fitter behind fwFit_VarproLS_1r2star_c.
#include "records/varpro_ls.hpp"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tests/cpp/support/allocation_counter.hpp"
#include "tests/cpp/fit/finite_differences.hpp"
#include "core/echo_model.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using orvex_test::cplx;
using orvex_test::PixelTruth;
using orvex_test::SyntheticSlice;
constexpr double kTwoPi = orvex::kTwoPi;

// One pixel's functor over bases set up by the fitter itself, with the pixel's echoes loaded.
struct VarproPixel {
    SyntheticSlice slice;
    fwFit_VarproLS_1r2star fitter;
    VarproFitData data{};

    explicit VarproPixel(const std::vector<double> &te, const std::vector<orvex_test::FatPeak> &fat =
                                                            orvex_test::six_peak_fat())
        : slice(1, 1, te, 3.0, fat) {
        fitter.initialize_te(&slice.im, &slice.algo, &slice.init);
        data = fitter.fit_data();
    }
    void load(const std::vector<cplx> &echoes) {
        for (std::size_t k = 0; k < echoes.size(); ++k) {
            fitter.data_r[k] = echoes[k].real();
            fitter.data_i[k] = echoes[k].imag();
        }
    }
    void load_truth(const PixelTruth &t) {
        std::vector<cplx> echoes(slice.nTE);
        for (int k = 0; k < slice.nTE; ++k) echoes[k] = slice.model_signal(t, k, kTwoPi);
        load(echoes);
    }
};

Eigen::VectorXd nonlinear(const PixelTruth &t) { return Eigen::Vector2d(t.r2star_per_s / 100.0, t.fieldmap_hz); }

TEST(VarproFunctor, DesignRowsOfOneEchoMatchTheWorkedExample) {
    // t = 1 ms, x = (0.5, 100): decay exp(-0.05), angle 2 pi 0.1; water basis 1, fat basis -0.9 + 0.4i.
    const double te = 0.001, wr = 1.0, wi = 0.0, fr = -0.9, fi = 0.4, zero = 0.0;
    const VarproFitData data{1, &zero, &zero, &te, &wr, &wi, &fr, &fi};
    VarproFunctor f(&data, 1);
    f.solve_linear_params(Eigen::Vector2d(0.5, 100.0));
    Eigen::Matrix<double, 2, 4> expected;
    expected << 0.769561, -0.559119, -0.916252, 0.195382,  //
        0.559119, 0.769561, -0.195382, -0.916252;
    // The worked values are rounded to six decimals.
    EXPECT_LT((f.design - expected).cwiseAbs().maxCoeff(), 6e-7) << f.design;

    // At x = 0 the design matrix is the bare basis, exactly.
    f.solve_linear_params(Eigen::Vector2d(0.0, 0.0));
    Eigen::Matrix<double, 2, 4> bare;
    bare << wr, -wi, fr, -fi, wi, wr, fi, fr;
    EXPECT_EQ(f.design, bare);
}

struct AmplitudeCase {
    const char *name;
    PixelTruth truth;
    bool no_fat_peaks;
};
void PrintTo(const AmplitudeCase &c, std::ostream *os) { *os << c.name; }

class VarproAmplitudes : public ::testing::TestWithParam<AmplitudeCase> {};

TEST_P(VarproAmplitudes, ModelDataGiveZeroResidualAndTheGeneratingAmplitudes) {
    const AmplitudeCase &c = GetParam();
    VarproPixel px(orvex_test::echo_times_s(6),
                   c.no_fat_peaks ? std::vector<orvex_test::FatPeak>{} : orvex_test::six_peak_fat());
    px.load_truth(c.truth);
    VarproFunctor f(&px.data, 6);
    Eigen::VectorXd r(12);
    f(nonlinear(c.truth), r);
    // Signals of magnitude ~100 and a well-conditioned 4x4 solve: rounding stays far below 1e-9 of them.
    EXPECT_LT(r.norm(), 1e-9 * 100.0);
    const cplx water(f.linear_params[0], f.linear_params[1]);
    EXPECT_LT(std::abs(water - c.truth.water), 1e-10 * 100.0);
    if (c.no_fat_peaks) {
        // Columns 2 and 3 of the design matrix are zero: their pivots give exactly zero amplitudes.
        EXPECT_EQ(f.linear_params[2], 0.0);
        EXPECT_EQ(f.linear_params[3], 0.0);
    } else {
        const cplx fat(f.linear_params[2], f.linear_params[3]);
        EXPECT_LT(std::abs(fat - c.truth.fat), 1e-10 * 100.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, VarproAmplitudes,
    ::testing::Values(AmplitudeCase{"WaterAndFat", {{60, -20}, {25, 10}, 40, 35}, false},
                      AmplitudeCase{"WaterOnly", {{80, 5}, {0, 0}, 25, -60}, false},
                      AmplitudeCase{"FatOnly", {{0, 0}, {-30, 70}, 70, 12}, false},
                      AmplitudeCase{"NoFatPeaksWaterOnlyFit", {{50, 50}, {0, 0}, 30, 20}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VarproFunctor, ModelDerivativeMatchesFiniteDifferencesWithAmplitudesFixed) {
    VarproPixel px(orvex_test::echo_times_s(6));
    const PixelTruth truth{{60, -20}, {25, 10}, 40, 35};
    px.load_truth(truth);
    px.slice.add_noise(3.0, 7);  // D does not depend on the data; noise only moves c away from the truth
    VarproFunctor f(&px.data, 6);
    const Eigen::Vector2d x(0.55, 20.0);
    Eigen::VectorXd r(12);
    Eigen::MatrixXd jac(12, 2);
    f(x, r);
    const Eigen::Vector4d c = f.linear_params;
    f.df(x, jac);
    const Eigen::MatrixXd analytic = f.model_derivative;

    auto model_with_fixed_amplitudes = [&](const Eigen::VectorXd &xx, Eigen::VectorXd &out) {
        f.solve_linear_params(xx);
        out = f.design * c;
    };
    const Eigen::MatrixXd numeric = orvex_test::central_difference_jacobian(model_with_fixed_amplitudes, x, 12);
    EXPECT_LT(orvex_test::worst_column_mismatch(analytic, numeric), 1e-6) << analytic << "\n\n" << numeric;
}

TEST(VarproFunctor, KaufmanJacobianIsOrthogonalToTheDesignAndExactAtAZeroResidual) {
    VarproPixel px(orvex_test::echo_times_s(6));
    const PixelTruth truth{{60, -20}, {25, 10}, 40, 35};
    px.load_truth(truth);
    VarproFunctor f(&px.data, 6);
    auto residual = [&](const Eigen::VectorXd &xx, Eigen::VectorXd &out) { f(xx, out); };

    // At the truth the residual vanishes, so the dropped second term of the full variable-projection
    // derivative vanishes too and Kaufman's Jacobian is the derivative of the projected residual.
    const Eigen::VectorXd x_true = nonlinear(truth);
    const Eigen::MatrixXd numeric = orvex_test::central_difference_jacobian(residual, x_true, 12);
    Eigen::VectorXd r(12);
    Eigen::MatrixXd jac(12, 2);
    f(x_true, r);
    f.df(x_true, jac);
    EXPECT_LT(orvex_test::worst_column_mismatch(jac, numeric), 1e-6) << jac << "\n\n" << numeric;

    // Away from the truth (non-zero residual) the columns still lie in the orthogonal complement of A.
    for (const Eigen::Vector2d &x : {Eigen::Vector2d(0.2, -50.0), Eigen::Vector2d(1.1, 90.0)}) {
        f(x, r);
        f.df(x, jac);
        const double scale = f.design.norm() * jac.norm();
        EXPECT_LT((f.design.transpose() * jac).cwiseAbs().maxCoeff(), 1e-12 * scale) << x.transpose();
    }
}

TEST(VarproFunctor, NoEchoesGiveEmptyResidualAndZeroAmplitudes) {
    VarproPixel px({});
    VarproFunctor f(&px.data, 0);
    Eigen::VectorXd r;
    Eigen::MatrixXd jac;
    EXPECT_EQ(f(Eigen::Vector2d(0.3, 10.0), r), 0);
    EXPECT_EQ(f.df(Eigen::Vector2d(0.3, 10.0), jac), 0);
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(jac.rows(), 0);
    EXPECT_EQ(jac.cols(), 2);
    EXPECT_EQ(f.linear_params, Eigen::Vector4d::Zero());  // every pivot of the zero matrix is zero
}

TEST(VarproFunctor, EvaluationsAllocateNothing) {
    if (!orvex_test::allocation_counting_available()) GTEST_SKIP() << "malloc is owned by the sanitizer";
    VarproPixel px(orvex_test::echo_times_s(8));
    px.load_truth({{60, -20}, {25, 10}, 40, 35});
    VarproFunctor f(&px.data, 8);
    Eigen::VectorXd x = Eigen::Vector2d(0.5, 30.0), r(16);
    Eigen::MatrixXd jac(16, 2);
    orvex_test::AllocationCounter counter;
    for (int i = 0; i < 3; ++i) {
        f(x, r);
        f.df(x, jac);
        f.solve_linear_params(x);
    }
    EXPECT_EQ(counter.count(), 0);
}

// ---- the fitter through its C entry point ----

struct RecoveryCase {
    const char *name;
    PixelTruth truth;
};

const RecoveryCase kRecoveryCases[] = {
    {"WaterAndFat", {{60, -20}, {25, 10}, 40, 35}},
    {"WaterOnly", {{80, 5}, {0, 0}, 25, -60}},
    {"FatDominant", {{5, 0}, {-30, 70}, 70, 12}},
    {"FastDecay", {{40, 40}, {40, 40}, 150, -20}},
};

TEST(VarproFitter, NoiseFreeDataAreRecoveredFromTheTruthAndFromAFarStart) {
    const int n = std::size(kRecoveryCases);
    std::vector<PixelTruth> truths;
    for (const auto &c : kRecoveryCases) truths.push_back(c.truth);
    for (const double offset : {0.0, 1.0}) {
        SCOPED_TRACE(offset == 0.0 ? "started at the truth" : "started 15 1/s and 15 Hz away");
        const auto start = [&](const PixelTruth &t) -> PixelTruth {
            return {{0, 0}, {0, 0}, t.r2star_per_s + 15 * offset, t.fieldmap_hz + 15 * offset};
        };
        // Noise-free data: only rounding separates the fit from the truth (amplitudes ~100).
        const auto fitted = orvex_test::simulate_and_fit(
            truths, kTwoPi, start, [](SyntheticSlice &s) { fwFit_VarproLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out); },
            {1e-7, 1e-7, 1e-7});
        const SyntheticSlice &s = *fitted;
        for (int p = 0; p < n; ++p) {
            SCOPED_TRACE(kRecoveryCases[p].name);
            for (int k = 0; k < s.nTE; ++k) EXPECT_LT(std::abs(s.fitted(p, k) - s.echo(p, k)), 1e-7);
        }
    }
}

TEST(VarproFitter, InitialAmplitudeMapsAreNeverRead) {
    SyntheticSlice s(2, 1, orvex_test::echo_times_s(6));
    s.set_signal(0, {{60, -20}, {25, 10}, 40, 35}, kTwoPi);
    s.set_init(0, {{0, 0}, {0, 0}, 50, 25});
    s.mask[1] = 0.0;
    s.init.water_r_init = s.init.fat_r_init = s.init.water_i_init = s.init.fat_i_init = nullptr;
    fwFit_VarproLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    EXPECT_NEAR(s.r2starmap[0], 40.0, 1e-6);
    EXPECT_EQ(s.wat_r[1], 0.0);
}

TEST(VarproFitter, NoEchoesReturnTheInitialMapsAndZeroAmplitudes) {
    SyntheticSlice s(2, 1, {});
    s.set_init(0, {{1, 1}, {1, 1}, 0.3, 12.5});
    s.set_init(1, {{1, 1}, {1, 1}, 47.0, -3.0});
    fwFit_VarproLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    ASSERT_STREQ(orvex_last_error(), "");
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(s.r2starmap[p], (s.r2s_init[p] / 100.0) * 100.0);
        EXPECT_EQ(s.fm[p], s.fm_init[p]);
        for (double v : {s.wat_r[p], s.wat_i[p], s.fat_r[p], s.fat_i[p]}) EXPECT_EQ(v, 0.0);
    }
}

TEST(VarproFitter, OneEchoStillRunsAndFitsTheEchoExactly) {
    // Two residuals for two parameters: the minimiser starts although the 4x4 normal matrix is singular;
    // the pivot rule drops the directions the one echo cannot see, and the kept amplitudes fit it exactly.
    SyntheticSlice s(1, 1, orvex_test::echo_times_s(1));
    s.set_signal(0, {{60, -20}, {25, 10}, 40, 35}, kTwoPi);
    s.set_init(0, {{0, 0}, {0, 0}, 40, 35});
    fwFit_VarproLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    ASSERT_STREQ(orvex_last_error(), "");
    EXPECT_TRUE(std::isfinite(s.r2starmap[0]) && std::isfinite(s.fm[0]));
    EXPECT_LT(std::abs(s.fitted(0, 0) - s.echo(0, 0)), 1e-9 * std::abs(s.echo(0, 0)));
}

// Condition number of pixel p's complex water/fat design matrix at its returned R2* and field map.
double design_condition(const SyntheticSlice &s, std::size_t p) {
    Eigen::MatrixXcd a(s.nTE, 2);
    for (int k = 0; k < s.nTE; ++k) {
        const cplx decay = std::exp(cplx(-s.r2starmap[p] * s.im.te[k], kTwoPi * s.fm[p] * s.im.te[k]));
        a(k, 0) = s.algo.water_amp[0] * decay;
        a(k, 1) = s.fat_basis(k, kTwoPi) * decay;
    }
    const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXcd>(a).singularValues();
    return sv[0] / sv[1];
}

TEST(VarproFitter, AmplitudesAndFittedSignalBelongToTheReturnedParameters) {
    // Started 200 Hz off, most pixels run out of evaluations and several (about one in fifteen) end on a
    // rejected trial step; the amplitudes must still be the least-squares ones at the returned R2* and
    // field map, not those of the last trial.
    const int n = 400;
    SyntheticSlice s(20, 20, orvex_test::echo_times_s(6));
    const auto truths = orvex_test::random_truths(n, 5);
    for (int p = 0; p < n; ++p) {
        s.set_signal(p, truths[p], kTwoPi);
        s.set_init(p, {{0, 0}, {0, 0}, truths[p].r2star_per_s, truths[p].fieldmap_hz + 200});
    }
    s.add_noise(5.0, 9);
    fwFit_VarproLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out);
    for (int p = 0; p < n; ++p) {
        const auto [water, fat] = s.least_squares_amplitudes(p, s.r2starmap[p], s.fm[p], kTwoPi);
        const cplx fitted_water(s.wat_r[p], s.wat_i[p]), fitted_fat(s.fat_r[p], s.fat_i[p]);
        // Normal equations and QR solve the same problem with relative errors of order eps cond(A)^2 and
        // eps cond(A): allow a thousand times the former. Some pixels wander to a field map where water and
        // fat are nearly collinear (cond(A) of 1e4 and more), where the amplitudes themselves are barely
        // determined; elsewhere the bound stays near 1e-11 and catches amplitudes of another x.
        const double cond = design_condition(s, p);
        const double tol = std::max(1e-11, 1e3 * std::numeric_limits<double>::epsilon() * cond * cond) *
                           (std::abs(water) + std::abs(fat));
        EXPECT_LT(std::abs(fitted_water - water), tol) << p << ", cond(A) " << cond;
        EXPECT_LT(std::abs(fitted_fat - fat), tol) << p << ", cond(A) " << cond;
        // The fitted signal is the model of the returned values, to rounding of the sum of its terms.
        const PixelTruth fitted{fitted_water, fitted_fat, s.r2starmap[p], s.fm[p]};
        const double signal_tol = 1e-12 * (std::abs(fitted_water) + std::abs(fitted_fat));
        for (int k = 0; k < s.nTE; ++k)
            EXPECT_LT(std::abs(s.fitted(p, k) - s.model_signal(fitted, k, kTwoPi)), signal_tol) << p;
    }
}

}  // namespace
