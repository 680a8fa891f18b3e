// magnitude_model.cpp - residual, Jacobian and fitted magnitudes of the magnitude model.
//
// For echo k with S_k = (Wr + i Wi) w_k + (Fr + i Fi)(fr_k + i fi_k):
//     Re S_k = w_k Wr + fr_k Fr - fi_k Fi,   Im S_k = w_k Wi + fi_k Fr + fr_k Fi,
//     M_k = |S_k| E_k with E_k = exp(-R2* t_k).
// Exact derivatives, with D_k = E_k / (|S_k| + 1e-12):
//     dM/dWr = w_k Re S_k D_k,   dM/dFr = (fr_k Re S_k + fi_k Im S_k) D_k,   dM/dR2* = -t_k |S_k|^2 D_k.
// The 1e-12 keeps them finite where |S_k| = 0 (where |S| has no derivative at all); elsewhere it changes
// them by a relative 1e-12/|S_k|. With w_k = 1 and Wi = Fi = 0 these are the familiar real-amplitude forms
// (Wr + fr Fr) D, (Fr |c|^2 + Wr fr) D and -t (Wr^2 + 2 Wr Fr fr + Fr^2 |c|^2) D.
#include "fit/magnitude_model.hpp"

#include <cmath>

namespace {

// The complex amplitude S_k of one echo (before decay) and the decay factor.
struct EchoAmplitude {
    double re, im, modulus, decay;
};

inline double echo_decay(const orvex::PixelEchoes &d, const Eigen::VectorXd &x, int k) { return std::exp(-(x[4] * d.te[k])); }

inline EchoAmplitude echo_amplitude(const orvex::PixelEchoes &d, const Eigen::VectorXd &x, int k, double decay) {
    const double w = d.water_basis_r[k], fr = d.fat_basis_r[k], fi = d.fat_basis_i[k];
    const double re = w * x[0] + fr * x[2] - fi * x[3];
    const double im = w * x[1] + fi * x[2] + fr * x[3];
    return {re, im, std::sqrt(re * re + im * im), decay};
}

}  // namespace

namespace orvex {

void magnitude_model_signal(const PixelEchoes &d, const Eigen::VectorXd &x, double *out) {
    for (int k = 0; k < d.n_echoes; ++k) {
        const EchoAmplitude a = echo_amplitude(d, x, k, echo_decay(d, x, k));
        out[k] = a.modulus * a.decay;
    }
}

// The magnitude is the same for the data and its conjugate: the precession sense is irrelevant.
void MagnitudePixels::load(int64_t p, double *magnitudes, double *) const {
    const double *images_r = images().images_r, *images_i = images().images_i;
    for (int32_t k = 0; k < n_echoes(); ++k) {
        const double re = images_r[k * plane() + p], im = images_i[k * plane() + p];
        magnitudes[k] = std::sqrt(re * re + im * im);
    }
}

void MagnitudePixels::write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &magnitudes,
                                FitResults &r) const {
    write_six_parameters(r, p, x);
    magnitude_model_signal(f.fit, x, magnitudes.data());
    write_fitted_signal(r, p, plane(), n_echoes(), magnitudes.data(), nullptr);
}

const double *MagnitudeResidual::decays_at(const Eigen::VectorXd &x) const {
    return factors_at(x, [&](int k) { return echo_decay(fit, x, k); });
}

int MagnitudeResidual::operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const {
    const double *decays = decays_at(x);
    for (int k = 0; k < fit.n_echoes; ++k) {
        const EchoAmplitude a = echo_amplitude(fit, x, k, decays[k]);
        fvec[k] = a.modulus * a.decay - fit.data_r[k];
    }
    return 0;
}

int MagnitudeResidual::df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const {
    const double *decays = decays_at(x);
    for (int k = 0; k < fit.n_echoes; ++k) {
        const EchoAmplitude a = echo_amplitude(fit, x, k, decays[k]);
        const double scaled_decay = a.decay / (a.modulus + 1e-12);
        fjac(k, 0) = fit.water_basis_r[k] * a.re * scaled_decay;
        fjac(k, 2) = (fit.fat_basis_r[k] * a.re + fit.fat_basis_i[k] * a.im) * scaled_decay;
        fjac(k, 4) = -fit.te[k] * (a.re * a.re + a.im * a.im) * scaled_decay;
        // Written on every call: the minimiser factorises fjac in place.
        fjac(k, 1) = fjac(k, 3) = fjac(k, 5) = 0.0;
    }
    return 0;
}

}  // namespace orvex
