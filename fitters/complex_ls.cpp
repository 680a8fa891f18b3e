// complex_ls.cpp - complex least-squares fitter, its functor and its C entry point.
//
// Residual for echo k (t = te[k], bases wr, wi, fr, fi):
//   phi = t * (fm * 2pi), E = exp(-t * R2*), P = E cos phi, Q = E sin phi,
//   A = W w_k + F c_k,  S_k = (P + iQ) A,   residual = S_k - data_k (real parts first).
// 2 pi is 6.2831853 throughout this fitter (bases, residual, Jacobian and fitted signal alike), so
// noise-free data made with the same constants are fitted exactly.
#include "complex_ls.hpp"

#include <unsupported/Eigen/NonLinearOptimization>
#include <cmath>

#include "../boundary/c_boundary.hpp"
#include "pixel_loop.hpp"

namespace {

constexpr double kTwoPi = orvex::kTwoPiEightDigits;
// factor, maxfev, ftol = sqrt(double epsilon), xtol, gtol.
constexpr orvex::MinimiserSettings kComplexSettings{100.0, 50, 1.4901161193847656e-08, 1e-4, 1e-4};

// One echo of the model: the decay-and-precession factor P + iQ and the signal S = (P + iQ) A.
struct EchoSignal {
    double P, Q, re, im;
};

inline orvex::EchoRotation echo_rotation(const ComplexFitData &d, const Eigen::VectorXd &beta, int k) {
    const double t = d.te[k];
    const double phi = t * (beta[5] * kTwoPi);
    return {std::exp(-(t * beta[4])), std::cos(phi), std::sin(phi)};
}

inline EchoSignal echo_signal(const ComplexFitData &d, const Eigen::VectorXd &beta, int k,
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

const orvex::EchoRotation *ParabolicErrorFunctor::rotations_at(const Eigen::VectorXd &beta) const {
    return rotations_.at(beta, fit.nTE, [&](int k) { return echo_rotation(fit, beta, k); });
}

int ParabolicErrorFunctor::operator()(const Eigen::VectorXd &beta, Eigen::VectorXd &fvec) const {
    const orvex::EchoRotation *rotations = rotations_at(beta);
    for (int k = 0; k < fit.nTE; ++k) {
        const EchoSignal s = echo_signal(fit, beta, k, rotations[k]);
        fvec[k] = s.re - fit.data_r[k];
        fvec[fit.nTE + k] = s.im - fit.data_i[k];
    }
    return 0;
}

int ParabolicErrorFunctor::df(const Eigen::VectorXd &beta, Eigen::MatrixXd &fjac) const {
    const orvex::EchoRotation *rotations = rotations_at(beta);
    for (int k = 0; k < fit.nTE; ++k) {
        const EchoSignal s = echo_signal(fit, beta, k, rotations[k]);
        const double t = fit.te[k];
        const double wr = fit.water_basis_r[k], wi = fit.water_basis_i[k];
        const double fr = fit.fat_basis_r[k], fi = fit.fat_basis_i[k];
        const int re = k, im = fit.nTE + k;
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

void fwFit_ComplexLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                            initParams_str *init) {
    imDataParams = imData;
    algoParams = algo;
    initParams = init;
    orvex::initialize_echo_model(*imData, *algo, kTwoPi, model);
    data_r.assign(orvex::allocation_size(model.nTE), 0.0);
    data_i.assign(orvex::allocation_size(model.nTE), 0.0);
    results.allocate(model);
}

ComplexFitData fwFit_ComplexLS_1r2star::fit_data() const {
    return {model.nTE,           data_r.data(),        data_i.data(),       model.te.data(),
            model.water_basis_r.data(), model.water_basis_i.data(), model.fat_basis_r.data(),
            model.fat_basis_i.data()};
}

void fwFit_ComplexLS_1r2star::fitted_line(const Eigen::VectorXd &beta, Eigen::VectorXd &out) const {
    const ComplexFitData d = fit_data();
    out.resize(2 * model.nTE);
    for (int k = 0; k < model.nTE; ++k) {
        const EchoSignal s = echo_signal(d, beta, k, echo_rotation(d, beta, k));
        out[k] = s.re;
        out[model.nTE + k] = s.im;
    }
}

void fwFit_ComplexLS_1r2star::fit_all() {
    const ComplexFitData data = fit_data();
    ParabolicErrorFunctor functor(data);
    Eigen::LevenbergMarquardt<ParabolicErrorFunctor, double> lm(functor);
    orvex::configure_minimiser(lm, kComplexSettings);

    const initParams_str &init = *initParams;
    const double *images_r = imDataParams->images_r, *images_i = imDataParams->images_i;
    const bool conjugate = orvex::conjugates_data(model.precession_clockwise);
    const int64_t plane = model.plane_size();
    orvex::FitResults &r = results;
    Eigen::VectorXd beta(6), signal(2 * model.nTE);

    for (int64_t x = 0; x < model.nx; ++x) {
        for (int64_t y = 0; y < model.ny; ++y) {
            const int64_t p = x + model.nx * y;
            if (orvex::is_background(init.mask[p])) {
                orvex::write_initial_values_as_background(r, init, p, plane, model.nTE);
                continue;
            }
            orvex::load_complex_echoes(images_r, images_i, p, plane, model.nTE, conjugate, data_r.data(),
                                       data_i.data());
            beta << init.water_r_init[p], init.water_i_init[p], init.fat_r_init[p], init.fat_i_init[p],
                init.r2s_init[p], init.fm_init[p];
            lm.minimize(beta);  // refuses (beta unchanged) when 2*nTE < 6; the status never changes the output
            fitted_line(beta, signal);
            for (int k = 0; k < model.nTE; ++k) {
                r.fitSr[p + k * plane] = signal[k];
                r.fitSi[p + k * plane] = signal[model.nTE + k];
            }
            r.outWr[p] = beta[0];
            r.outWi[p] = beta[1];
            r.outFr[p] = beta[2];
            r.outFi[p] = beta[3];
            r.outR2[p] = beta[4];
            r.outFieldmap[p] = beta[5];
        }
    }
}

extern "C" ORVEX_API void fwFit_ComplexLS_1r2star_c(imDataParams_str *imData, algoParams_str *algo,
                                                    initParams_str *init, outParams_str *out) {
    orvex::run_guarded("fwFit_ComplexLS_1r2star_c", [&] {
        fwFit_ComplexLS_1r2star fitter;
        fitter.initialize_te(imData, algo, init);
        fitter.fit_all();
        fitter.results.copy_to(*out);
    });
}
