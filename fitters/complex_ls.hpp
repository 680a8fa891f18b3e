// complex_ls.hpp - per-pixel complex least-squares fit of water, fat, one R2* and the field map.
//
// Every pixel is fitted independently with Eigen's Levenberg-Marquardt minimiser (MINPACK lmder) on six real
// parameters beta = (Wr, Wi, Fr, Fi, R2* [1/s], fm [Hz]), minimising |S(beta) - data|^2 over all echoes with
// the signal model of model/echo_model.hpp. Real and imaginary parts are separate residuals, real parts first.
//
// Functor contract (shared by every fitter's functor): inputs() parameters, values() residuals; operator()
// fills the residual vector (model minus data) and df fills the analytic Jacobian, writing every entry on
// every call (the minimiser factorises the Jacobian in place); both return 0, so the minimiser never stops
// at the functor's request.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "../model/echo_model.hpp"
#include "echo_cache.hpp"
#include "fit_results.hpp"
#include "orvex.h"

// The fitter's arrays that the functor reads; refers to the fitter's storage and owns nothing.
struct ComplexFitData {
    int nTE;
    const double *data_r;
    const double *data_i;
    const double *te;
    const double *water_basis_r;
    const double *water_basis_i;
    const double *fat_basis_r;
    const double *fat_basis_i;
};

struct ParabolicErrorFunctor {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

    const ComplexFitData &fit;

    explicit ParabolicErrorFunctor(const ComplexFitData &data) : fit(data) {}
    int inputs() const { return 6; }
    int values() const { return 2 * fit.nTE; }
    int operator()(const Eigen::VectorXd &beta, Eigen::VectorXd &fvec) const;
    int df(const Eigen::VectorXd &beta, Eigen::MatrixXd &fjac) const;

private:
    const orvex::EchoRotation *rotations_at(const Eigen::VectorXd &beta) const;
    mutable orvex::EchoCache<orvex::EchoRotation, 6> rotations_;  // df reuses the residual's exp and sincos
};

class ORVEX_API fwFit_ComplexLS_1r2star {
public:
    imDataParams_str *imDataParams = nullptr;
    algoParams_str *algoParams = nullptr;
    initParams_str *initParams = nullptr;

    orvex::EchoModel model;  // nTE, nx, ny, te and the bases (2 pi = 6.2831853)
    std::vector<double> data_r, data_i;  // one pixel's measured signal (conjugated when asked)

    orvex::FitResults results;           // outR2, outFieldmap, outWr, outWi, outFr, outFi, fitSr, fitSi

    void initialize_te(imDataParams_str *imData, algoParams_str *algo, initParams_str *init);
    void fit_all();
    // Model signal of beta: out[k] = Re S_k, out[nTE + k] = Im S_k.
    void fitted_line(const Eigen::VectorXd &beta, Eigen::VectorXd &out) const;

    ComplexFitData fit_data() const;
};
