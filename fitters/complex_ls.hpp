// complex_ls.hpp - per-pixel complex least-squares fit of water, fat, one R2* and the field map.
//
// Every pixel is fitted independently with Eigen's Levenberg-Marquardt minimiser (MINPACK lmder) on six real
// parameters beta = (Wr, Wi, Fr, Fi, R2* [1/s], fm [Hz]), minimising |S(beta) - data|^2 over all echoes with
// the signal model of model/signal_model.hpp. Real and imaginary parts are separate residuals, real parts
// first. The pixel loop is the core's (model/pixel_fitter.hpp); this file holds the model.
//
// Functor contract (shared by every fitter's functor): inputs() parameters, values() residuals; operator()
// fills the residual vector (model minus data) and df fills the analytic Jacobian, writing every entry on
// every call (the minimiser factorises the Jacobian in place); both return 0, so the minimiser never stops
// at the functor's request.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "../model/echo_model.hpp"
#include "../model/fit_results.hpp"
#include "../model/signal_model.hpp"
#include "fitter_setup.hpp"
#include "orvex.h"

// The fitter's arrays that the functor reads; refers to the fitter's storage and owns nothing.
using ComplexFitData = orvex::PixelEchoes;

struct ParabolicErrorFunctor : orvex::EchoFunctor<6, orvex::EchoRotation> {
    using EchoFunctor::EchoFunctor;
    int values() const { return 2 * fit.n_echoes; }
    int operator()(const Eigen::VectorXd &beta, Eigen::VectorXd &fvec) const;
    int df(const Eigen::VectorXd &beta, Eigen::MatrixXd &fjac) const;

private:
    const orvex::EchoRotation *rotations_at(const Eigen::VectorXd &beta) const;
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

namespace orvex {

// The complex model for the core loop: starts from all six initial maps.
class ComplexPixels : public FitterPixels<fwFit_ComplexLS_1r2star, ParabolicErrorFunctor, 6> {
public:
    // factor, maxfev, ftol = sqrt(double epsilon), xtol, gtol.
    static constexpr MinimiserSettings kSettings{100.0, 50, 1.4901161193847656e-08, 1e-4, 1e-4};
    using FitterPixels::FitterPixels;
    void start(int64_t p, Eigen::VectorXd &beta) const { start_from_six_maps(init(), p, beta); }
    void write_fit(int64_t p, const Eigen::VectorXd &beta, Functor &f, Eigen::VectorXd &, FitResults &r) const;
};

}  // namespace orvex
