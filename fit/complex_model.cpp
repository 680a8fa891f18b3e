// complex_model.cpp - residual, Jacobian and fitted signal of the complex model (complex_model.hpp).
//
// Residual for echo k (t = te[k], bases wr, wi, fr, fi):
//   phi = t * (fm * 2pi), E = exp(-t * R2*), P = E cos phi, Q = E sin phi,
//   A = W w_k + F c_k,  S_k = (P + iQ) A,   residual = S_k - data_k (real parts first).
#include "fit/complex_model.hpp"

#include <cmath>

namespace {

constexpr double kTwoPi = orvex::ComplexPixels::kTwoPi;

// One echo of the model: the decay-and-precession factor P + iQ and the signal S = (P + iQ) A.
struct EchoSignal {
    double P, Q, re, im;
};

inline orvex::EchoRotation model_rotation(const orvex::PixelEchoes &d, const Eigen::VectorXd &beta, int k) {
    return orvex::echo_rotation(d.te[k], beta[4], beta[5] * kTwoPi);
}

inline EchoSignal echo_signal(const orvex::PixelEchoes &d, const Eigen::VectorXd &beta, int k,
                              const orvex::EchoRotation &r) {
    const double E = r.decay;
    const double P = E * r.cos_phase, Q = E * r.sin_phase;
    const double wr = d.water_basis_r[k], wi = d.water_basis_i[k];
    const double fr = d.fat_basis_r[k], fi = d.fat_basis_i[k];
    const double a_re = beta[0] * wr - beta[1] * wi + beta[2] * fr - beta[3] * fi;
    const double a_im = beta[1] * wr + beta[0] * wi + beta[3] * fr + beta[2] * fi;
    return {P, Q, P * a_re - Q * a_im, Q * a_re + P * a_im};
}

}  // namespace

const orvex::EchoRotation *orvex::ComplexResidual::rotations_at(const Eigen::VectorXd &beta) const {
    return factors_at(beta, [&](int k) { return model_rotation(fit, beta, k); });
}

int orvex::ComplexResidual::operator()(const Eigen::VectorXd &beta, Eigen::VectorXd &fvec) const {
    const orvex::EchoRotation *rotations = rotations_at(beta);
    for (int k = 0; k < fit.n_echoes; ++k) {
        const EchoSignal s = echo_signal(fit, beta, k, rotations[k]);
        fvec[k] = s.re - fit.data_r[k];
        fvec[fit.n_echoes + k] = s.im - fit.data_i[k];
    }
    return 0;
}

int orvex::ComplexResidual::df(const Eigen::VectorXd &beta, Eigen::MatrixXd &fjac) const {
    const orvex::EchoRotation *rotations = rotations_at(beta);
    for (int k = 0; k < fit.n_echoes; ++k) {
        const EchoSignal s = echo_signal(fit, beta, k, rotations[k]);
        const double t = fit.te[k];
        const double wr = fit.water_basis_r[k], wi = fit.water_basis_i[k];
        const double fr = fit.fat_basis_r[k], fi = fit.fat_basis_i[k];
        const int re = k, im = fit.n_echoes + k;
        fjac(re, 0) = s.P * wr - s.Q * wi;
        fjac(im, 0) = s.Q * wr + s.P * wi;
        fjac(re, 1) = -s.P * wi - s.Q * wr;
        fjac(im, 1) = s.P * wr - s.Q * wi;
        fjac(re, 2) = s.P * fr - s.Q * fi;
        fjac(im, 2) = s.Q * fr + s.P * fi;
        fjac(re, 3) = -s.P * fi - s.Q * fr;
        fjac(im, 3) = s.P * fr - s.Q * fi;
        fjac(re, 4) = -t * s.re;  // d/dR2* of exp(-R2* t) is -t exp(-R2* t)
        fjac(im, 4) = -t * s.im;
        fjac(re, 5) = (-kTwoPi * t) * s.im;  // d/dfm of exp(i 2pi fm t) is i 2pi t exp(...)
        fjac(im, 5) = (kTwoPi * t) * s.re;
    }
    return 0;
}

namespace orvex {

void complex_model_signal(const PixelEchoes &d, const Eigen::VectorXd &beta, double *out) {
    for (int k = 0; k < d.n_echoes; ++k) {
        const EchoSignal s = echo_signal(d, beta, k, model_rotation(d, beta, k));
        out[k] = s.re;
        out[d.n_echoes + k] = s.im;
    }
}

void ComplexPixels::write_fit(int64_t p, const Eigen::VectorXd &beta, Functor &f, Eigen::VectorXd &signal,
                              FitResults &r) const {
    const int nTE = n_echoes();
    complex_model_signal(f.fit, beta, signal.data());
    write_fitted_signal(r, p, plane(), nTE, signal.data(), signal.data() + nTE);
    write_six_parameters(r, p, beta);
}

}  // namespace orvex
