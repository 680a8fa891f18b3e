// separate_regularized.cpp - the entry points of the regularised reconstruction and its default settings.
//
// Silent: a failure is kept for orvex_last_error() and orvex_last_error_code() only; a successful call
// leaves its solve summary for orvex_last_solve_summary().
#include "api/guard.hpp"
#include "api/solve_summary.hpp"
#include "core/errors.hpp"
#include "orvex.h"
#include "regularized/reconstruction.hpp"

namespace {

// Shared body of the three reconstruction entry points below. It reports failures by throwing, so
// it must run inside run_silently. `whole_volume` is passed separately from `volume`: when it is
// false, `volume` is not read and the grid is the single nx by ny slice.
void separate(imDataParams_str *im, algoParams_str *algo, regularizedParams_str *settings,
              const regularizedFitParams_str *fit, volumeParams_str *volume, bool whole_volume,
              lutOutParams_str *out) {
    using namespace orvex::regularized;
    // A null `settings` or `fit` selects the default values. Both are taken as local const copies,
    // so the caller's structs are not written through them.
    const regularizedParams_str set = settings ? *settings : kDefaultSettings;
    const regularizedFitParams_str model = fit ? *fit : kDefaultFit;
    // Validation comes first because the lines below dereference `im`, `algo` and `out`.
    validate_regularized(im, algo, set, out);
    validate_fit(model);
    const VoxelGrid grid = whole_volume ? validate_volume(*im, volume) : VoxelGrid{im->nx, im->ny};
    orvex::keep_solve_summary(orvex::summarise(reconstruct(*im, *algo, set, model, grid, *out)));
}

}  // namespace

extern "C" ORVEX_API void orvex_separate_regularized(imDataParams_str *im, algoParams_str *algo,
                                                     regularizedParams_str *settings, lutOutParams_str *out) {
    orvex::run_silently("orvex_separate_regularized",
                        [&] { separate(im, algo, settings, nullptr, nullptr, false, out); });
}

// Passes true whatever `volume` holds, so a null `volume` goes to validate_volume instead of
// falling back to one slice.
extern "C" ORVEX_API void orvex_separate_regularized_volume(imDataParams_str *im, algoParams_str *algo,
                                                            regularizedParams_str *settings,
                                                            volumeParams_str *volume, lutOutParams_str *out) {
    orvex::run_silently("orvex_separate_regularized_volume",
                        [&] { separate(im, algo, settings, nullptr, volume, true, out); });
}

// Here a null `volume` selects a single slice, unlike in orvex_separate_regularized_volume. A null
// `fit` gives the same model as the other two entry points use.
extern "C" ORVEX_API void orvex_separate_regularized_fit(imDataParams_str *im, algoParams_str *algo,
                                                         regularizedParams_str *settings,
                                                         regularizedFitParams_str *fit, volumeParams_str *volume,
                                                         lutOutParams_str *out) {
    orvex::run_silently("orvex_separate_regularized_fit",
                        [&] { separate(im, algo, settings, fit, volume, volume != nullptr, out); });
}

// Also runs through run_silently, so a successful call clears the thread's stored error, and a
// null pointer is kept as an invalid argument.
extern "C" ORVEX_API void orvex_regularized_defaults(regularizedParams_str *settings) {
    orvex::run_silently("orvex_regularized_defaults", [&] {
        if (!settings) throw orvex::InvalidRecord("null settings pointer");
        *settings = orvex::regularized::kDefaultSettings;
    });
}
