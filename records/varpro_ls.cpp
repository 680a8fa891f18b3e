// varpro_ls.cpp - the variable-projection fitter class and its C entry point (varpro_ls.hpp).
#include "records/varpro_ls.hpp"

#include "api/guard.hpp"
#include "records/fitter_setup.hpp"

void fwFit_VarproLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                           initParams_str *init) {
    // The bases are built with the model's own kTwoPi, so set-up and fit use one value.
    orvex::set_up_fitter(*this, imData, algo, init, orvex::VarproPixels::kTwoPi, {&data_r, &data_i});
}

// Valid only while data_r and data_i keep their storage.
VarproFitData fwFit_VarproLS_1r2star::fit_data() const { return orvex::complex_pixel_echoes(*this); }

// Relies on initialize_te having stored the records and allocated results.
void fwFit_VarproLS_1r2star::fit_all() { orvex::fit_pixels(orvex::VarproPixels(orvex::pixel_source(*this)), results, nullptr); }

extern "C" ORVEX_API void fwFit_VarproLS_1r2star_c(imDataParams_str *imData, algoParams_str *algo,
                                                   initParams_str *init, outParams_str *out) {
    // The name passed here is the one run_guarded receives for this call.
    orvex::run_fitter_entry_point<fwFit_VarproLS_1r2star>("fwFit_VarproLS_1r2star_c", imData, algo, init, out);
}
