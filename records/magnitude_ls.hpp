// magnitude_ls.hpp - the magnitude least-squares fitter class of the record interface.
//
// fwFit_MagnLS_1r2star fits every pixel's echo magnitudes with the model of fit/magnitude_model.hpp (2 pi =
// 6.2831853); fit_all and the C entry point add the messages and, for the first pixel, the debug log
// "magn_debug_log.txt" in the current directory. MagnFitFunctorEigen is the interface's name of the
// model's functor.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "fit/magnitude_model.hpp"
#include "orvex.h"

using MagnFitFunctorEigen = orvex::MagnitudeResidual;

class ORVEX_API fwFit_MagnLS_1r2star {
public:
    imDataParams_str *imDataParams = nullptr;
    algoParams_str *algoParams = nullptr;
    initParams_str *initParams = nullptr;

    orvex::EchoModel model;     // nTE, nx, ny, te and the bases (2 pi = 6.2831853)
    std::vector<double> cursr;  // one pixel's echo magnitudes

    orvex::FitResults results;  // outR2, outFieldmap, outWr, outWi, outFr, outFi, fitSr, fitSi (fitSi = 0)

    void initialize_te(imDataParams_str *imData, algoParams_str *algo, initParams_str *init);
    void fit_all();
    // Model magnitudes of x: out[k] = M_k(x).
    void get_fitted_line_magn(const Eigen::VectorXd &x, Eigen::VectorXd &out) const;

    // The view the functor reads: data_r is cursr (the echo magnitudes), data_i is not read (owns nothing).
    orvex::PixelEchoes fit_data() const;
};

namespace orvex {

// Name of the debug log, relative to the process's current directory.
inline constexpr const char *kMagnDebugLogName = "magn_debug_log.txt";

// The debug log's label of a Levenberg-Marquardt status: the name of what the status means, in
// parentheses, followed by a newline ("(Unknown Status: N)\n" outside 0..9).
std::string minimiser_status_label(int status);

}  // namespace orvex
