// mixed_ls.cpp - the mixed magnitude/complex fitter class, complexPhase and the C entry point.
//
// The fit is the mixed model of fit/mixed_model.hpp in the silent pixel loop; this file adds what the
// record interface prints around it, its dimension check and its copy-out, which skips a missing array
// with a warning.
#include "records/mixed_ls.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/guard.hpp"
#include "records/fitter_setup.hpp"

// The real part comes first, the reverse of std::atan2's argument order.
double complexPhase(double re, double im) { return orvex::phase_angle(re, im); }

void fwFit_MixedLS_1r2star::initialize_te(imDataParams_str *imData, algoParams_str *algo,
                                          initParams_str *init) {
    // This has to come first: it fills model, whose nTE the next statement reads. It also sizes
    // both pixel buffers to one zero per echo and allocates the results that fit_all writes.
    orvex::set_up_fitter(*this, imData, algo, init, orvex::MixedPixels::kTwoPi, {&data_r, &data_i});
    // Without echoes there is no first echo to fit by magnitude (and nothing to read for it).
    n_magn_echoes = std::min(1, model.nTE);
}

// The view points into data_r and data_i, so it must not be kept across another initialize_te,
// which may reallocate them, or beyond the fitter's life.
orvex::PixelEchoes fwFit_MixedLS_1r2star::fit_data() const { return orvex::complex_pixel_echoes(*this); }

// Splits the echoes between the two outputs: with nTE = 6 and one magnitude echo, mag gets 1 value
// and sig is 5 x 1, its row 0 holding echo 1.
void fwFit_MixedLS_1r2star::get_fitted_line(const Eigen::VectorXd &x, Eigen::VectorXd &mag,
                                            Eigen::MatrixXcd &sig) const {
    // Both outputs are resized before their data() is taken, because the model writes through raw
    // pointers and a resize may move the storage.
    mag.resize(n_magn_echoes);
    sig.resize(model.nTE - n_magn_echoes, 1);
    orvex::mixed_model_signal(fit_data(), n_magn_echoes, x, mag.data(), sig.data());
}

// Needs initialize_te first: the pixel source carries the address of this fitter's model and its
// record pointers, and the loop writes into results that are already allocated.
void fwFit_MixedLS_1r2star::fit_all() {
    std::puts("Starting fit_all() with Eigen LM...");
    std::puts("Starting pixel loop...");
    orvex::fit_pixels(orvex::MixedPixels(orvex::pixel_source(*this)), results, nullptr);
    std::puts("...Pixel loop complete.");
}

namespace {

// The values live in a vector, so "NULL" in the message means that it is empty and has no element
// 0 to read.
void print_first_element(const char *name, const std::vector<double> &values) {
    if (values.empty())
        std::printf("    %s is NULL!\n", name);
    else
        std::printf("    %s[0] = %g\n", name, values[0]);
}

// Copies one result array unless the caller passed no array for it.
void copy_or_warn(const char *name, double *destination, const std::vector<double> &source) {
    // The length copied is the source's, so a destination that is not null must have room for all
    // of it. An empty source is skipped with the same warning, even if the destination is valid.
    if (destination != nullptr && !source.empty())
        std::copy(source.begin(), source.end(), destination);
    else
        std::printf("WARN: Skipping %s memcpy (dst:%p, src:%p)\n", name, static_cast<void *>(destination),
                    static_cast<const void *>(source.data()));
}

// Reads fields of all four records, which must therefore not be null. The arrays inside them are
// printed as addresses and not read, so a null one is harmless here.
void print_received_pointers(const imDataParams_str *imData, const algoParams_str *algo,
                             const initParams_str *init, const outParams_str *out) {
    std::puts("  Received input pointers:");
    std::printf("    imDataParams: %p (images_r: %p)\n", static_cast<const void *>(imData),
                static_cast<const void *>(imData->images_r));
    std::printf("    algoParams: %p (fat_amp: %p)\n", static_cast<const void *>(algo),
                static_cast<const void *>(algo->fat_amp));
    std::printf("    initParams: %p (water_r_init: %p, r2s_init: %p)\n", static_cast<const void *>(init),
                static_cast<const void *>(init->water_r_init), static_cast<const void *>(init->r2s_init));
    std::puts("  Received output pointers:");
    std::printf("    outParams: %p (r2starmap: %p, fm: %p, wat_r: %p, fit_r: %p)\n",
                static_cast<const void *>(out), static_cast<const void *>(out->r2starmap),
                static_cast<const void *>(out->fm), static_cast<const void *>(out->wat_r),
                static_cast<const void *>(out->fit_r));
}

void print_result_check(const orvex::FitResults &r, const orvex::EchoModel &model) {
    std::puts("  Result check (first pixel):");
    print_first_element("outR2", r.outR2);
    print_first_element("outFieldmap", r.outFieldmap);
    print_first_element("outWr", r.outWr);
    print_first_element("fitSr", r.fitSr);
    print_first_element("fitSi", r.fitSi);
    // The emptiness test guards the index: size() is unsigned, and size() - 1 of an empty vector
    // would wrap round to a huge value.
    if (model.plane_size() != 0 && model.nTE > 0 && !r.fitSr.empty())
        std::printf("    fitSr[last_element] = %g\n", r.fitSr[r.fitSr.size() - 1]);
}

}  // namespace

// Spells out its own sequence instead of using run_fitter_entry_point, because it prints between
// the steps, rejects bad dimensions and copies array by array.
extern "C" ORVEX_API void fwFit_MixedLS_1r2star_c(imDataParams_str *imData, algoParams_str *algo,
                                                  initParams_str *init, outParams_str *out) {
    constexpr const char *kEntryPoint = "fwFit_MixedLS_1r2star_c";
    orvex::run_guarded(kEntryPoint, [&] {
        std::puts("\n--- Entered fwFit_MixedLS_1r2star_c ---");
        print_received_pointers(imData, algo, init, out);
        std::puts("  Initializing MixedLS...");
        fwFit_MixedLS_1r2star fitter;
        fitter.initialize_te(imData, algo, init);
        const orvex::EchoModel &m = fitter.model;
        std::printf("  ...MixedLS initialized (nx=%d, ny=%d, nTE=%d)\n", m.nx, m.ny, m.nTE);
        // The dimensions are known only once initialize_te has filled the model. Zero is refused
        // like a negative value, and the return comes before any copy, so the caller's arrays stay
        // untouched.
        if (m.nx <= 0 || m.ny <= 0 || m.nTE <= 0) {
            std::puts("ERROR: Invalid dimensions after initialize_te!");
            // This path leaves before the flush at the end, so it needs its own.
            std::fflush(stdout);
            const std::string what = "invalid dimensions after initialize_te (nx=" + std::to_string(m.nx) +
                                     ", ny=" + std::to_string(m.ny) + ", nTE=" + std::to_string(m.nTE) + ")";
            orvex::record_failure(kEntryPoint, what.c_str(), ORVEX_ERROR_INVALID_ARGUMENT);
            return;
        }
        std::puts("  Calling MixedLS fit_all...");
        fitter.fit_all();
        std::puts("  ...MixedLS fit_all complete.");
        // Shows the fitter's own results before the copy-out, so the check prints the same values
        // whichever arrays the caller passed.
        print_result_check(fitter.results, m);

        std::puts("  Performing memcpy to output pointers...");
        const orvex::FitResults &r = fitter.results;
        // Every array is tested on its own, so a missing one costs a warning and the others are
        // still delivered.
        copy_or_warn("r2starmap", out->r2starmap, r.outR2);
        copy_or_warn("fm", out->fm, r.outFieldmap);
        copy_or_warn("wat_r", out->wat_r, r.outWr);
        copy_or_warn("fat_r", out->fat_r, r.outFr);
        copy_or_warn("wat_i", out->wat_i, r.outWi);
        copy_or_warn("fat_i", out->fat_i, r.outFi);
        copy_or_warn("fit_r", out->fit_r, r.fitSr);
        copy_or_warn("fit_i", out->fit_i, r.fitSi);
        std::puts("--- Exiting fwFit_MixedLS_1r2star_c ---");
        std::fflush(stdout);
    });
}
