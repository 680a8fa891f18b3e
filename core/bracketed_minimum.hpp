// bracketed_minimum.hpp - Brent's minimisation of a function of one variable inside a bracket.
//
// Brent's method (R. P. Brent, Algorithms for Minimization without Derivatives, 1973, ch. 5, `localmin`):
// each step is the vertex of the parabola through the three best points so far, unless that vertex falls
// outside the bracket or does not move less than half the step before last; then it is a golden-section
// step into the larger part of the bracket. On a smooth minimum the parabolic steps converge
// superlinearly, so a few evaluations reach a tolerance that golden section alone needs tens for; on any
// other function it is never much slower than golden section.
//
// The search may start from points already evaluated (a coarse grid's best value and its neighbours):
// their parabola is then the first step. It stops when the best point x lies within 2 tolerance of both
// ends of the remaining bracket, so the minimiser of a function unimodal in the bracket is within
// 2 tolerance of x; a minimum at an end of the bracket is approached to within 2 tolerance as well. The
// result is never worse than the starting point (points are only replaced by lower ones), and NaN values
// count as higher than any number. Header only (the function object is inlined), allocates nothing.
#pragma once

#include <cmath>

namespace orvex {

struct EvaluatedPoint {
    double x, f;
};

// The lowest point found in [lo, hi] (lo <= x.x <= hi). `best` is the lowest known point, `second` and
// `third` the next ones (repeat `best` or `second` where fewer are known), `spacing` the distance at which
// they were sampled (0 when they are repeats), which the first parabolic steps must improve on.
template <class Function>
EvaluatedPoint bracketed_minimum(Function &&f, double lo, double hi, double tolerance, EvaluatedPoint best,
                                 EvaluatedPoint second, EvaluatedPoint third, double spacing) {
    constexpr double kGoldenFraction = 0.3819660112501051;  // (3 - sqrt 5) / 2
    // Every step moves at least `tolerance` and shrinks the bracket, so the loop ends long before this
    // bound on any finite bracket; it only guards against a bracket of NaN or infinite width.
    constexpr int kMaxSteps = 200;
    double a = lo, b = hi;
    double x = best.x, fx = best.f, w = second.x, fw = second.f, v = third.x, fv = third.f;
    double step = spacing, step_before = spacing;  // the last step and the one before (d and e in Brent)
    for (int i = 0; i < kMaxSteps; ++i) {
        const double middle = 0.5 * (a + b);
        if (std::fabs(x - middle) <= 2.0 * tolerance - 0.5 * (b - a)) break;
        bool parabolic = false;
        if (std::fabs(step_before) > tolerance) {
            // Vertex of the parabola through (x, fx), (w, fw), (v, fv) as x + p / q.
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            else q = -q;
            const double limit = step_before;
            step_before = step;
            // Accepted when it stays strictly inside the bracket and moves less than half the step before
            // last (so that the steps shrink); a NaN fails every comparison and gives golden section.
            if (std::fabs(p) < std::fabs(0.5 * q * limit) && p > q * (a - x) && p < q * (b - x)) {
                step = p / q;
                parabolic = true;
                // Not closer than 2 tolerance to an end: the end's side is then tested by the next step.
                if (x + step - a < 2.0 * tolerance || b - (x + step) < 2.0 * tolerance)
                    step = std::copysign(tolerance, middle - x);
            }
        }
        if (!parabolic) {
            step_before = (x >= middle ? a : b) - x;
            step = kGoldenFraction * step_before;
        }
        // Steps shorter than the tolerance cannot be told apart from x: they are lengthened to it.
        const double u = std::fabs(step) >= tolerance ? x + step : x + std::copysign(tolerance, step);
        const double fu = f(u);
        if (fu <= fx) {
            (u >= x ? a : b) = x;
            v = w, fv = fw;
            w = x, fw = fx;
            x = u, fx = fu;
        } else {
            (u < x ? a : b) = u;
            if (fu <= fw || w == x) {
                v = w, fv = fw;
                w = u, fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u, fv = fu;
            }
        }
    }
    return {x, fx};
}

}  // namespace orvex
