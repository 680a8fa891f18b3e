// magnitude_model.hpp - the per-pixel least-squares model of the echo magnitudes.
//
// Model magnitude of echo k (t_k in s) for x = (Wr, Wi, Fr, Fi, R2* [1/s], fm [Hz]):
//
//     M_k(x) = |(Wr + i Wi) w_k + (Fr + i Fi) c_k| exp(-R2* t_k),
//
// with the real water basis w_k and the complex fat basis c_k of core/echo_model.hpp (2 pi = 6.2831853).
// The residual is M_k - |data_k|. A magnitude cannot see the signal's phase, so the field map does not
// enter, and the imaginary amplitudes, which only rotate the signal's phase when they are zero, are held
// at their initial values: the Jacobian columns of Wi, Fi and fm are zero and the minimiser's steps never
// change them. In effect Wr, Fr and R2* are fitted. Magnitude fitting is immune to phase errors, but
// magnitudes leave water and fat ambiguous (a water-dominant and a fat-dominant solution fit about equally
// well), so the start decides between them.
//
// The functor follows the contract written in pixel_model.hpp; the model runs in the silent pixel loop of
// pixel_loop.hpp (the record interface's fitter class adds its messages and debug log around it).
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "core/constants.hpp"
#include "core/fit_results.hpp"
#include "fit/pixel_model.hpp"

namespace orvex {

// Reads data_r, the current pixel's echo magnitudes (data_i is not read; the water basis has no imaginary
// part).
struct MagnitudeResidual : EchoFunctor<6, double> {
    using EchoFunctor::EchoFunctor;
    int values() const { return fit.n_echoes; }
    // fvec[k] = M_k(x) - |data_k|.
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const;
    // Exact derivatives of M_k with respect to Wr, Fr and R2*; zero columns for Wi, Fi and fm.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const;

private:
    const double *decays_at(const Eigen::VectorXd &x) const;  // df reuses the residual's exp(-R2* t)
};

// Model magnitudes of x over the echoes of `echoes`: out[k] = M_k(x).
void magnitude_model_signal(const PixelEchoes &echoes, const Eigen::VectorXd &x, double *out);

// The magnitude model for the pixel loop: fits the echo magnitudes, so the precession sense is irrelevant.
class MagnitudePixels : public PixelModel<MagnitudeResidual, 6> {
public:
    static constexpr double kTwoPi = kTwoPiEightDigits;
    static constexpr MinimiserSettings kSettings{100.0, 50, 1e-4, 1e-4, 0.0};
    using PixelModel::PixelModel;
    void load(int64_t p, double *magnitudes, double *) const;
    void start(int64_t p, Eigen::VectorXd &x) const { start_from_six_maps(init(), p, x); }
    void write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &, FitResults &r) const;
};

}  // namespace orvex
