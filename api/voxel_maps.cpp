// voxel_maps.cpp - the entry points that read a reconstruction's maps back: the residual energies of the
// trust maps, the Cramer-Rao standard deviations, the swap margins and their neighbourhood sums, and the
// swap threshold they share with the Python package.
//
// Each runs a computation of core/ or regularized/ that checks its records before any work and writes its
// outputs only at the end; silent: a failure is kept for orvex_last_error() and orvex_last_error_code().
#include "api/guard.hpp"
#include "core/constants.hpp"
#include "core/cramer_rao.hpp"
#include "core/model_residuals.hpp"
#include "orvex.h"
#include "regularized/residual_margins.hpp"

// Declared in orvex.h with default visibility and C linkage.
extern "C" const double orvex_swap_share_change = orvex::kSwapShareChange;

extern "C" ORVEX_API void orvex_model_residuals(int32_t model, imDataParams_str *im, algoParams_str *algo,
                                                lutOutParams_str *maps, double *misfit, double *fit_view,
                                                double *other_species, int32_t n_threads) {
    orvex::run_silently("orvex_model_residuals", [&] {
        orvex::model_residual_maps(model, im, algo, maps, misfit, fit_view, other_species, n_threads);
    });
}

extern "C" ORVEX_API void orvex_cramer_rao_sd(int32_t model, imDataParams_str *im, algoParams_str *algo,
                                              lutOutParams_str *maps, double noise_sigma, double *pdff_sd,
                                              double *r2star_sd, double *fieldmap_sd, int32_t n_threads) {
    orvex::run_silently("orvex_cramer_rao_sd", [&] {
        orvex::cramer_rao_maps(model, im, algo, maps, noise_sigma, pdff_sd, r2star_sd, fieldmap_sd, n_threads);
    });
}

extern "C" ORVEX_API void orvex_swap_margins(imDataParams_str *im, algoParams_str *algo, lutOutParams_str *maps,
                                             double noise_sigma, double *margins, int32_t n_threads) {
    orvex::run_silently("orvex_swap_margins", [&] {
        orvex::regularized::swap_margin_map(im, algo, maps, noise_sigma, margins, n_threads);
    });
}

extern "C" ORVEX_API void orvex_margin_sums(int32_t nx, int32_t ny, const double *margins, const double *fieldmap,
                                            const double *mask, int32_t radius, double jump_hz, double *sums,
                                            int32_t n_threads) {
    orvex::run_silently("orvex_margin_sums", [&] {
        orvex::regularized::margin_sum_map(nx, ny, margins, fieldmap, mask, radius, jump_hz, sums, n_threads);
    });
}
