// mixed_model.cpp - residual, Jacobian, start and fitted signal of the mixed model (mixed_model.hpp).
//
// For echo k (t = te[k], w = w_k, c_k = fr + i fi):
//     A = W w + F c_k:  Re A = W w + F fr,  Im A = F fi;   E = exp(-R2* t);
//     phi = (2 pi fm) t + phi0 (one fused multiply-add);   M = A E (cos phi + i sin phi).
// Magnitude rows differentiate |A| E (with G = E / (|A| + 1e-12), finite where A = 0):
//     dW = G w Re A,  dF = G (Re A fr + Im A fi),  dR2* = -t E |A|,  dphi0 = dfm = 0.
// Complex rows are the exact derivatives of M: dW = E w e^{i phi}, dF = E c_k e^{i phi}, dphi0 = i M,
// dR2* = -t M, dfm = i 2 pi t M.
#include "fit/mixed_model.hpp"

#include <cmath>

namespace {

constexpr double kTwoPi = orvex::MixedPixels::kTwoPi;
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;

// One echo of the model: the amplitude A before decay and precession, the decay E and the signal M.
struct MixedEcho {
    double a_re, a_im, decay, cos_phi, sin_phi, m_re, m_im;
    double magnitude() const { return std::sqrt(a_re * a_re + a_im * a_im) * decay; }
};

inline orvex::EchoRotation model_rotation(const orvex::PixelEchoes &d, const Eigen::VectorXd &x, int k) {
    // The common phase enters the angle with one fused multiply-add: phi = (2 pi fm) t + phi0.
    const double t = d.te[k];
    const double phi = std::fma(kTwoPi * x[4], t, x[2]);
    return {std::exp(-(x[3] * t)), std::cos(phi), std::sin(phi)};
}

inline MixedEcho mixed_echo(const orvex::PixelEchoes &d, const Eigen::VectorXd &x, int k, const orvex::EchoRotation &r) {
    const double a_re = x[0] * d.water_basis_r[k] + x[1] * d.fat_basis_r[k];
    const double a_im = x[1] * d.fat_basis_i[k];
    const double decay = r.decay, c = r.cos_phase, s = r.sin_phase;
    return {a_re, a_im, decay, c, s, decay * (a_re * c - a_im * s), decay * (a_re * s + a_im * c)};
}

// Writes the model of x at every echo of pixel p: the magnitude at the magnitude echoes, the complex signal
// after them.
void write_mixed_signal(const orvex::PixelEchoes &d, int nm, const Eigen::VectorXd &x, int64_t p, int64_t plane,
                         orvex::FitResults &r) {
    for (int k = 0; k < nm; ++k) {
        r.fitSr[k * plane + p] = mixed_echo(d, x, k, model_rotation(d, x, k)).magnitude();
        r.fitSi[k * plane + p] = 0.0;
    }
    for (int k = nm; k < d.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(d, x, k, model_rotation(d, x, k));
        r.fitSr[k * plane + p] = e.m_re;
        r.fitSi[k * plane + p] = e.m_im;
    }
}

}  // namespace

const orvex::EchoRotation *orvex::MixedResidual::rotations_at(const Eigen::VectorXd &x) const {
    return factors_at(x, [&](int k) { return model_rotation(fit, x, k); });
}

int orvex::MixedResidual::operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const {
    const int nm = n_magn_echoes;
    const orvex::EchoRotation *rotations = rotations_at(x);
    for (int k = 0; k < nm; ++k) {
        const double measured = std::sqrt(fit.data_r[k] * fit.data_r[k] + fit.data_i[k] * fit.data_i[k]);
        fvec[k] = mixed_echo(fit, x, k, rotations[k]).magnitude() - measured;
    }
    for (int k = nm; k < fit.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(fit, x, k, rotations[k]);
        fvec[k] = e.m_re - fit.data_r[k];
        fvec[fit.n_echoes - nm + k] = e.m_im - fit.data_i[k];
    }
    return 0;
}

int orvex::MixedResidual::df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const {
    const int nm = n_magn_echoes;
    const orvex::EchoRotation *rotations = rotations_at(x);
    for (int k = 0; k < nm; ++k) {
        const MixedEcho e = mixed_echo(fit, x, k, rotations[k]);
        const double modulus = std::sqrt(e.a_re * e.a_re + e.a_im * e.a_im);
        const double g = e.decay / (modulus + 1e-12);
        fjac(k, 0) = g * fit.water_basis_r[k] * e.a_re;
        fjac(k, 1) = g * (e.a_re * fit.fat_basis_r[k] + e.a_im * fit.fat_basis_i[k]);
        fjac(k, 2) = 0.0;  // written on every call: the minimiser factorises fjac in place
        fjac(k, 3) = -fit.te[k] * e.decay * modulus;
        fjac(k, 4) = 0.0;
    }
    for (int k = nm; k < fit.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(fit, x, k, rotations[k]);
        const double t = fit.te[k], w = fit.water_basis_r[k];
        const double fr = fit.fat_basis_r[k], fi = fit.fat_basis_i[k];
        const int re = k, im = fit.n_echoes - nm + k;
        fjac(re, 0) = e.decay * w * e.cos_phi;
        fjac(im, 0) = e.decay * w * e.sin_phi;
        fjac(re, 1) = e.decay * (fr * e.cos_phi - fi * e.sin_phi);
        fjac(im, 1) = e.decay * (fr * e.sin_phi + fi * e.cos_phi);
        fjac(re, 2) = -e.m_im;
        fjac(im, 2) = e.m_re;
        fjac(re, 3) = -t * e.m_re;
        fjac(im, 3) = -t * e.m_im;
        fjac(re, 4) = -kTwoPi * t * e.m_im;
        fjac(im, 4) = kTwoPi * t * e.m_re;
    }
    return 0;
}

namespace orvex {

double phase_angle(double re, double im) {
    if (re > 0.0) return std::atan(im / re);
    if (re < 0.0) return im >= 0.0 ? std::atan(im / re) + kPi : std::atan(im / re) - kPi;
    return im >= 0.0 ? kHalfPi : -kHalfPi;  // the imaginary axis, the origin and a NaN real part
}

void mixed_model_signal(const PixelEchoes &d, int nm, const Eigen::VectorXd &x, double *magnitudes,
                        std::complex<double> *signal) {
    for (int k = 0; k < nm; ++k) magnitudes[k] = mixed_echo(d, x, k, model_rotation(d, x, k)).magnitude();
    for (int k = nm; k < d.n_echoes; ++k) {
        const MixedEcho e = mixed_echo(d, x, k, model_rotation(d, x, k));
        signal[k - nm] = {e.m_re, e.m_im};
    }
}

// Start from the magnitudes of the initial amplitudes on the phase of their sum.
void MixedPixels::start(int64_t p, Eigen::VectorXd &x) const {
    const initParams_str &in = init();
    const double wr = in.water_r_init[p], wi = in.water_i_init[p];
    const double fr = in.fat_r_init[p], fi = in.fat_i_init[p];
    x << std::sqrt(wr * wr + wi * wi), std::sqrt(fr * fr + fi * fi), phase_angle(wr + fr, wi + fi),
        in.r2s_init[p], in.fm_init[p];
}

void MixedPixels::write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &,
                            FitResults &r) const {
    const double c = std::cos(x[2]), s = std::sin(x[2]);
    r.outWr[p] = x[0] * c;
    r.outWi[p] = x[0] * s;
    r.outFr[p] = x[1] * c;
    r.outFi[p] = x[1] * s;
    r.outR2[p] = x[3];
    r.outFieldmap[p] = x[4];
    write_mixed_signal(f.fit, f.n_magn_echoes, x, p, plane(), r);
}

}  // namespace orvex
