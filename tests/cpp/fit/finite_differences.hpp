// finite_differences.hpp - central-difference Jacobians for checking the fitters' analytic ones.
//
// Column j is (f(x + h_j e_j) - f(x - h_j e_j)) / (2 h_j) with h_j = relative_step * max(|x_j|, 1). The
// truncation error is O(h^2 f''') and the rounding error O(eps |f| / h); with relative_step = 1e-6 both are
// around 1e-9 of the column's scale for the smooth exponential models here, so analytic and numerical
// columns are compared with a tolerance of 1e-6 relative to the column norm.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

namespace orvex_test {

template <class Residual>
Eigen::MatrixXd central_difference_jacobian(Residual &&residual, const Eigen::VectorXd &x, int n_values,
                                            double relative_step = 1e-6) {
    Eigen::MatrixXd jac(n_values, x.size());
    Eigen::VectorXd plus(n_values), minus(n_values);
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        const double h = relative_step * std::max(std::abs(x[j]), 1.0);
        Eigen::VectorXd xp = x, xm = x;
        xp[j] += h;
        xm[j] -= h;
        residual(xp, plus);
        residual(xm, minus);
        jac.col(j) = (plus - minus) / (xp[j] - xm[j]);
    }
    return jac;
}

// Largest difference of a column, relative to the larger of the two columns' norms (a column that is zero
// in both matches).
inline double worst_column_mismatch(const Eigen::MatrixXd &analytic, const Eigen::MatrixXd &numeric) {
    double worst = 0.0;
    for (Eigen::Index j = 0; j < analytic.cols(); ++j) {
        const double scale = std::max(analytic.col(j).norm(), numeric.col(j).norm());
        if (scale == 0.0) continue;
        worst = std::max(worst, (analytic.col(j) - numeric.col(j)).norm() / scale);
    }
    return worst;
}

}  // namespace orvex_test
