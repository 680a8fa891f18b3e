// magnitude_ls.cpp - the magnitude least-squares fitter class, its debug log and its C entry point.
//
// The fit is the magnitude model of fit/magnitude_model.hpp in the silent pixel loop; this file adds what
// the record interface prints around it and the debug log of the first pixel, which hangs on the loop's
// observer of fitted pixels.
#include "records/magnitude_ls.hpp"

#include <cstdio>
#include <fstream>

#include "api/guard.hpp"
#include "records/fitter_setup.hpp"

namespace {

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

}  // namespace orvex

void fwFit_MagnLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                         initParams_str *init) {
    orvex::set_up_fitter(*this, imData, algo, init, orvex::MagnitudePixels::kTwoPi, {&cursr});
}

orvex::PixelEchoes fwFit_MagnLS_1r2star::fit_data() const { return orvex::pixel_echoes(model, cursr.data(), nullptr); }

void fwFit_MagnLS_1r2star::get_fitted_line_magn(const Eigen::VectorXd &x, Eigen::VectorXd &out) const {
    out.resize(model.nTE);
    orvex::magnitude_model_signal(fit_data(), x, out.data());
}

void fwFit_MagnLS_1r2star::fit_all() {
    std::puts("Starting fit_all() for Magnitude Fit with Eigen LM...");
    std::puts("Starting pixel loop...");
    orvex::fit_pixels(orvex::MagnitudePixels(orvex::pixel_source(*this)), results, nullptr, [](const orvex::FittedPixel &f) {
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
