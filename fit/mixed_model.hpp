// mixed_model.hpp - the per-pixel model of one magnitude echo and complex later echoes on a common phase.
//
// Water and fat are real, signed amplitudes W and F on one common phase phi0 (radians), so a pixel has
// five parameters x = (W, F, phi0, R2* [1/s], fm [Hz]). With A_k = W w_k + F c_k (bases of
// core/echo_model.hpp, 2 pi to full precision) and E_k = exp(-R2* t_k):
//
//     first echo (k < nm = 1):  |A_k| E_k                                  fitted to |data_k|
//     later echoes:             A_k E_k exp(i (phi0 + 2 pi fm t_k))         fitted to data_k
//
// The first echo carries the largest phase error of the acquisition (eddy currents, the receive phase),
// which its magnitude does not see; the later echoes fix the field map through their phase evolution.
// Residual order: the magnitude residual, then the real parts of echoes 1..nTE-1, then their imaginary
// parts. The functor follows the contract written in pixel_model.hpp. With no magnitude echo (nm = 0) the
// same functor is the common-phase model of every echo complex.
#pragma once

#include <Eigen/Core>
#include <complex>
#include <cstdint>

#include "core/constants.hpp"
#include "core/fit_results.hpp"
#include "core/signal_model.hpp"
#include "fit/pixel_model.hpp"

namespace orvex {

struct MixedResidual : EchoFunctor<5, EchoRotation> {
    int n_magn_echoes;  // leading echoes fitted by magnitude: 1, or 0 without echoes

    explicit MixedResidual(const PixelEchoes &data) : EchoFunctor(data), n_magn_echoes(data.n_echoes > 0 ? 1 : 0) {}
    int values() const { return 2 * fit.n_echoes - n_magn_echoes; }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const;
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const;

private:
    const EchoRotation *rotations_at(const Eigen::VectorXd &x) const;
};

// Model of x over the echoes of `echoes`: magnitudes[k] = |A_k| E_k for the first nm echoes, signal[k - nm]
// = A_k E_k e^{i phi_k} for the others.
void mixed_model_signal(const PixelEchoes &echoes, int nm, const Eigen::VectorXd &x, double *magnitudes,
                        std::complex<double> *signal);

// Phase of re + i im in (-pi, pi], from the quadrant-corrected arctangent of im/re. On the imaginary axis
// (re = 0, or re not a number) it is pi/2 for im >= 0 (so 0 + 0i gives pi/2) and -pi/2 otherwise.
double phase_angle(double re, double im);

// The mixed model for the pixel loop: starts from the magnitudes of the initial amplitudes on the phase of
// their sum, and returns water and fat on the fitted common phase.
class MixedPixels : public PixelModel<MixedResidual, 5> {
public:
    static constexpr double kTwoPi = orvex::kTwoPi;
    static constexpr MinimiserSettings kSettings{100.0, 25, 1e-3, 1e-3, 0.0};
    using PixelModel::PixelModel;
    void start(int64_t p, Eigen::VectorXd &x) const;
    void write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &, FitResults &r) const;
};

// The common-phase model (ORVEX_MODEL_COMMON_PHASE): the mixed model with every echo complex, W and F real
// on one phase; the per-pixel refinement of the regularised method's common-phase final fit, whose
// amplitudes start it exactly.
class CommonPhasePixels : public MixedPixels {
public:
    using MixedPixels::MixedPixels;
    Functor make_functor(const PixelEchoes &echoes) const {
        Functor functor(echoes);
        functor.n_magn_echoes = 0;
        return functor;
    }
};

}  // namespace orvex
