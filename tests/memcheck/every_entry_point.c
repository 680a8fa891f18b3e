/*
 * every_entry_point.c - every C entry point of liborvex, end to end, on a small synthetic slice, from C.
 *
 * Written against the public header only, so it also proves that the header and the library serve a plain
 * C caller. `make test-memcheck` runs it under valgrind memcheck (no invalid access, no use of
 * uninitialised values, no leak), the ordinary and the sanitizer builds run it as a test. Besides the
 * successful calls it makes calls that fail at different depths (a record refused at once; the table-driven
 * method refusing a null output plane after all its work), so that the release of working storage on the
 * failure paths is checked too.
 *
 * The slice: 5 x 4 pixels, 6 echoes at 3 T, water and fat of known amounts with R2* 30/s and a field map
 * varying from -40 to 50 Hz, signals S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k) with the six-peak
 * fat spectrum c_k. Prints "FAILED: ..." and exits with 1 when a call fails or returns a non-finite value.
 */
#include <complex.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvex.h"

enum { NX = 5, NY = 4, NTE = 6, PLANE = NX * NY, STACK = PLANE * NTE };

static const double kPpm[6] = {-3.80, -3.40, -2.60, -1.94, -0.39, 0.60};
static const double kAmp[6] = {0.087, 0.693, 0.128, 0.004, 0.039, 0.048};

static int failures = 0;

static void fail(const char *what, const char *detail) {
    printf("FAILED: %s %s\n", what, detail);
    fprintf(stderr, "FAILED: %s %s\n", what, detail);
    ++failures;
}

/* A successful call leaves no failure text and writes finite values. */
static void expect_success(const char *what, const double *const *arrays, int n_arrays, const size_t *sizes) {
    if (orvex_last_error()[0] != '\0') fail(what, orvex_last_error());
    if (orvex_last_error_code() != ORVEX_OK) fail(what, "left an error code");
    for (int a = 0; a < n_arrays; ++a)
        for (size_t i = 0; i < sizes[a]; ++i)
            if (!isfinite(arrays[a][i])) {
                fail(what, "returned a non-finite value");
                return;
            }
}

static void expect_failure(const char *what) {
    if (orvex_last_error()[0] == '\0') fail(what, "was not refused");
    if (orvex_last_error_code() == ORVEX_OK) fail(what, "was refused without an error code");
}

/* The solve summary of the whole-image call just made: which stage ran (`labelling` or the coupling) and
 * that it counted the voxels it solved. */
static void expect_summary(const char *what, int labelling) {
    orvex_solve_summary summary;
    memset(&summary, 0xff, sizeof summary);
    orvex_last_solve_summary(&summary);
    const int32_t ran = labelling ? summary.labelling_stop : summary.coupling_stop;
    const int32_t other = labelling ? summary.coupling_stop : summary.labelling_stop;
    if (ran == ORVEX_STOP_NONE || other != ORVEX_STOP_NONE || summary.voxels_solved <= 0 ||
        summary.voxels_refused != 0 || summary.reserved != 0)
        fail(what, "left an unexpected solve summary");
}

static void make_records(imDataParams_str *im, algoParams_str *algo, double *re, double *imag) {
    memset(im, 0, sizeof *im);
    memset(algo, 0, sizeof *algo);
    im->nTE = NTE;
    im->nx = NX;
    im->ny = NY;
    im->field_strength = 3.0;
    im->precession_clockwise = 1.0;
    for (int k = 0; k < NTE; ++k) im->te[k] = 1.2e-3 + 1.0e-3 * k;
    algo->water_amp[0] = 1.0;
    algo->n_fat_peaks = 6;
    for (int p = 0; p < 6; ++p) {
        algo->fat_freq_ppm[p] = kPpm[p];
        algo->fat_amp[p] = kAmp[p];
    }
    algo->fm_grid_min = -400.0;
    algo->fm_grid_max = 400.0;
    algo->fm_grid_n = 41;
    algo->r2_grid_min = 0.0;
    algo->r2_grid_max = 200.0;
    algo->r2_grid_n = 11;
    algo->mu = 1.0;
    algo->mask_threshold = 0.1;
    algo->downsample_factor = 1;
    for (int p = 0; p < PLANE; ++p) {
        const double water = 80.0 + 5.0 * (p % NX), fat = 20.0 + 3.0 * (p / NX);
        const double fieldmap_hz = -40.0 + 90.0 * p / (PLANE - 1);
        for (int k = 0; k < NTE; ++k) {
            const double t = im->te[k];
            double complex c = 0.0;
            for (int q = 0; q < 6; ++q) c += kAmp[q] * cexp(I * 2.0 * M_PI * 42.58 * 3.0 * kPpm[q] * t);
            const double complex s = (water + fat * c) * exp(-30.0 * t) * cexp(I * 2.0 * M_PI * fieldmap_hz * t);
            re[p + k * PLANE] = creal(s);
            imag[p + k * PLANE] = cimag(s);
        }
    }
    im->images_r = re;
    im->images_i = imag;
}

typedef void (*Fitter)(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);

static void run_fitters(imDataParams_str *im, algoParams_str *algo) {
    static double init_planes[7][PLANE], out_planes[6][PLANE], fit_r[STACK], fit_i[STACK];
    const struct { const char *name; Fitter fitter; } fitters[] = {
        {"fwFit_ComplexLS_1r2star_c", fwFit_ComplexLS_1r2star_c},
        {"fwFit_MagnLS_1r2star_c", fwFit_MagnLS_1r2star_c},
        {"fwFit_MixedLS_1r2star_c", fwFit_MixedLS_1r2star_c},
        {"fwFit_VarproLS_1r2star_c", fwFit_VarproLS_1r2star_c},
    };
    for (int p = 0; p < PLANE; ++p) {
        init_planes[0][p] = 70.0;  /* water, real */
        init_planes[1][p] = 25.0;  /* fat, real */
        init_planes[2][p] = 0.0;
        init_planes[3][p] = 0.0;
        init_planes[4][p] = 20.0;  /* R2*, 1/s */
        init_planes[5][p] = 0.0;   /* field map, Hz */
        init_planes[6][p] = p == 3 ? 0.0 : 1.0; /* one background pixel */
    }
    initParams_str init = {init_planes[0], init_planes[1], init_planes[2], init_planes[3],
                           init_planes[4], init_planes[5], init_planes[6]};
    outParams_str out = {out_planes[0], out_planes[1], out_planes[2], out_planes[3],
                         out_planes[4], out_planes[5], fit_r, fit_i};
    const double *arrays[8] = {out_planes[0], out_planes[1], out_planes[2], out_planes[3],
                               out_planes[4], out_planes[5], fit_r, fit_i};
    const size_t sizes[8] = {PLANE, PLANE, PLANE, PLANE, PLANE, PLANE, STACK, STACK};
    for (size_t f = 0; f < sizeof fitters / sizeof fitters[0]; ++f) {
        fitters[f].fitter(im, algo, &init, &out);
        expect_success(fitters[f].name, arrays, 8, sizes);
        /* Refused at once: more echoes than the record holds. */
        im->nTE = ORVEX_MAX_ECHOES + 1;
        fitters[f].fitter(im, algo, &init, &out);
        expect_failure(fitters[f].name);
        im->nTE = NTE;
    }
    /* 46341 x 46341 pixels exceed the records' 32-bit counts: refused before anything is allocated. */
    im->nx = 46341;
    im->ny = 46341;
    im->nTE = 1;
    fwFit_ComplexLS_1r2star_c(im, algo, &init, &out);
    expect_failure("fwFit_ComplexLS_1r2star_c on 46341 x 46341 pixels");
    im->nx = NX;
    im->ny = NY;
    im->nTE = NTE;
}

static void run_whole_image_methods(imDataParams_str *im, algoParams_str *algo) {
    static double planes[7][PLANE];
    lutOutParams_str out = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6]};
    const double *arrays[7] = {planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6]};
    const size_t sizes[7] = {PLANE, PLANE, PLANE, PLANE, PLANE, PLANE, PLANE};

    VARPRO_LUT(im, algo, &out);
    expect_success("VARPRO_LUT", arrays, 7, sizes);
    expect_summary("VARPRO_LUT", 0);
    VARPRO_LUT_c(im, algo, &out);
    expect_success("VARPRO_LUT_c", arrays, 7, sizes);
    orvex_separate_lut(im, algo, &out, 2);
    expect_success("orvex_separate_lut", arrays, 7, sizes);
    expect_summary("orvex_separate_lut", 0);
    /* Refused after the whole search: the null plane is found only before the results are written. */
    out.fat_i = NULL;
    VARPRO_LUT(im, algo, &out);
    expect_failure("VARPRO_LUT with a null output plane");
    out.fat_i = planes[6];

    regularizedParams_str settings;
    orvex_regularized_defaults(&settings);
    expect_success("orvex_regularized_defaults", NULL, 0, NULL);
    orvex_separate_regularized(im, algo, &settings, &out);
    expect_success("orvex_separate_regularized", arrays, 7, sizes);
    expect_summary("orvex_separate_regularized", 1);
    orvex_separate_regularized(im, algo, NULL, &out);
    expect_success("orvex_separate_regularized with default settings", arrays, 7, sizes);
    settings.max_candidates = 0;
    orvex_separate_regularized(im, algo, &settings, &out);
    expect_failure("orvex_separate_regularized with max_candidates 0");

    /* The slice as a volume of one slice, then refused: a slice spacing of 0. */
    volumeParams_str volume = {1, 0, {1.0, 1.0, 3.0}};
    orvex_separate_regularized_volume(im, algo, NULL, &volume, &out);
    expect_success("orvex_separate_regularized_volume", arrays, 7, sizes);
    volume.voxel_size_mm[2] = 0.0;
    orvex_separate_regularized_volume(im, algo, NULL, &volume, &out);
    expect_failure("orvex_separate_regularized_volume with a slice spacing of 0");

    /* The final fit chosen by its record, on the slice and on the volume of one slice; then refused: an
     * unknown amplitude model. */
    regularizedFitParams_str fit = {ORVEX_AMPLITUDES_COMMON_PHASE, 0};
    volume.voxel_size_mm[2] = 3.0;
    orvex_separate_regularized_fit(im, algo, NULL, &fit, NULL, &out);
    expect_success("orvex_separate_regularized_fit", arrays, 7, sizes);
    orvex_separate_regularized_fit(im, algo, &settings, &fit, &volume, &out);
    expect_failure("orvex_separate_regularized_fit with max_candidates 0");
    settings.max_candidates = 3;
    orvex_separate_regularized_fit(im, algo, &settings, &fit, &volume, &out);
    expect_success("orvex_separate_regularized_fit of a volume", arrays, 7, sizes);
    fit.amplitudes = 2;
    orvex_separate_regularized_fit(im, algo, NULL, &fit, NULL, &out);
    expect_failure("orvex_separate_regularized_fit with an unknown amplitude model");

    /* The swap-risk margins of the reconstruction just made, on two threads (NaN outside the mask and
     * +infinity are values there, so only the failure text is checked); then refused: no noise sd. */
    static double margins[PLANE];
    orvex_swap_margins(im, algo, &out, 1.0, margins, 2);
    expect_success("orvex_swap_margins", NULL, 0, NULL);
    orvex_swap_margins(im, algo, &out, 0.0, margins, 1);
    expect_failure("orvex_swap_margins with a noise sd of 0");

    /* The uncertainty maps of the same reconstruction for every model, on two threads (NaN is a value
     * there: outside the mask and the magnitude model's field map); then refused: an unknown model. */
    static double sd[3][PLANE];
    for (int32_t model = ORVEX_MODEL_COMPLEX; model <= ORVEX_MODEL_COMMON_PHASE; ++model) {
        orvex_cramer_rao_sd(model, im, algo, &out, 1.0, sd[0], sd[1], sd[2], 2);
        expect_success("orvex_cramer_rao_sd", NULL, 0, NULL);
    }
    orvex_cramer_rao_sd(7, im, algo, &out, 1.0, sd[0], sd[1], sd[2], 1);
    expect_failure("orvex_cramer_rao_sd with an unknown model");

    /* The residual energies of the same reconstruction for every model, on two threads (NaN outside the
     * mask is a value there); then refused: an unknown model. */
    for (int32_t model = ORVEX_MODEL_COMPLEX; model <= ORVEX_MODEL_COMMON_PHASE; ++model) {
        orvex_model_residuals(model, im, algo, &out, sd[0], sd[1], sd[2], 2);
        expect_success("orvex_model_residuals", NULL, 0, NULL);
    }
    orvex_model_residuals(-1, im, algo, &out, sd[0], sd[1], sd[2], 1);
    expect_failure("orvex_model_residuals with an unknown model");

    /* The neighbourhood sums of the margins (the non-finite ones as 0) over the reconstruction's field map
     * and mask, on two threads; then refused: a NaN jump. */
    for (int p = 0; p < PLANE; ++p)
        if (!isfinite(margins[p])) margins[p] = 0.0;
    orvex_margin_sums(im->nx, im->ny, margins, out.fm, out.mask, 3, 50.0, sd[0], 2);
    expect_success("orvex_margin_sums", NULL, 0, NULL);
    orvex_margin_sums(im->nx, im->ny, margins, out.fm, out.mask, 3, NAN, sd[0], 1);
    expect_failure("orvex_margin_sums with a NaN jump");
}

int main(void) {
    static double re[STACK], imag[STACK];
    imDataParams_str im;
    algoParams_str algo;
    make_records(&im, &algo, re, imag);
    run_fitters(&im, &algo);
    run_whole_image_methods(&im, &algo);
    if (orvex_swap_share_change != 0.4) fail("orvex_swap_share_change", "is not 0.4");
    if (failures == 0) printf("every entry point: all calls behaved\n");
    return failures == 0 ? 0 : 1;
}
