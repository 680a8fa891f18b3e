/*
 * orvex.h - the binary interface of liborvex: boundary records and C entry points.
 *
 * Orvex separates water and fat in chemical-shift-encoded multi-echo gradient-echo MRI. Every entry point
 * exchanges data with its caller through the plain records below, passed by pointer. Their layout is fixed
 * to the byte (x86-64 System V, little-endian, IEEE-754 doubles, signed 32-bit counts, 8-byte pointers) and
 * checked at compile time, so the header can be mirrored from C, C++, ctypes or any other FFI.
 *
 * Array conventions shared by every image-sized array:
 *   - a plane holds nx*ny doubles, pixel (x, y) at x + nx*y (x fastest);
 *   - a per-echo stack holds nTE planes back to back, echo k of pixel (x, y) at x + nx*y + nx*ny*k.
 * Units: echo times in seconds, field strength in tesla, fat peaks in ppm, field maps in Hz, R2* in 1/s.
 *
 * Ownership: the caller owns every array a record points to and allocates every output array. The library
 * only reads its inputs (it never writes the caller's images, not even to conjugate them), writes the
 * output arrays and keeps nothing between calls. Calls on separate records may run concurrently.
 *
 * Threads: an entry point runs in the calling thread unless its caller gives it a thread count
 * (orvex_fit's and orvex_separate_lut's n_threads, regularizedParams_str.threads). It then starts that
 * many threads minus one for the duration of the call (the calling thread works too) and joins them before
 * returning; the library keeps no thread between calls. Work is shared out over independent voxels and
 * image lines only, so every result is bit-identical for every thread count.
 *
 * Errors: no C++ exception ever leaves an entry point. A call that fails leaves the caller's output arrays
 * unwritten and records the text, which orvex_last_error() returns in the same thread (and its code, which
 * orvex_last_error_code() returns); the record interface's entry points (fwFit_*_c, VARPRO_LUT) also write
 * it as one line "ERROR: ..." to standard error, the silent ones
 * (orvex_fit, orvex_separate_lut, orvex_separate_regularized(_volume, _fit), orvex_swap_margins,
 * orvex_margin_sums, orvex_model_residuals, orvex_cramer_rao_sd) print nothing.
 */
#ifndef ORVEX_H
#define ORVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

#ifdef __cplusplus
#define ORVEX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ORVEX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define ORVEX_MAX_ECHOES 32
#define ORVEX_MAX_FAT_PEAKS 32

/* Acquisition and image data (input). */
typedef struct imDataParams_str {
    double te[ORVEX_MAX_ECHOES];  /* echo times, s; elements 0..nTE-1 are used */
    int32_t nTE;                  /* number of echoes, 0..32 */
    double field_strength;        /* main field, T */
    double precession_clockwise;  /* > 0 (or NaN): use data as given; <= 0: the fitters conjugate it */
    double *images_r;             /* real parts, per-echo stack of nx*ny*nTE */
    double *images_i;             /* imaginary parts, same layout */
    int32_t nx;                   /* plane width, fastest index */
    int32_t ny;                   /* plane height */
} imDataParams_str;

/* Signal-model and reconstruction settings (input). */
typedef struct algoParams_str {
    double water_amp[32];         /* element 0: real water basis value at every echo */
    double reserved_block[32];    /* not read */
    double fat_amp[ORVEX_MAX_FAT_PEAKS];      /* relative fat peak amplitudes */
    double fat_freq_ppm[ORVEX_MAX_FAT_PEAKS]; /* fat peak positions relative to water, ppm */
    int32_t reserved_count;       /* not read */
    int32_t n_fat_peaks;          /* number of fat peaks, 0..32 */
    double fm_grid_min;           /* lowest field-map grid value, Hz (reconstruction) */
    double fm_grid_max;           /* highest field-map grid value, Hz */
    int32_t fm_grid_n;            /* number of field-map grid values */
    double r2_grid_min;           /* lowest R2* grid value, 1/s */
    double r2_grid_max;           /* highest R2* grid value, 1/s */
    int32_t r2_grid_n;            /* number of R2* grid values */
    double mu;                    /* weight of the spatial coupling */
    double mask_threshold;        /* mask threshold, fraction of the largest first-echo magnitude */
    int32_t downsample_factor;    /* planned block-downsampling factor; values below 1 count as 1 */
} algoParams_str;

/* Initial maps and mask of the per-pixel fitters (input; seven planes of nx*ny). */
typedef struct initParams_str {
    double *water_r_init;
    double *fat_r_init;
    double *water_i_init;
    double *fat_i_init;
    double *r2s_init;             /* 1/s */
    double *fm_init;              /* Hz */
    double *mask;                 /* a pixel with mask <= 0.1 is background and not fitted */
} initParams_str;

/* Results of a per-pixel fitter (output; caller-allocated). */
typedef struct outParams_str {
    double *r2starmap;            /* nx*ny, 1/s */
    double *fm;                   /* nx*ny, Hz */
    double *wat_r;                /* nx*ny */
    double *fat_r;                /* nx*ny */
    double *wat_i;                /* nx*ny */
    double *fat_i;                /* nx*ny */
    double *fit_r;                /* nx*ny*nTE, fitted signal, real part */
    double *fit_i;                /* nx*ny*nTE, fitted signal, imaginary part */
} outParams_str;

/* Results of the whole-image reconstructions (output; seven caller-allocated planes of nx*ny).
 * Note that the amplitudes sit one slot later than in outParams_str, behind the mask. */
typedef struct lutOutParams_str {
    double *r2starmap;            /* 1/s */
    double *fm;                   /* Hz */
    double *mask;                 /* 1.0 inside the reconstruction mask, 0.0 outside */
    double *wat_r;
    double *fat_r;
    double *wat_i;
    double *fat_i;
} lutOutParams_str;

/* Settings of the regularised whole-image reconstruction orvex_separate_regularized (input, 24 bytes).
 * orvex_regularized_defaults fills a record with the defaults; a null settings pointer means the defaults. */
typedef struct regularizedParams_str {
    double smoothness_weight;     /* weight of the periodic field-map prior against the data, >= 0,
                                     dimensionless (both terms are in units of signal energy); default 0.1 */
    int32_t fm_samples;           /* field-map grid samples per aliasing period, 0..65536; 0 (default):
                                     automatic, at least 64 */
    int32_t max_candidates;       /* field-map candidates (residual minima) kept per voxel and per 1/dTE_min
                                     of the search range (one such interval for uniform echo spacing), 1..8,
                                     at most 8 in all; default 3 */
    int32_t max_sweeps;           /* most forward-backward sweeps of the optimiser, >= 1; default 200 */
    int32_t threads;              /* threads of the call, the calling one included, 1..256; 0 (and any value
                                     below 1) means 1; default 1. Results do not depend on it. Formerly a
                                     reserved field that callers set to 0, which keeps its meaning. */
} regularizedParams_str;

/* Geometry of a volume for orvex_separate_regularized_volume (input, 32 bytes). */
typedef struct volumeParams_str {
    int32_t nz;                   /* slices, >= 1: a volume holds nx*ny*nz voxels, voxel (x, y, z) at
                                     x + nx*y + nx*ny*z, and its per-echo stack nTE such volumes */
    int32_t slice_spacing_unknown; /* 0: voxel_size_mm[2] is the slice spacing the file states; otherwise the
                                     spacing is not known (a file without geometry), and the links between
                                     slices are weak whatever voxel_size_mm[2] says. Formerly a reserved
                                     field that callers set to 0, which keeps its meaning. */
    double voxel_size_mm[3];      /* distance between neighbouring voxel centres along x, y and z, mm, each
                                     finite and > 0 (along z the slice spacing, gap included) */
} volumeParams_str;

/* The final fit of the regularised reconstruction (input, 8 bytes): how each voxel's water and fat amplitudes
 * are estimated at its field map and R2*. */
#define ORVEX_AMPLITUDES_COMMON_PHASE 0 /* W = w e^{i phi}, F = f e^{i phi} with w, f real and >= 0: water and fat
                                           excited together share their phase at the echo origin */
#define ORVEX_AMPLITUDES_FREE_PHASE 1   /* W and F complex, each with its own phase (the fit of
                                           orvex_separate_regularized and orvex_separate_regularized_volume) */
typedef struct regularizedFitParams_str {
    int32_t amplitudes;           /* ORVEX_AMPLITUDES_* */
    int32_t reserved;             /* not read */
} regularizedFitParams_str;

/* Per-pixel fitters: refine every pixel from the initial maps (outParams_str is filled completely). */
ORVEX_API void fwFit_ComplexLS_1r2star_c(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);
ORVEX_API void fwFit_MagnLS_1r2star_c(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);
ORVEX_API void fwFit_MixedLS_1r2star_c(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);
ORVEX_API void fwFit_VarproLS_1r2star_c(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);

/* Silent per-pixel fit of one of five models, for library users (the Python package among them).
 * The same fits as the four fwFit_*_c entry points above (results bit for bit), and the common-phase model
 * that has no fwFit_*_c, but nothing is printed and no file is written; a failure is reported only through orvex_last_error(). Every output array of
 * outParams_str is required. `status`, when not null, receives nx*ny codes ORVEX_FIT_* telling how each
 * pixel's minimiser run ended. `n_threads` >= 1 splits the pixels between that many threads (results do not
 * depend on it); values below 1 count as 1. The variable-projection model reads only r2s_init, fm_init and
 * mask of initParams_str. */
#define ORVEX_MODEL_COMPLEX 0   /* fwFit_ComplexLS_1r2star_c */
#define ORVEX_MODEL_MAGNITUDE 1 /* fwFit_MagnLS_1r2star_c */
#define ORVEX_MODEL_MIXED 2     /* fwFit_MixedLS_1r2star_c */
#define ORVEX_MODEL_VARPRO 3    /* fwFit_VarproLS_1r2star_c */
#define ORVEX_MODEL_COMMON_PHASE 4 /* the echoes' Re/Im with W, F real on one common phase, R2* and field map
                                      (5 parameters; the mixed model without its magnitude echo): the
                                      regularised method's common-phase final fit, refined per pixel */

#define ORVEX_FIT_BACKGROUND 0    /* mask <= 0.1: not fitted, initial values kept */
#define ORVEX_FIT_CONVERGED 1     /* a convergence tolerance was met */
#define ORVEX_FIT_ITERATION_CAP 2 /* the residual evaluations ran out first: the last accepted step is kept */
#define ORVEX_FIT_REFUSED 3       /* not started (fewer residuals than parameters, or a non-finite residual
                                     at the start): the initial values are kept */

ORVEX_API void orvex_fit(int32_t model, imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *,
                         uint8_t *status, int32_t n_threads);

/* Whole-image table-driven reconstruction without initial maps. VARPRO_LUT_c only calls VARPRO_LUT. */
ORVEX_API void VARPRO_LUT(imDataParams_str *, algoParams_str *, lutOutParams_str *);
ORVEX_API void VARPRO_LUT_c(imDataParams_str *, algoParams_str *, lutOutParams_str *);
/* The reconstruction of VARPRO_LUT (results bit for bit) without its messages: silent, failures only
 * through orvex_last_error(). It runs on `n_threads` threads (the calling one included; values below 1 mean
 * 1, more than 256 is refused), sharing the candidate searches, upsampling, smoothing and final amplitudes
 * out over them; the results do not depend on the count. */
ORVEX_API void orvex_separate_lut(imDataParams_str *, algoParams_str *, lutOutParams_str *, int32_t n_threads);

/* Whole-image reconstruction that chooses the field map globally and knows about its aliasing period: per
 * voxel the minima of the variable-projection residual over one period are candidates, and one candidate per
 * voxel is chosen by minimising the residual excess plus a penalty periodic in the field difference of
 * neighbours, weighted by the darker neighbour's signal energy; every region that a band parts from the
 * largest one is labelled again on its own data, with a boundary penalty that stops growing beyond a jump of
 * an eighth of the period (so that a true jump of half a period costs no more than a swap); regions cut off
 * by dark bands then follow a smooth model of the field fitted to the rest where their own data barely
 * prefer their labelling, the map is shifted by whole aliasing periods to a median in (-P/2, P/2] (where the echo times have a common step),
 * and R2* (dark voxels' drawn towards their neighbourhood's) and the amplitudes are fitted at full
 * resolution. Reads from algoParams_str the fat spectrum, the R2* grid (r2_grid_min, r2_grid_max,
 * r2_grid_n) and mask_threshold; the water basis is 1 (water_amp is not read). Needs at least 2 distinct
 * echo times. With two echoes (nTE = 2) the residual is zero at every field value: each voxel's candidates
 * are then the two solutions of the dual-echo model (water and fat on one phase, R2* held at one value for
 * the whole image: r2_grid_max when r2_grid_n = 1, else the grid value whose labelled field map is
 * smoothest, written to r2starmap), and the field map is drawn harder towards its neighbourhood's before
 * the amplitudes are solved. The data are conjugated on read when precession_clockwise <= 0 (as in the
 * fitters); the caller's images are never written. A pixel is reconstructed when all its samples are finite
 * and its first-echo magnitude exceeds mask_threshold times the largest one; every other pixel gets 0 in
 * all seven planes. fm is continuous across aliasing periods inside each connected part of the mask. Prints
 * nothing, also on failure: a failure leaves the outputs unwritten and is reported only through
 * orvex_last_error(). */
ORVEX_API void orvex_separate_regularized(imDataParams_str *, algoParams_str *, regularizedParams_str *,
                                          lutOutParams_str *);
/* The same reconstruction for a whole volume: the field-map candidates of all slices are chosen together,
 * with links between neighbouring slices as well as within each slice, each link weighted by
 * (shortest voxel spacing / its own spacing)^2; a link between slices is further weighted by how well the
 * two voxels' own best field values agree, and weak when the slice spacing is unknown. images_r and
 * images_i hold per-echo stacks of nx*ny*nz voxels, and the seven output arrays nx*ny*nz values each;
 * everything else as orvex_separate_regularized, which equals this call with nz = 1. */
ORVEX_API void orvex_separate_regularized_volume(imDataParams_str *, algoParams_str *, regularizedParams_str *,
                                                 volumeParams_str *, lutOutParams_str *);
/* Writes the default settings into *settings. */
ORVEX_API void orvex_regularized_defaults(regularizedParams_str *settings);
/* orvex_separate_regularized (volume null) or orvex_separate_regularized_volume (volume given) with the final
 * fit's amplitudes as `fit` says (null: ORVEX_AMPLITUDES_FREE_PHASE, the fit of the two calls above). The
 * Cramer-Rao and residual entry points take ORVEX_MODEL_COMMON_PHASE for maps of the common-phase fit. */
ORVEX_API void orvex_separate_regularized_fit(imDataParams_str *, algoParams_str *, regularizedParams_str *,
                                              regularizedFitParams_str *fit, volumeParams_str *volume,
                                              lutOutParams_str *);

/* Residual margins of a reconstruction's water/fat assignment, the evidence behind a swap-risk map. Per
 * voxel inside the maps' mask (mask > 0.5), the variable-projection residual at the voxel's R2* over one
 * aliasing period (1 / the smallest echo spacing, 48 field values) centred on its field map; its local minima
 * are explanations of either species (fat share |F| / (|W| + |F|) on either side of 1/2), and the best one of
 * the species opposite to the chosen amplitudes (fat share moved by more than 0.4) and the best of the
 * chosen species are polished in field map and R2* (R2* within r2_grid_min..r2_grid_max of algoParams_str).
 * margins (nx*ny, caller-allocated) receives (R_opposite - R_chosen) / noise_sigma^2: twice the
 * log-likelihood ratio of the two assignments, negative where the voxel's own data prefer the opposite one;
 * +infinity where there is no such explanation, NaN outside the mask and where an input of the voxel is not
 * finite. noise_sigma is the noise standard deviation of the real and of the imaginary part (> 0). `maps`
 * holds the seven planes a whole-image reconstruction wrote for the same records (only read; amplitudes in
 * either precession sense). Needs at least 2 distinct echo times; the data are conjugated on read when
 * precession_clockwise <= 0; the water basis is 1. `n_threads` as orvex_separate_lut's; the results do not
 * depend on it. Silent: a failure leaves margins unwritten and is reported only through orvex_last_error(). */
ORVEX_API void orvex_swap_margins(imDataParams_str *, algoParams_str *, lutOutParams_str *maps, double noise_sigma,
                                  double *margins, int32_t n_threads);

/* Sums of swap margins over neighbourhoods on one piece of field map, the regional evidence of a swap-risk
 * map. margins, fieldmap and mask are planes of nx*ny doubles (x fastest). Per voxel p, sums[p] (nx*ny,
 * caller-allocated) receives the sum of margins[q] over the voxels q of its (2 radius + 1)^2 neighbourhood
 * that lie inside the plane and inside the mask (mask > 0.5) and whose field map is within jump_hz (Hz) of
 * p's own, |fieldmap[q] - fieldmap[p]| < jump_hz; the sum starts at +0 and adds the neighbours row by row
 * (offset along y outer, along x inner, each from -radius up), so it is reproducible to the bit. A voxel
 * with no such neighbour gets +0 (also outside the mask). radius >= 0, jump_hz not NaN. `n_threads` as
 * orvex_separate_lut's; the results do not depend on it. Silent: a failure leaves sums unwritten and is
 * reported only through orvex_last_error(). */
ORVEX_API void orvex_margin_sums(int32_t nx, int32_t ny, const double *margins, const double *fieldmap,
                                 const double *mask, int32_t radius, double jump_hz, double *sums,
                                 int32_t n_threads);

/* Residual energies at a reconstruction's estimate, the inputs of the trust maps' noise estimate and
 * species test. Per voxel inside the maps' mask (mask > 0.5), with the echoes s_k (conjugated on read when
 * precession_clockwise <= 0) and the model S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k) of the maps:
 * misfit receives sum_k |s_k - S_k|^2; fit_view the same residual as the fit `model` (ORVEX_MODEL_*, as
 * orvex_fit's, or ORVEX_MODEL_COMMON_PHASE) sees the echoes (complex, variable projection and common
 * phase: the misfit; mixed: the first echo by
 * (|s_0| - |S_0|)^2; magnitude: every echo so); other_species the residual of the best explanation of the
 * other species at the voxel's field map and R2*, its amplitudes free but their fat share |b| / (|a| + |b|)
 * held at the edge of the other species' set (moved by more than 0.4 from the maps' |F| / (|W| + |F|) to
 * the other side of 1/2), NaN where an input of the voxel is not finite or its amplitudes or echoes are all
 * zero. Every output NaN outside the mask; each holds nx*ny values (caller-allocated). The water basis is 1.
 * `n_threads` as orvex_separate_lut's; the results do not depend on it. Silent: a failure leaves the
 * outputs unwritten and is reported only through orvex_last_error(). */
ORVEX_API void orvex_model_residuals(int32_t model, imDataParams_str *, algoParams_str *, lutOutParams_str *maps,
                                     double *misfit, double *fit_view, double *other_species, int32_t n_threads);

/* Cramer-Rao standard deviations at a reconstruction's estimate, the uncertainty maps of a result. Per voxel
 * inside the maps' mask (mask > 0.5), with complex white Gaussian noise of sd noise_sigma (> 0) in each of
 * the real and imaginary parts, the Fisher information of the echoes as the fit `model` (ORVEX_MODEL_*, as
 * orvex_fit's) sees them: complex and variable projection Re/Im of every echo with complex W and F, R2* and
 * field map (6 parameters); mixed the first echo by its magnitude and the others by Re/Im, W and F real on
 * one common phase (5); common phase (ORVEX_MODEL_COMMON_PHASE) Re/Im of every echo with W and F real on one
 * common phase (5); magnitude |S_k| only, W and F real, R2* (3, no field map). pdff_sd receives the sd
 * of the magnitude-discrimination fat fraction in percent points (delta method), r2star_sd the sd of R2*
 * in 1/s, fieldmap_sd that of the field map in Hz (NaN for the magnitude model); every one NaN outside the
 * mask, where an input of the voxel is not finite and where the information matrix, scaled to unit
 * diagonal, has a determinant of 1e-14 or less. The three outputs hold nx*ny values each (caller-allocated).
 * `maps` is read for its seven planes (amplitudes in the signal model's frame: precession_clockwise and the
 * images are not read); the fat spectrum and field strength come from the records, the water basis is 1.
 * `n_threads` as orvex_separate_lut's; the results do not depend on it. Silent: a failure leaves the outputs
 * unwritten and is reported only through orvex_last_error(). */
ORVEX_API void orvex_cramer_rao_sd(int32_t model, imDataParams_str *, algoParams_str *, lutOutParams_str *maps,
                                   double noise_sigma, double *pdff_sd, double *r2star_sd, double *fieldmap_sd,
                                   int32_t n_threads);

/* Text of the last failure of an entry point in the calling thread; "" after a successful call.
 * The pointer stays valid until the next entry-point call in the same thread. */
ORVEX_API const char *orvex_last_error(void);

/* Why a stage of a whole-image solve stopped. */
#define ORVEX_STOP_NONE 0          /* the stage did not run (no voxel to solve, or another method) */
#define ORVEX_STOP_CONVERGED 1     /* its convergence test was met */
#define ORVEX_STOP_ITERATION_CAP 2 /* its sweep or iteration cap came first: the last iterate is kept */

/* How the calling thread's last successful whole-image call ended (orvex_separate_lut, VARPRO_LUT's silent
 * core, orvex_separate_regularized, orvex_separate_regularized_volume). 64 bytes. */
typedef struct orvex_solve_summary {
    int32_t labelling_stop;            /*  0: ORVEX_STOP_* of the candidate labelling (regularised method) */
    int32_t labelling_sweeps;          /*  4: forward-backward sweeps run */
    double labelling_energy_initial;   /*  8: labelling energy at the start (signal-energy units) */
    double labelling_energy_final;     /* 16: at the end */
    int32_t coupling_stop;             /* 24: ORVEX_STOP_* of the coupling solve (table-driven method) */
    int32_t coupling_iterations;       /* 28: conjugate-gradient iterations run */
    double coupling_relative_residual; /* 32: |b - A x| / |b| at the end */
    int64_t voxels_solved;             /* 40: voxels inside the reconstruction mask */
    int64_t voxels_refused;            /* 48: voxels left out because a sample is not finite */
    int32_t regions_flipped;           /* 56: regions labelled again on their own evidence or moved to the
                                          smooth field model (regularised) */
    int32_t reserved;                  /* 60: 0 */
} orvex_solve_summary;

/* Copies the summary of the calling thread's last whole-image call into *summary (all zero before any). */
ORVEX_API void orvex_last_solve_summary(orvex_solve_summary *summary);

/* Error codes of the calling thread's last entry-point call; orvex_last_error() holds its text. */
#define ORVEX_OK 0
#define ORVEX_ERROR_INVALID_ARGUMENT 1 /* a record, count or value was refused before any work */
#define ORVEX_ERROR_OUT_OF_MEMORY 2    /* working storage could not be allocated */
#define ORVEX_ERROR_INTERNAL 3         /* anything else (a bug: please report it) */
ORVEX_API int32_t orvex_last_error_code(void);

/* The least change of the fat share |F|/(|W|+|F|) that counts as a water-fat swap (0.4), the one value
 * that the library's margins and the package's swap-risk map both use. */
ORVEX_API extern const double orvex_swap_share_change;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The byte layout is the binary interface: any change here breaks every caller. */
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, te) == 0, "te");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, nTE) == 256, "nTE");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, field_strength) == 264, "field_strength");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, precession_clockwise) == 272, "precession_clockwise");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, images_r) == 280, "images_r");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, images_i) == 288, "images_i");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, nx) == 296, "nx");
ORVEX_STATIC_ASSERT(offsetof(imDataParams_str, ny) == 300, "ny");
ORVEX_STATIC_ASSERT(sizeof(imDataParams_str) == 304, "imDataParams_str size");

ORVEX_STATIC_ASSERT(offsetof(algoParams_str, water_amp) == 0, "water_amp");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, reserved_block) == 256, "reserved_block");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, fat_amp) == 512, "fat_amp");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, fat_freq_ppm) == 768, "fat_freq_ppm");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, reserved_count) == 1024, "reserved_count");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, n_fat_peaks) == 1028, "n_fat_peaks");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, fm_grid_min) == 1032, "fm_grid_min");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, fm_grid_max) == 1040, "fm_grid_max");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, fm_grid_n) == 1048, "fm_grid_n");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, r2_grid_min) == 1056, "r2_grid_min");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, r2_grid_max) == 1064, "r2_grid_max");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, r2_grid_n) == 1072, "r2_grid_n");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, mu) == 1080, "mu");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, mask_threshold) == 1088, "mask_threshold");
ORVEX_STATIC_ASSERT(offsetof(algoParams_str, downsample_factor) == 1096, "downsample_factor");
ORVEX_STATIC_ASSERT(sizeof(algoParams_str) == 1104, "algoParams_str size");

ORVEX_STATIC_ASSERT(offsetof(initParams_str, water_r_init) == 0, "water_r_init");
ORVEX_STATIC_ASSERT(offsetof(initParams_str, fat_r_init) == 8, "fat_r_init");
ORVEX_STATIC_ASSERT(offsetof(initParams_str, water_i_init) == 16, "water_i_init");
ORVEX_STATIC_ASSERT(offsetof(initParams_str, fat_i_init) == 24, "fat_i_init");
ORVEX_STATIC_ASSERT(offsetof(initParams_str, r2s_init) == 32, "r2s_init");
ORVEX_STATIC_ASSERT(offsetof(initParams_str, fm_init) == 40, "fm_init");
ORVEX_STATIC_ASSERT(offsetof(initParams_str, mask) == 48, "mask");
ORVEX_STATIC_ASSERT(sizeof(initParams_str) == 56, "initParams_str size");

ORVEX_STATIC_ASSERT(offsetof(outParams_str, r2starmap) == 0, "r2starmap");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, fm) == 8, "fm");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, wat_r) == 16, "wat_r");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, fat_r) == 24, "fat_r");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, wat_i) == 32, "wat_i");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, fat_i) == 40, "fat_i");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, fit_r) == 48, "fit_r");
ORVEX_STATIC_ASSERT(offsetof(outParams_str, fit_i) == 56, "fit_i");
ORVEX_STATIC_ASSERT(sizeof(outParams_str) == 64, "outParams_str size");

ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, r2starmap) == 0, "lut r2starmap");
ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, fm) == 8, "lut fm");
ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, mask) == 16, "lut mask");
ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, wat_r) == 24, "lut wat_r");
ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, fat_r) == 32, "lut fat_r");
ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, wat_i) == 40, "lut wat_i");
ORVEX_STATIC_ASSERT(offsetof(lutOutParams_str, fat_i) == 48, "lut fat_i");
ORVEX_STATIC_ASSERT(sizeof(lutOutParams_str) == 56, "lutOutParams_str size");

ORVEX_STATIC_ASSERT(offsetof(regularizedParams_str, smoothness_weight) == 0, "smoothness_weight");
ORVEX_STATIC_ASSERT(offsetof(regularizedParams_str, fm_samples) == 8, "fm_samples");
ORVEX_STATIC_ASSERT(offsetof(regularizedParams_str, max_candidates) == 12, "max_candidates");
ORVEX_STATIC_ASSERT(offsetof(regularizedParams_str, max_sweeps) == 16, "max_sweeps");
ORVEX_STATIC_ASSERT(offsetof(regularizedParams_str, threads) == 20, "threads");
ORVEX_STATIC_ASSERT(sizeof(regularizedParams_str) == 24, "regularizedParams_str size");
ORVEX_STATIC_ASSERT(offsetof(regularizedFitParams_str, amplitudes) == 0, "amplitudes");
ORVEX_STATIC_ASSERT(offsetof(regularizedFitParams_str, reserved) == 4, "fit reserved");
ORVEX_STATIC_ASSERT(sizeof(regularizedFitParams_str) == 8, "regularizedFitParams_str size");
ORVEX_STATIC_ASSERT(offsetof(volumeParams_str, nz) == 0, "nz");
ORVEX_STATIC_ASSERT(offsetof(volumeParams_str, slice_spacing_unknown) == 4, "slice_spacing_unknown");
ORVEX_STATIC_ASSERT(offsetof(volumeParams_str, voxel_size_mm) == 8, "voxel_size_mm");
ORVEX_STATIC_ASSERT(sizeof(volumeParams_str) == 32, "volumeParams_str size");

ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, labelling_stop) == 0, "labelling_stop");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, labelling_sweeps) == 4, "labelling_sweeps");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, labelling_energy_initial) == 8, "labelling_energy_initial");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, labelling_energy_final) == 16, "labelling_energy_final");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, coupling_stop) == 24, "coupling_stop");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, coupling_iterations) == 28, "coupling_iterations");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, coupling_relative_residual) == 32, "coupling_relative_residual");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, voxels_solved) == 40, "voxels_solved");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, voxels_refused) == 48, "voxels_refused");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, regions_flipped) == 56, "regions_flipped");
ORVEX_STATIC_ASSERT(offsetof(orvex_solve_summary, reserved) == 60, "summary reserved");
ORVEX_STATIC_ASSERT(sizeof(orvex_solve_summary) == 64, "orvex_solve_summary size");

#endif /* ORVEX_H */
