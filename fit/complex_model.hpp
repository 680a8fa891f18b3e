// complex_model.hpp - the per-pixel complex least-squares model of water, fat, one R2* and the field map.
//
// Every pixel is fitted independently with Eigen's Levenberg-Marquardt minimiser (MINPACK lmder) on six real
// parameters beta = (Wr, Wi, Fr, Fi, R2* [1/s], fm [Hz]), minimising |S(beta) - data|^2 over all echoes with
// the signal model of core/signal_model.hpp. Real and imaginary parts are separate residuals, real parts
// first. The functor follows the contract written in pixel_model.hpp; the pixel loop is pixel_loop.hpp's.
// 2 pi is 6.2831853 throughout this model (bases, residual, Jacobian and fitted signal alike), so
// noise-free data made with the same constant are fitted exactly.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "core/constants.hpp"
#include "core/fit_results.hpp"
#include "core/signal_model.hpp"
#include "fit/pixel_model.hpp"

namespace orvex {

struct ComplexResidual : EchoFunctor<6, EchoRotation> {
    using EchoFunctor::EchoFunctor;
    int values() const { return 2 * fit.n_echoes; }
    int operator()(const Eigen::VectorXd &beta, Eigen::VectorXd &fvec) const;
    int df(const Eigen::VectorXd &beta, Eigen::MatrixXd &fjac) const;

private:
    const EchoRotation *rotations_at(const Eigen::VectorXd &beta) const;
};

// Model signal of beta over the echoes of `echoes`: out[k] = Re S_k, out[n_echoes + k] = Im S_k.
void complex_model_signal(const PixelEchoes &echoes, const Eigen::VectorXd &beta, double *out);

// The complex model for the pixel loop: starts from all six initial maps.
class ComplexPixels : public PixelModel<ComplexResidual, 6> {
public:
    static constexpr double kTwoPi = kTwoPiEightDigits;
    // factor, maxfev, ftol = sqrt(double epsilon), xtol, gtol.
    static constexpr MinimiserSettings kSettings{100.0, 50, 1.4901161193847656e-08, 1e-4, 1e-4};
    using PixelModel::PixelModel;
    void start(int64_t p, Eigen::VectorXd &beta) const { start_from_six_maps(init(), p, beta); }
    void write_fit(int64_t p, const Eigen::VectorXd &beta, Functor &f, Eigen::VectorXd &, FitResults &r) const;
};

}  // namespace orvex
