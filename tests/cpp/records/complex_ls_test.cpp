// Tests of the complex least-squares fitter: functor derivatives, exact recovery, pixel rules, boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "records/complex_ls.hpp"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small slice with six echoes at 3 T and the six-peak fat spectrum; data made by the fitter's own model.
struct ComplexSlice {
    int nx, ny, nTE;
    imDataParams_str im{};
    algoParams_str algo{};
    initParams_str init{};
    outParams_str out{};
    std::vector<double> images_r, images_i;
    std::vector<double> wr, fr, wi, fi, r2, fm, mask;               // initial maps
    std::vector<double> o_r2, o_fm, o_wr, o_fr, o_wi, o_fi, o_sr, o_si;  // outputs

    ComplexSlice(int nx_, int ny_, int nTE_) : nx(nx_), ny(ny_), nTE(nTE_) {
        im.nTE = nTE;
        for (int k = 0; k < nTE; ++k) im.te[k] = 0.0012 + 0.001 * k;
        im.field_strength = 3.0;
        im.precession_clockwise = 1.0;
        im.nx = nx;
        im.ny = ny;
        algo.water_amp[0] = 1.0;
        const double ppm[6] = {-3.80, -3.40, -2.60, -1.94, -0.39, 0.60};
        const double amp[6] = {0.087, 0.693, 0.128, 0.004, 0.039, 0.048};
        algo.n_fat_peaks = 6;
        for (int p = 0; p < 6; ++p) algo.fat_amp[p] = amp[p], algo.fat_freq_ppm[p] = ppm[p];
        const std::size_t plane = std::size_t(nx) * ny, stack = plane * nTE;
        for (auto *v : {&wr, &fr, &wi, &fi, &r2, &fm, &mask, &o_r2, &o_fm, &o_wr, &o_fr, &o_wi, &o_fi})
            v->assign(plane, 0.0);
        for (auto *v : {&images_r, &images_i, &o_sr, &o_si}) v->assign(stack, 0.0);
        std::fill(mask.begin(), mask.end(), 1.0);
        im.images_r = images_r.data();
        im.images_i = images_i.data();
        init = {wr.data(), fr.data(), wi.data(), fi.data(), r2.data(), fm.data(), mask.data()};
        out = {o_r2.data(), o_fm.data(), o_wr.data(), o_fr.data(), o_wi.data(), o_fi.data(), o_sr.data(), o_si.data()};
    }

    // Sets pixel p's truth as its initial values and its data to the model signal of that truth.
    void set_pixel(int p, const Eigen::VectorXd &beta) {
        wr[p] = beta[0], wi[p] = beta[1], fr[p] = beta[2], fi[p] = beta[3], r2[p] = beta[4], fm[p] = beta[5];
        fwFit_ComplexLS_1r2star model;
        model.initialize_te(&im, &algo, &init);
        Eigen::VectorXd s;
        model.fitted_line(beta, s);
        for (int k = 0; k < nTE; ++k) images_r[p + k * nx * ny] = s[k], images_i[p + k * nx * ny] = s[nTE + k];
    }

    void run() { fwFit_ComplexLS_1r2star_c(&im, &algo, &init, &out); }
};

Eigen::VectorXd truth(double w_re, double f_re, double r2, double fm) {
    Eigen::VectorXd b(6);
    b << w_re, 0.3 * w_re, f_re, -0.2 * f_re, r2, fm;
    return b;
}

TEST(ParabolicErrorFunctor, JacobianMatchesCentralDifferences) {
    ComplexSlice s(1, 1, 6);
    s.set_pixel(0, truth(0.8, 0.4, 45.0, -60.0));
    fwFit_ComplexLS_1r2star f;
    f.initialize_te(&s.im, &s.algo, &s.init);
    for (int k = 0; k < 6; ++k) f.data_r[k] = 0.1 * k, f.data_i[k] = -0.05 * k;
    const orvex::PixelEchoes d = f.fit_data();
    ParabolicErrorFunctor functor(d);
    Eigen::VectorXd beta(6);
    beta << 0.7, -0.2, 0.35, 0.1, 60.0, 35.0;
    Eigen::MatrixXd J(12, 6);
    functor.df(beta, J);
    // Central differences with a step of 1e-6 relative: truncation and rounding both stay below 1e-7 of the
    // largest column entry, so 1e-6 relative is a safe bound that still catches a wrong sign or factor.
    for (int j = 0; j < 6; ++j) {
        const double h = 1e-6 * std::max(1.0, std::abs(beta[j]));
        Eigen::VectorXd up = beta, down = beta, f_up(12), f_down(12);
        up[j] += h;
        down[j] -= h;
        functor(up, f_up);
        functor(down, f_down);
        const Eigen::VectorXd numeric = (f_up - f_down) / (2 * h);
        EXPECT_LT((numeric - J.col(j)).norm(), 1e-6 * std::max(1.0, J.col(j).norm())) << "column " << j;
    }
}

TEST(ComplexFitter, NoiseFreeDataStartedAtTruthReturnsTruthExactly) {
    ComplexSlice s(3, 2, 6);
    const Eigen::VectorXd cases[] = {truth(1.0, 0.0, 30.0, 0.0), truth(0.0, 1.0, 80.0, 150.0),
                                     truth(0.5, 0.5, 200.0, -220.0), truth(0.9, 0.1, 25.0, 410.0),
                                     truth(0.2, 0.7, 0.0, -35.5), truth(1e3, 2e2, 40.0, 12.0)};
    for (int p = 0; p < 6; ++p) s.set_pixel(p, cases[p]);
    s.run();
    EXPECT_STREQ(orvex_last_error(), "");
    for (int p = 0; p < 6; ++p) {
        // Exact: the first residual is zero, so the minimiser stops without moving.
        EXPECT_EQ(s.o_wr[p], cases[p][0]);
        EXPECT_EQ(s.o_wi[p], cases[p][1]);
        EXPECT_EQ(s.o_fr[p], cases[p][2]);
        EXPECT_EQ(s.o_fi[p], cases[p][3]);
        EXPECT_EQ(s.o_r2[p], cases[p][4]);
        EXPECT_EQ(s.o_fm[p], cases[p][5]);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(s.o_sr[p + 6 * k], s.images_r[p + 6 * k]);
            EXPECT_EQ(s.o_si[p + 6 * k], s.images_i[p + 6 * k]);
        }
    }
}

TEST(ComplexFitter, ConvergesFromAPerturbedStart) {
    using orvex_test::PixelTruth;
    const auto truth_of = [](double w_re, double f_re, double r2, double fm) -> PixelTruth {
        return {{w_re, 0.3 * w_re}, {f_re, -0.2 * f_re}, r2, fm};
    };
    const std::vector<PixelTruth> cases{truth_of(1.0, 0.1, 30.0, 20.0), truth_of(0.1, 1.0, 60.0, -40.0),
                                        truth_of(0.6, 0.4, 120.0, 75.0), truth_of(0.8, 0.25, 35.0, -5.0)};
    // Started 10 % off in the real water part, 0.05 off in the real fat part, 10 1/s and 8 Hz away.
    const auto start = [](const PixelTruth &t) -> PixelTruth {
        return {{t.water.real() * 0.9, t.water.imag()}, {t.fat.real() + 0.05, t.fat.imag()}, t.r2star_per_s + 10.0,
                t.fieldmap_hz + 8.0};
    };
    // Noise-free data: the minimum is the truth; xtol = 1e-4 stops within ~1e-4 relative of it.
    orvex_test::simulate_and_fit(
        cases, orvex::kTwoPiEightDigits, start,
        [](orvex_test::SyntheticSlice &s) { fwFit_ComplexLS_1r2star_c(&s.im, &s.algo, &s.init, &s.out); },
        {0.1, 0.05, 2e-3});
}

TEST(ComplexFitter, TooFewEchoesReturnsInitialValuesAndTheirSignal) {
    ComplexSlice s(1, 1, 2);  // 2*nTE = 4 residuals < 6 parameters: the minimiser refuses to start
    s.set_pixel(0, truth(0.7, 0.3, 50.0, 60.0));
    for (double &v : s.images_r) v += 1.0;
    s.run();
    EXPECT_EQ(s.o_fm[0], 60.0);
    EXPECT_EQ(s.o_wr[0], 0.7);
    EXPECT_EQ(s.o_sr[0], s.images_r[0] - 1.0);
}

TEST(ComplexFitterEntryPoint, RefusedRecordLeavesOutputsUntouched) {
    ComplexSlice s(2, 1, 6);
    s.set_pixel(0, truth(0.7, 0.3, 50.0, 60.0));
    s.im.nTE = 40;  // more echo times than the record holds
    std::fill(s.o_fm.begin(), s.o_fm.end(), -7.0);
    testing::internal::CaptureStderr();
    s.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ERROR: fwFit_ComplexLS_1r2star_c: nTE", 0), 0u) << err;
    EXPECT_NE(std::string(orvex_last_error()).find("nTE"), std::string::npos);
    for (double v : s.o_fm) EXPECT_EQ(v, -7.0);
}

}  // namespace
