// mixed_ls.hpp - the mixed magnitude/complex fitter class of the record interface, and complexPhase.
//
// fwFit_MixedLS_1r2star fits every pixel with the mixed model of fit/mixed_model.hpp (2 pi to full
// precision); fit_all and the C entry point print their lines around it. MixedFitFunctorEigen is the
// interface's name of the model's functor.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "fit/mixed_model.hpp"
#include "orvex.h"

using MixedFitFunctorEigen = orvex::MixedResidual;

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

    // The view of this fitter's pixel buffers over its bases, as the functor reads it (owns nothing).
    orvex::PixelEchoes fit_data() const;
};

// Phase of re + i im in (-pi, pi] (orvex::phase_angle).
ORVEX_API double complexPhase(double re, double im);
