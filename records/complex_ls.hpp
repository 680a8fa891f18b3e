// complex_ls.hpp - the complex least-squares fitter class of the record interface.
//
// fwFit_ComplexLS_1r2star sets itself up from the records (initialize_te: the acquisition, the bases with
// 2 pi = 6.2831853, the result planes and stacks) and fits every pixel with the complex model of
// fit/complex_model.hpp in the silent pixel loop; its entry point fwFit_ComplexLS_1r2star_c prints nothing.
// ParabolicErrorFunctor is the interface's name of that model's functor.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "fit/complex_model.hpp"
#include "orvex.h"

using ParabolicErrorFunctor = orvex::ComplexResidual;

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

    // The view of this fitter's pixel buffers over its bases, as the functor reads it (owns nothing).
    orvex::PixelEchoes fit_data() const;
};
