// varpro_ls.hpp - the variable-projection fitter class of the record interface.
//
// fwFit_VarproLS_1r2star fits every pixel with the variable-projection model of fit/varpro_model.hpp (2 pi
// to full precision) in the silent pixel loop; its entry point prints nothing. VarproFunctor is the
// interface's name of the model's functor.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "fit/varpro_model.hpp"
#include "orvex.h"

using VarproFunctor = orvex::VarproResidual;
// One pixel's inputs, built over the fitter's own buffers (fields n_echoes, data_r, data_i, te and the four
// bases); owns nothing.
using VarproFitData = orvex::PixelEchoes;

class ORVEX_API fwFit_VarproLS_1r2star {
public:
    imDataParams_str *imDataParams = nullptr;
    algoParams_str *algoParams = nullptr;
    // Of the initial maps only r2s_init, fm_init and mask are read; the amplitudes are solved, never
    // started from (the other four pointers may be null).
    initParams_str *initParams = nullptr;

    orvex::EchoModel model;              // nTE, nx, ny, te and the bases (2 pi to full precision)
    std::vector<double> data_r, data_i;  // one pixel's measured signal (conjugated when asked)

    orvex::FitResults results;           // outR2, outFieldmap, outWr, outWi, outFr, outFi, fitSr, fitSi

    void initialize_te(imDataParams_str *imData, algoParams_str *algo, initParams_str *init);
    void fit_all();

    VarproFitData fit_data() const;
};

