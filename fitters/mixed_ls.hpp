// mixed_ls.hpp - per-pixel fit of one magnitude echo and complex later echoes with a common phase.
//
// Water and fat are real, signed amplitudes W and F on one common phase phi0 (radians), so a pixel has
// five parameters x = (W, F, phi0, R2* [1/s], fm [Hz]). With A_k = W w_k + F c_k (bases of
// model/echo_model.hpp, 2 pi to full precision) and E_k = exp(-R2* t_k):
//
//     first echo (k < nm = 1):  |A_k| E_k                                  fitted to |data_k|
//     later echoes:             A_k E_k exp(i (phi0 + 2 pi fm t_k))         fitted to data_k
//
// The first echo carries the largest phase error of the acquisition (eddy currents, the receive phase),
// which its magnitude does not see; the later echoes fix the field map through their phase evolution.
// Residual order: the magnitude residual, then the real parts of echoes 1..nTE-1, then their imaginary
// parts. The functor follows the contract written in complex_ls.hpp.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "../model/echo_model.hpp"
#include "../model/fit_results.hpp"
#include "fitter_setup.hpp"
#include "orvex.h"

// The fitter's arrays that the functor reads (the water basis has no imaginary part); owns nothing.
using MixedFitData = orvex::PixelEchoes;

struct MixedFitFunctorEigen : orvex::EchoFunctor<5, orvex::EchoRotation> {
    int n_magn_echoes;  // leading echoes fitted by magnitude: 1, or 0 without echoes

    explicit MixedFitFunctorEigen(const MixedFitData &data)
        : EchoFunctor(data), n_magn_echoes(data.n_echoes > 0 ? 1 : 0) {}
    int values() const { return 2 * fit.n_echoes - n_magn_echoes; }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const;
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const;

private:
    const orvex::EchoRotation *rotations_at(const Eigen::VectorXd &x) const;
};

class ORVEX_API fwFit_MixedLS_1r2star {
public:
    imDataParams_str *imDataParams = nullptr;
    algoParams_str *algoParams = nullptr;
    initParams_str *initParams = nullptr;

    orvex::EchoModel model;              // nTE, nx, ny, te and the bases (2 pi to full precision)
    std::vector<double> data_r, data_i;  // one pixel's measured signal (conjugated when asked)
    int32_t n_magn_echoes = 1;           // 1, or 0 for an acquisition without echoes

    orvex::FitResults results;           // outR2, outFieldmap, outWr, outWi, outFr, outFi, fitSr, fitSi

    void initialize_te(imDataParams_str *imData, algoParams_str *algo, initParams_str *init);
    void fit_all();
    // Model of x: mag[k] = |A_k| E_k for the magnitude echoes, sig(k - nm) = A_k E_k e^{i phi_k} after them.
    void get_fitted_line(const Eigen::VectorXd &x, Eigen::VectorXd &mag, Eigen::MatrixXcd &sig) const;

    MixedFitData fit_data() const;
};

namespace orvex {

// The mixed model for the core loop: starts from the magnitudes of the initial amplitudes on the phase of
// their sum, and returns water and fat on the fitted common phase.
class MixedPixels : public FitterPixels<fwFit_MixedLS_1r2star, MixedFitFunctorEigen, 5> {
public:
    static constexpr MinimiserSettings kSettings{100.0, 25, 1e-3, 1e-3, 0.0};
    using FitterPixels::FitterPixels;
    void start(int64_t p, Eigen::VectorXd &x) const;
    void write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &, FitResults &r) const;
};

}  // namespace orvex

// Phase of re + i im in (-pi, pi], from the quadrant-corrected arctangent of im/re. On the imaginary axis
// (re = 0, or re not a number) it is pi/2 for im >= 0 (so 0 + 0i gives pi/2) and -pi/2 otherwise.
ORVEX_API double complexPhase(double re, double im);
