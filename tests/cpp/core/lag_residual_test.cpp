// Tests of the lag-domain residual shared by the whole-image methods: the decision on the echo spacing, and
// the trigonometric polynomial of one voxel against the demodulated residual.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "core/lag_residual.hpp"
#include "core/projection_residual.hpp"
#include "core/water_fat_projection.hpp"

namespace {

using Complex = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586;

TEST(UniformEchoSpacing, AcceptsTrainsWhosePhaseErrorStaysBelowTheTolerance) {
    // Phase error of a deviation dev at 500 Hz: 2 pi 500 dev; the tolerance 1e-9 rad is dev = 3.18e-13 s.
    const double limit_s = orvex::lag::kMaxUniformPhaseError / (kTwoPi * 500.0);
    struct Case {
        const char *what;
        std::vector<double> te_s;
        double field_hz, expected_dt_s;
    };
    const Case cases[] = {
        {"exact step", {1.2e-3, 2.2e-3, 3.2e-3, 4.2e-3}, 500.0, 1e-3},
        {"two echoes are always on a step", {1.0e-3, 3.7e-3}, 500.0, 2.7e-3},
        {"deviation just inside the tolerance", {0.0, 1e-3, 2e-3 + 0.9 * limit_s, 3e-3}, 500.0, 1e-3},
        {"deviation just beyond the tolerance", {0.0, 1e-3, 2e-3 + 1.1 * limit_s, 3e-3}, 500.0, 0.0},
        {"spacings rounded to the microsecond", {0.618e-3, 1.236e-3, 1.856e-3, 2.474e-3}, 500.0, 0.0},
        {"a grid at zero field has no phase error", {0.618e-3, 1.236e-3, 1.856e-3, 2.474e-3}, 0.0, (2.474e-3 - 0.618e-3) / 3},
        {"one echo", {2e-3}, 500.0, 0.0},
        {"equal echo times", {2e-3, 2e-3, 2e-3}, 500.0, 0.0},
    };
    for (const Case &c : cases) {
        // The step is (t_last - t_0) / (N - 1), one rounding: compare to 1e-15 relative.
        EXPECT_NEAR(orvex::lag::uniform_echo_spacing(int(c.te_s.size()), c.te_s.data(), c.field_hz), c.expected_dt_s,
                    1e-15 * c.expected_dt_s)
            << c.what;
    }
}

// One voxel's residual from its coefficients against the demodulated residual, at random fields, for 2 to 12
// echoes on a common step, a random fat basis and a vanishing one (the ridge of G). Both are sums of O(N)
// terms each bounded by a few times the energy E and rounded to the machine epsilon: 1e-13 E (several
// times 4 N eps E at 12 echoes) catches any wrong sign, conjugation or lag by orders of magnitude.
TEST(LagResidual, PolynomialEqualsTheDemodulatedResidual) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int n = 2; n <= 12; ++n)
        for (bool fat : {true, false}) {
            const double t0 = 1.1e-3, dt = 0.9e-3;
            std::vector<double> decay(n), decay_sq(n), fat_sq(n);
            std::vector<Complex> c(n), y(n), z(n);
            for (int k = 0; k < n; ++k) {
                decay[k] = std::exp(-60.0 * (t0 + k * dt));
                decay_sq[k] = decay[k] * decay[k];
                c[k] = fat ? Complex(uni(rng), uni(rng)) : Complex(0.0);
                fat_sq[k] = std::norm(c[k]);
                y[k] = Complex(uni(rng), uni(rng));
            }
            const orvex::ProjectionFactors f = orvex::decayed_projection_factors(n, decay_sq.data(), c.data(), fat_sq.data());
            std::vector<double> kernel(orvex::lag::kernel_size(n)), coef(2 * n - 1), power(n), products(n * (n - 1));
            orvex::lag::kernel_entries(n, decay.data(), c.data(), f, kernel.data());
            orvex::lag::voxel_pair_products(n, y.data(), power.data(), products.data());
            orvex::lag::voxel_coefficients(n, power.data(), products.data(), kernel.data(), coef.data());
            double energy = 0.0;
            for (int k = 0; k < n; ++k) energy += std::norm(y[k]);
            for (double fm : {-480.0, -123.4, 0.0, 77.7, 499.0}) {
                double r = coef[0];
                for (int m = 1; m < n; ++m)
                    r += coef[2 * m - 1] * std::cos(kTwoPi * fm * m * dt) + coef[2 * m] * std::sin(kTwoPi * fm * m * dt);
                for (int k = 0; k < n; ++k) z[k] = y[k] * std::polar(1.0, -kTwoPi * fm * (t0 + k * dt));
                const double expected =
                    orvex::projection::demodulated_residual(n, z.data(), c.data(), energy, decay.data(), f);
                EXPECT_NEAR(std::max(0.0, r), expected, 1e-13 * energy)
                    << n << " echoes, fat basis " << fat << ", field " << fm;
            }
        }
}

}  // namespace
