// magnitude_ls.cpp - magnitude least-squares fitter, its functor, debug log and C entry point.
//
// For echo k with S_k = (Wr + i Wi) w_k + (Fr + i Fi)(fr_k + i fi_k):
//     Re S_k = w_k Wr + fr_k Fr - fi_k Fi,   Im S_k = w_k Wi + fi_k Fr + fr_k Fi,
//     M_k = |S_k| E_k with E_k = exp(-R2* t_k).
// Exact derivatives, with D_k = E_k / (|S_k| + 1e-12):
//     dM/dWr = w_k Re S_k D_k,   dM/dFr = (fr_k Re S_k + fi_k Im S_k) D_k,   dM/dR2* = -t_k |S_k|^2 D_k.
// The 1e-12 keeps them finite where |S_k| = 0 (where |S| has no derivative at all); elsewhere it changes
// them by a relative 1e-12/|S_k|. With w_k = 1 and Wi = Fi = 0 these are the familiar real-amplitude forms
// (Wr + fr Fr) D, (Fr |c|^2 + Wr fr) D and -t (Wr^2 + 2 Wr Fr fr + Fr^2 |c|^2) D.
#include "magnitude_ls.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

#include "../boundary/c_boundary.hpp"

namespace {

constexpr double kTwoPi = orvex::kTwoPiEightDigits;

// The complex amplitude S_k of one echo (before decay) and the decay factor.
struct EchoAmplitude {
    double re, im, modulus, decay;
};

inline double echo_decay(const MagnFitData &d, const Eigen::VectorXd &x, int k) { return std::exp(-(x[4] * d.te[k])); }

inline EchoAmplitude echo_amplitude(const MagnFitData &d, const Eigen::VectorXd &x, int k, double decay) {
    const double w = d.water_basis_r[k], fr = d.fat_basis_r[k], fi = d.fat_basis_i[k];
    const double re = w * x[0] + fr * x[2] - fi * x[3];
    const double im = w * x[1] + fi * x[2] + fr * x[3];
    return {re, im, std::sqrt(re * re + im * im), decay};
}

// out[k] = M_k(x), the model magnitudes.
void model_magnitudes(const MagnFitData &d, const Eigen::VectorXd &x, double *out) {
    for (int k = 0; k < d.n_echoes; ++k) {
        const EchoAmplitude a = echo_amplitude(d, x, k, echo_decay(d, x, k));
        out[k] = a.modulus * a.decay;
    }
}

void write_bracketed(std::ostream &out, const double *values, long n) {
    out << "[ ";
    for (long i = 0; i < n; ++i) out << values[i] << (i + 1 < n ? " " : " ]\n");
}

// Rewrites the debug log with what the minimiser did for one pixel. A log that cannot be opened leaves the
// stream failed and every write is dropped: the log is a diagnostic and never stops the fit.
void write_debug_log(const orvex::FittedPixel &f) {
    std::ofstream log(orvex::kMagnDebugLogName, std::ios::out | std::ios::trunc);
    const orvex::MinimiserRun &run = f.run;
    log << "Input Data (cursr):\n";
    write_bracketed(log, f.echoes.data_r, f.echoes.n_echoes);
    log << "Initial Guess:\n";
    write_bracketed(log, f.start.data(), f.start.size());
    log << "Status: " << run.lm_status << " " << orvex::minimiser_status_label(run.lm_status);
    log << "Iterations: " << run.iterations << "\n";
    log << "Func Evals: " << run.function_evaluations << "\n";
    log << "Jac Evals: " << run.jacobian_evaluations << "\n";
    log << "Final Fnorm (Residual Norm): " << run.residual_norm << "\n";
    log << "Final Param Norm:            " << f.x.norm() << "\n";
    log << "Final Params:\n";
    write_bracketed(log, f.x.data(), f.x.size());
}

}  // namespace

namespace orvex {

std::string minimiser_status_label(int status) {
    static const char *const names[] = {"ImproperInputParameters",
                                        "RelativeReductionTooSmall",
                                        "RelativeErrorTooSmall",
                                        "RelativeErrorAndReductionTooSmall",
                                        "CosinusTooSmall",
                                        "TooManyFunctionEvaluation",
                                        "FtolTooSmall",
                                        "XtolTooSmall",
                                        "GtolTooSmall",
                                        "UserAsked"};
    if (status >= 0 && status <= 9) return std::string("(") + names[status] + ")\n";
    return "(Unknown Status: " + std::to_string(status) + ")\n";
}

// The magnitude is the same for the data and its conjugate: the precession sense is irrelevant.
void MagnitudePixels::load(int64_t p, double *magnitudes, double *) const {
    const double *images_r = fitter_.imDataParams->images_r, *images_i = fitter_.imDataParams->images_i;
    for (int32_t k = 0; k < fitter_.model.nTE; ++k) {
        const double re = images_r[k * plane() + p], im = images_i[k * plane() + p];
        magnitudes[k] = std::sqrt(re * re + im * im);
    }
}

void MagnitudePixels::write_fit(int64_t p, const Eigen::VectorXd &x, Functor &f, Eigen::VectorXd &magnitudes,
                                FitResults &r) const {
    write_six_parameters(r, p, x);
    model_magnitudes(f.fit, x, magnitudes.data());
    write_fitted_signal(r, p, plane(), fitter_.model.nTE, magnitudes.data(), nullptr);
}

}  // namespace orvex

const double *MagnFitFunctorEigen::decays_at(const Eigen::VectorXd &x) const {
    return factors_at(x, [&](int k) { return echo_decay(fit, x, k); });
}

int MagnFitFunctorEigen::operator()(const Eigen::VectorXd &x, Eigen::VectorXd &fvec) const {
    const double *decays = decays_at(x);
    for (int k = 0; k < fit.n_echoes; ++k) {
        const EchoAmplitude a = echo_amplitude(fit, x, k, decays[k]);
        fvec[k] = a.modulus * a.decay - fit.data_r[k];
    }
    return 0;
}

int MagnFitFunctorEigen::df(const Eigen::VectorXd &x, Eigen::MatrixXd &fjac) const {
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

void fwFit_MagnLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                         initParams_str *init) {
    orvex::set_up_fitter(*this, imData, algo, init, kTwoPi, {&cursr});
}

MagnFitData fwFit_MagnLS_1r2star::fit_data() const { return orvex::pixel_echoes(model, cursr.data(), nullptr); }

void fwFit_MagnLS_1r2star::get_fitted_line_magn(const Eigen::VectorXd &x, Eigen::VectorXd &out) const {
    out.resize(model.nTE);
    model_magnitudes(fit_data(), x, out.data());
}

void fwFit_MagnLS_1r2star::fit_all() {
    std::puts("Starting fit_all() for Magnitude Fit with Eigen LM...");
    std::puts("Starting pixel loop...");
    orvex::fit_pixels(orvex::MagnitudePixels(*this), results, nullptr, [](const orvex::FittedPixel &f) {
        if (f.p != 0) return;
        std::printf("outWr, outWi, R2s, fm = %f, %f, %f, %f\n", f.x[0], f.x[1], f.x[4], f.x[5]);
        write_debug_log(f);
    });
    std::puts("...Pixel loop complete.");
}

extern "C" ORVEX_API void fwFit_MagnLS_1r2star_c(imDataParams_str *imData, algoParams_str *algo,
                                                 initParams_str *init, outParams_str *out) {
    orvex::run_guarded("fwFit_MagnLS_1r2star_c", [&] {
        std::puts("--- Entered fwFit_MagnLS_1r2star_c ---");
        fwFit_MagnLS_1r2star fitter;
        fitter.initialize_te(imData, algo, init);
        // Element 0 exists only in a non-empty image; an empty one has nothing to show.
        if (fitter.model.stack_size() > 0)
            std::printf("  Input check: images_r[0]=%f, images_i[0]=%g\n", imData->images_r[0],
                        imData->images_i[0]);
        std::printf("  MagnLS initialized (nx=%d, ny=%d, nTE=%d)\n", fitter.model.nx, fitter.model.ny,
                    fitter.model.nTE);
        std::puts("  Calling MagnLS fit_all...");
        fitter.fit_all();
        std::puts("  ...MagnLS fit_all complete.");
        if (fitter.model.plane_size() > 0)
            std::printf("  Result check: wat_r_amp[0]=%f, wat_i_amp[0]=%f\n", fitter.results.outWr[0],
                        fitter.results.outWi[0]);
        std::printf("  Output pointers: r2starmap=%p, fit_r_amp=%p\n", static_cast<void *>(out->r2starmap),
                    static_cast<void *>(out->fit_r));
        fitter.results.copy_to(*out);
        std::fflush(stdout);
    });
}
