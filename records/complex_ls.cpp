// complex_ls.cpp - the complex least-squares fitter class and its C entry point (complex_ls.hpp).
#include "records/complex_ls.hpp"

#include "api/guard.hpp"
#include "records/fitter_setup.hpp"

void fwFit_ComplexLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                            initParams_str *init) {
    // Passes the addresses of data_r and data_i, so the shared set-up works on this object's own
    // members.
    orvex::set_up_fitter(*this, imData, algo, init, orvex::ComplexPixels::kTwoPi, {&data_r, &data_i});
}

orvex::PixelEchoes fwFit_ComplexLS_1r2star::fit_data() const { return orvex::complex_pixel_echoes(*this); }

void fwFit_ComplexLS_1r2star::fitted_line(const Eigen::VectorXd &beta, Eigen::VectorXd &out) const {
    // The next call gets only a raw pointer and cannot grow the vector, so it is sized first: two
    // doubles per echo, e.g. 12 for nTE = 6.
    out.resize(2 * model.nTE);
    orvex::complex_model_signal(fit_data(), beta, out.data());
}

// Takes no arguments: input comes from the members through pixel_source, so initialize_te must run
// first, and the fit goes into results, not the caller's arrays.
void fwFit_ComplexLS_1r2star::fit_all() {
    orvex::fit_pixels(orvex::ComplexPixels(orvex::pixel_source(*this)), results, nullptr);
}

extern "C" ORVEX_API void fwFit_ComplexLS_1r2star_c(imDataParams_str *imData, algoParams_str *algo,
                                                    initParams_str *init, outParams_str *out) {
    orvex::run_fitter_entry_point<fwFit_ComplexLS_1r2star>("fwFit_ComplexLS_1r2star_c", imData, algo, init, out);
}
