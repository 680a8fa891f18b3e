// magnitude_ls.hpp - per-pixel least-squares fit of the echo magnitudes.
//
// Model magnitude of echo k (t_k in s) for x = (Wr, Wi, Fr, Fi, R2* [1/s], fm [Hz]):
//
//     M_k(x) = |(Wr + i Wi) w_k + (Fr + i Fi) c_k| exp(-R2* t_k),
//
// with the real water basis w_k and the complex fat basis c_k of model/echo_model.hpp (2 pi = 6.2831853).
// The residual is M_k - |data_k|. A magnitude cannot see the signal's phase, so the field map does not
// enter, and the imaginary amplitudes, which only rotate the signal's phase when they are zero, are held
// at their initial values: the Jacobian columns of Wi, Fi and fm are zero and the minimiser's steps never
// change them. In effect Wr, Fr and R2* are fitted. Magnitude fitting is immune to phase errors, but
// magnitudes leave water and fat ambiguous (a water-dominant and a fat-dominant solution fit about equally
// well), so the start decides between them.
//
// The functor follows the contract written in complex_ls.hpp. The model runs in the core's pixel loop
// (model/pixel_fitter.hpp), which is silent; fit_all and the C entry point add the messages and, for the
// first pixel, the debug log "magn_debug_log.txt" in the current directory.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

#include "../model/echo_model.hpp"
#include "../model/fit_results.hpp"
#include "fitter_setup.hpp"
#include "orvex.h"

// The fitter's arrays that the functor reads: data_r holds the current pixel's echo magnitudes (the
// fitter's cursr), data_i is not read, and the water basis has no imaginary part. Owns nothing.
using MagnFitData = orvex::PixelEchoes;

struct MagnFitFunctorEigen : orvex::EchoFunctor<6, double> {
    using EchoFunctor::EchoFunctor;
    int values() const { return fit.n_echoes; }
    // fvec[k] = M_k(x) - cursr[k].
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const;
    // Exact derivatives of M_k with respect to Wr, Fr and R2*; zero columns for Wi, Fi and fm.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const;

private:
    const double *decays_at(const Eigen::VectorXd &x) const;  // df reuses the residual's exp(-R2* t)
};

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

    MagnFitData fit_data() const;
};

namespace orvex {

// The magnitude model for the core loop: fits the echo magnitudes, so the precession sense is irrelevant.
class MagnitudePixels : public FitterPixels<fwFit_MagnLS_1r2star, MagnFitFunctorEigen, 6> {
public:
    static constexpr MinimiserSettings kSettings{100.0, 50, 1e-4, 1e-4, 0.0};
    using FitterPixels::FitterPixels;
    void load(int64_t p, double *magnitudes, double *) const;
    void start(int64_t p, Eigen::VectorXd &x) const { start_from_six_maps(init(), p, x); }
    void write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &, FitResults &r) const;
};

// Name of the debug log, relative to the process's current directory.
inline constexpr const char *kMagnDebugLogName = "magn_debug_log.txt";

// The debug log's label of a Levenberg-Marquardt status: the name of what the status means, in
// parentheses, followed by a newline ("(Unknown Status: N)\n" outside 0..9).
std::string minimiser_status_label(int status);

}  // namespace orvex
