// varpro_model.hpp - the per-pixel variable-projection model of R2* and the field map.
//
// The complex signal of one pixel at echo k (t_k in s),
//
//     S_k = (rho_w w_k + rho_f f_k) exp(-R2* t_k) exp(i 2 pi fm t_k),
//
// is linear in the complex water and fat amplitudes rho_w = c0 + i c1, rho_f = c2 + i c3. Stacking real
// parts (rows 0..nTE-1) over imaginary parts (rows nTE..2nTE-1) gives S = A(x) c with a real 2nTE x 4
// design matrix A that depends only on the two nonlinear parameters x = (R2*/100, fm [Hz]). For every x
// the functor solves the amplitudes exactly, c = (A^T A)^-1 A^T y, and returns the residual A c - y, so
// the Levenberg-Marquardt minimiser iterates over two parameters instead of six (Golub and Pereyra, 1973).
// Its Jacobian is Kaufman's (1975) approximation P_perp(x) (dA/dx) c: the derivative of the model with the
// amplitudes held fixed, projected onto the orthogonal complement of the columns of A. It drops the term
// proportional to the residual, so it equals the exact derivative where the model fits the data.
//
// R2* is scaled by 1/100 so that both parameters have similar magnitude in typical tissue (tens of 1/s,
// tens to hundreds of Hz). The functor follows the contract written in pixel_model.hpp; its solve and
// its Jacobian reuse storage sized once per image and allocate nothing.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cstdint>

#include "core/constants.hpp"
#include "core/echo_cache.hpp"
#include "core/fit_results.hpp"
#include "core/signal_model.hpp"
#include "fit/pixel_model.hpp"

namespace orvex {

class VarproResidual : public DynamicFunctorTypes {
public:
    using Matrix42 = Eigen::Matrix<double, 4, 2>;

    const PixelEchoes *data;
    double r2s_scale;  // R2* [1/s] = r2s_scale * x0
    int32_t n_inputs;  // 2
    int32_t n_values;  // 2 nTE

    // Caches of the latest evaluation. df at x reads design, linear_params and normal_matrix, so it must
    // follow a residual evaluation at the same x (the minimiser only asks for a Jacobian at the point it
    // has just accepted, whose residual it evaluated last).
    mutable Eigen::MatrixXd design;               // A, 2nTE x 4; columns Wr, Wi, Fr, Fi
    mutable Eigen::Vector4d linear_params;        // c = (Wr, Wi, Fr, Fi)
    mutable Eigen::VectorXd signal;               // y, 2nTE
    mutable Eigen::Matrix4d normal_matrix;        // G = A^T A
    mutable Eigen::MatrixXd model_derivative;     // D = (dA/dx) c, 2nTE x 2
    mutable Matrix42 design_t_derivative;         // A^T D
    mutable Matrix42 normal_solution;             // G^-1 A^T D
    mutable EchoCache<EchoRotation, 2> rotations;  // exp and sincos of the latest x, for df

    VarproResidual(const PixelEchoes *fit_data, int32_t nTE);
    // Over one pixel's echoes, for the core loop: its own echo count.
    explicit VarproResidual(const PixelEchoes &fit_data) : VarproResidual(&fit_data, fit_data.n_echoes) {}

    int inputs() const { return n_inputs; }
    int values() const { return n_values; }

    // Rebuilds design, signal, normal_matrix and linear_params for x.
    void solve_linear_params(const Eigen::VectorXd &x) const;
    // Residual A c - y (model minus data), real parts first; returns 0.
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const;
    // Kaufman Jacobian D - A G^-1 A^T D at the x of the latest residual evaluation; returns 0.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const;

private:
    // exp(-R2* t_k) and the precession of every echo at x (R2* = r2s_scale x0, fm = x1), cached for df.
    const EchoRotation *rotations_at(const Eigen::VectorXd &x) const;
};

// The variable-projection model for the core loop: iterates R2*/100 and the field map, solves the amplitudes.
class VarproPixels : public PixelModel<VarproResidual, 2> {
public:
    static constexpr double kTwoPi = orvex::kTwoPi;
    // maxfev = 10 bounds the work per pixel: ten solves of the 4x4 system, the one at the start included.
    static constexpr MinimiserSettings kSettings{100.0, 10, 1.4901161193847656e-08, 1e-5, 1e-5};
    using PixelModel::PixelModel;
    void write_background(int64_t p, FitResults &r) const;
    void start(int64_t p, Eigen::VectorXd &x) const;
    void write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &fitted, FitResults &r) const;
};

}  // namespace orvex
