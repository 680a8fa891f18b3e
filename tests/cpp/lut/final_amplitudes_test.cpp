// Tests of Stage 5: ridge-regularised water/fat amplitudes for given field map and R2*, and its mask rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lut/final_amplitudes.hpp"
#include "synthetic_slice.hpp"

namespace {

using cd = std::complex<double>;
using orvex::lut::solve_voxel_amplitudes;
const double kEps = 2.220446049250313e-16;

Eigen::VectorXcd one(cd value) { return Eigen::VectorXcd::Constant(1, value); }

// One echo at t = 0 with fm = R2* = 0: the design matrix is the single row [1, fat_lut[0]].
TEST(FinalAmplitudes, RidgeTermOnHandCheckableSystems) {
    const Eigen::VectorXd te = Eigen::VectorXd::Zero(1);
    const cd s(2.0, 1.0);
    {
        // No fat: A^H A = diag(1, 0), sigma = 1 + eps, lambda = 1e-9 sigma; rho_w = s / (1 + lambda), rho_f = 0.
        const Eigen::Vector2cd rho = solve_voxel_amplitudes(one(s), 0.0, 0.0, te, one(0.0));
        const double pivot = std::fma(1.0 + kEps, 1e-9, 1.0);
        EXPECT_DOUBLE_EQ(rho[0].real(), 2.0 / pivot);
        EXPECT_DOUBLE_EQ(rho[0].imag(), 1.0 / pivot);
        EXPECT_EQ(rho[1], cd(0.0, 0.0));
    }
    {
        // Fat column equal to the water column: A^H A = [[1, 1], [1, 1]] is singular; with the ridge
        // lambda = 1e-9 (2 + eps) both amplitudes are s / (2 + lambda). The second pivot is ~2 lambda, so
        // rounding costs about eps / lambda ~ 1e-7 relative.
        const Eigen::Vector2cd rho = solve_voxel_amplitudes(one(s), 0.0, 0.0, te, one(1.0));
        const cd expected = s / (2.0 + 1e-9 * (2.0 + kEps));
        EXPECT_LT(std::abs(rho[0] - expected), 1e-6 * std::abs(expected));
        EXPECT_LT(std::abs(rho[1] - expected), 1e-6 * std::abs(expected));
    }
}

TEST(FinalAmplitudes, RecoversModelAmplitudes) {
    orvex_test::LutRecords rec(1, 1, 6);
    const Eigen::VectorXd te = Eigen::Map<const Eigen::VectorXd>(rec.im.te, 6);
    const Eigen::VectorXcd fat_lut = orvex::lut::build_fat_lut(rec.im, rec.algo);
    struct Case {
        cd water, fat;
        double r2, fm;
    };
    const Case cases[] = {{{0.8, -0.3}, {0.2, 0.1}, 35.0, 347.2},
                          {{1.0, 0.0}, {0.0, 0.0}, 0.0, 0.0},
                          {{0.0, 0.0}, {-0.4, 0.9}, 120.0, -81.0},
                          {{250.0, 10.0}, {30.0, -60.0}, 60.0, 12.5}};
    for (const Case &c : cases) {
        const auto s = rec.model_signal(c.water, c.fat, c.r2, c.fm);
        const Eigen::VectorXcd signal = Eigen::Map<const Eigen::VectorXcd>(s.data(), 6);
        const Eigen::Vector2cd rho = solve_voxel_amplitudes(signal, c.fm, c.r2, te, fat_lut);
        // The ridge biases the amplitudes by ~1e-9 times the conditioning of the 2x2 system.
        const double scale = std::abs(c.water) + std::abs(c.fat);
        EXPECT_LT(std::abs(rho[0] - c.water), 1e-7 * scale) << "fm " << c.fm;
        EXPECT_LT(std::abs(rho[1] - c.fat), 1e-7 * scale) << "fm " << c.fm;
    }
}

TEST(FinalAmplitudes, NegativeR2StarCountsAsZeroAndZeroSignalGivesZero) {
    orvex_test::LutRecords rec(1, 1, 4);
    const Eigen::VectorXd te = Eigen::Map<const Eigen::VectorXd>(rec.im.te, 4);
    const Eigen::VectorXcd fat_lut = orvex::lut::build_fat_lut(rec.im, rec.algo);
    const auto s = rec.model_signal({0.5, 0.2}, {0.3, 0.0}, 0.0, 40.0);
    const Eigen::VectorXcd signal = Eigen::Map<const Eigen::VectorXcd>(s.data(), 4);
    EXPECT_EQ(solve_voxel_amplitudes(signal, 40.0, -25.0, te, fat_lut),
              solve_voxel_amplitudes(signal, 40.0, 0.0, te, fat_lut));
    EXPECT_EQ(solve_voxel_amplitudes(Eigen::VectorXcd::Zero(4), 40.0, 30.0, te, fat_lut), Eigen::Vector2cd::Zero());
    EXPECT_EQ(solve_voxel_amplitudes(Eigen::VectorXcd(0), 40.0, 30.0, Eigen::VectorXd(0), Eigen::VectorXcd(0)),
              Eigen::Vector2cd::Zero());  // no echoes: M = 0, b = 0
}

// Stage 5 over a 2x2 slice: mask 1, 0.05 (skipped, maps keep their values), 0.1 and NaN (both computed).
TEST(FinalAmplitudes, StageSkipsOnlyPixelsWithMaskBelowOneTenth) {
    orvex_test::LutRecords rec(2, 2, 6);
    const cd water(0.7, 0.1), fat(0.2, -0.05);
    for (std::size_t p = 0; p < 4; ++p) rec.set_pixel(p, water, fat, 30.0, 200.0);
    Eigen::MatrixXd fm = Eigen::MatrixXd::Constant(2, 2, 200.0), r2 = Eigen::MatrixXd::Constant(2, 2, 30.0);
    Eigen::MatrixXd mask(2, 2);
    mask << 1.0, 0.1, 0.05, std::numeric_limits<double>::quiet_NaN();  // (x, y): (0,0) (0,1) / (1,0) (1,1)
    Eigen::MatrixXd wr = Eigen::MatrixXd::Constant(2, 2, -7.0), wi = wr, fr = wr, fi = wr;
    const Eigen::VectorXd te = Eigen::Map<const Eigen::VectorXd>(rec.im.te, 6);
    orvex::lut::stage5_final_amplitudes_cpp(wr, wi, fr, fi, fm, r2, mask, orvex::lut::EchoImages(rec.im), te,
                                            orvex::lut::build_fat_lut(rec.im, rec.algo));
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y) {
            if (x == 1 && y == 0) {
                EXPECT_EQ(wr(x, y), -7.0);
                EXPECT_EQ(fi(x, y), -7.0);
                continue;
            }
            // The images are stored conjugated and read back conjugated: the model's amplitudes return.
            EXPECT_NEAR(wr(x, y), water.real(), 1e-7) << x << "," << y;
            EXPECT_NEAR(wi(x, y), water.imag(), 1e-7) << x << "," << y;
            EXPECT_NEAR(fr(x, y), fat.real(), 1e-7) << x << "," << y;
            EXPECT_NEAR(fi(x, y), fat.imag(), 1e-7) << x << "," << y;
        }
}

}  // namespace
