// Tests of Brent's bracketed minimisation: where it lands on smooth, kinked, monotone and partly undefined
// functions, from known grid points and from a single point, and that it stays inside its bracket.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/bracketed_minimum.hpp"

namespace {

using orvex::EvaluatedPoint;
constexpr double kTolerance = 1e-3;

struct Case {
    const char *name;
    std::function<double(double)> f;
    double lo, hi;        // the bracket
    double start;         // the best known point
    double neighbour_step;  // > 0: lo and hi are known too (a grid's best value and its neighbours)
    double minimiser;     // of f over [lo, hi]
};

TEST(BracketedMinimum, LandsWithinTwiceTheToleranceOfTheMinimiserAndInsideTheBracket) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        // exp(x - c) - x: a smooth, skewed minimum at c, as the residual is in R2*.
        {"skewed, from grid neighbours", [](double x) { return std::exp(x - 3.7) - x; }, 3.0, 5.0, 4.0, 1.0, 3.7},
        {"skewed, from one point", [](double x) { return std::exp(x - 3.7) - x; }, 3.0, 5.0, 4.0, 0.0, 3.7},
        {"quartic, flat bottom", [](double x) { return std::pow(x - 0.2, 4); }, -1.0, 1.0, 0.0, 1.0, 0.2},
        {"kink (parabolas never fit)", [](double x) { return std::fabs(x - 1.234); }, 0.0, 2.0, 1.0, 1.0, 1.234},
        {"falling towards the upper end", [](double x) { return -x; }, 0.0, 2.0, 1.0, 1.0, 2.0},
        {"start at the lower end, rising", [](double x) { return x * x + x; }, 0.0, 1.0, 0.0, 0.0, 0.0},
        {"undefined beyond 1.5", [nan](double x) { return x > 1.5 ? nan : (x - 1.0) * (x - 1.0); }, 0.0, 2.0, 0.5,
         0.0, 1.0},
    };
    for (const Case &c : cases) {
        bool stayed_inside = true;
        auto f = [&](double x) {
            stayed_inside = stayed_inside && x >= c.lo && x <= c.hi;
            return c.f(x);
        };
        const EvaluatedPoint best{c.start, c.f(c.start)};
        EvaluatedPoint second = best, third = best;
        if (c.neighbour_step > 0.0) {
            second = {c.lo, c.f(c.lo)};
            third = {c.hi, c.f(c.hi)};
            if (third.f < second.f) std::swap(second, third);
        }
        const EvaluatedPoint found =
            orvex::bracketed_minimum(f, c.lo, c.hi, kTolerance, best, second, third, c.neighbour_step);
        EXPECT_TRUE(stayed_inside) << c.name;
        // The stopping rule: the minimiser of a unimodal function is within 2 tolerance of the result.
        EXPECT_NEAR(found.x, c.minimiser, 2.0 * kTolerance) << c.name;
        EXPECT_LE(found.f, best.f) << c.name;
        EXPECT_EQ(found.f, c.f(found.x)) << c.name << ": the value returned is that of the point returned";
    }
}

TEST(BracketedMinimum, KeepsTheStartWhenNothingInTheBracketIsLower) {
    // A minimum at a grid's end: the start is returned exactly, not a point a tolerance away.
    auto rising = [](double x) { return 2.0 * x + 1.0; };
    const EvaluatedPoint start{0.0, rising(0.0)}, neighbour{0.5, rising(0.5)};
    const EvaluatedPoint found = orvex::bracketed_minimum(rising, 0.0, 0.5, kTolerance, start, neighbour, neighbour, 0.5);
    EXPECT_EQ(found.x, 0.0);
    EXPECT_EQ(found.f, 1.0);
    // An empty bracket (a grid whose ends coincide) evaluates nothing.
    bool evaluated = false;
    auto flag = [&](double x) {
        evaluated = true;
        return x;
    };
    EXPECT_EQ(orvex::bracketed_minimum(flag, 3.0, 3.0, kTolerance, {3.0, 3.0}, {3.0, 3.0}, {3.0, 3.0}, 0.0).x, 3.0);
    EXPECT_FALSE(evaluated);
}

}  // namespace
