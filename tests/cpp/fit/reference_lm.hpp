// reference_lm.hpp - a small, independent Levenberg-Marquardt solver to check the fitters against.
//
// Minimises 0.5 |r(x)|^2 by Marquardt's method (Marquardt 1963) with Nielsen's damping update (Nielsen
// 1999): each step solves (J^T J + lambda diag(J^T J)) dx = -J^T r by Cholesky, accepts it when the cost
// falls, and adapts lambda from the ratio of actual to predicted reduction. It shares nothing with the
// library: no MINPACK trust region, no QR, and the Jacobian comes from central differences, not from the
// fitters' analytic functors. It runs to tight convergence (or 500 iterations), so where both solvers
// find the same minimum the fitters' results must lie within their own, looser, stopping tolerances of it.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "tests/cpp/fit/finite_differences.hpp"

namespace orvex_test {

struct ReferenceFit {
    Eigen::VectorXd x;
    double cost;  // 0.5 |r|^2 at x
};

template <class Residual>
ReferenceFit reference_levenberg_marquardt(Residual &&residual, Eigen::VectorXd x, int n_values) {
    Eigen::VectorXd r(n_values), r_trial(n_values);
    residual(x, r);
    double cost = 0.5 * r.squaredNorm();
    double lambda = -1.0, nu = 2.0;
    for (int iteration = 0; iteration < 500 && cost > 0.0; ++iteration) {
        const Eigen::MatrixXd jac = central_difference_jacobian(residual, x, n_values, 1e-7);
        const Eigen::MatrixXd h = jac.transpose() * jac;
        const Eigen::VectorXd g = jac.transpose() * r;
        if (g.cwiseAbs().maxCoeff() <= 1e-13 * (1.0 + cost)) break;
        // Marquardt's scaling by the curvature of each parameter, floored so a flat direction stays damped.
        const Eigen::VectorXd scale = h.diagonal().cwiseMax(1e-12 * h.diagonal().maxCoeff() + 1e-300);
        if (lambda < 0.0) lambda = 1e-3;
        bool accepted = false;
        while (!accepted && lambda < 1e16) {
            Eigen::MatrixXd damped = h;
            damped.diagonal() += lambda * scale;
            const Eigen::VectorXd step = damped.ldlt().solve(-g);
            const Eigen::VectorXd trial = x + step;
            residual(trial, r_trial);
            const double trial_cost = 0.5 * r_trial.squaredNorm();
            const double predicted = -(g.dot(step) + 0.5 * step.dot(h * step));
            const double rho = predicted > 0.0 ? (cost - trial_cost) / predicted : -1.0;
            if (rho > 0.0 && std::isfinite(trial_cost)) {
                const double reduction = (cost - trial_cost) / cost;
                x = trial;
                r = r_trial;
                cost = trial_cost;
                lambda *= std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3));
                nu = 2.0;
                accepted = true;
                if (reduction < 1e-15 || step.norm() <= 1e-14 * (x.norm() + 1e-14)) return {x, cost};
            } else {
                lambda *= nu;
                nu *= 2.0;
            }
        }
        if (!accepted) break;
    }
    return {x, cost};
}

}  // namespace orvex_test
