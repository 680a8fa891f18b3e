// pixel_loop.hpp - the one pixel loop that serves every per-pixel fitter model.
//
// A slice is visited with x in the outer loop and y in the inner loop (pixel p = x + nx*y). A pixel whose
// mask value is not above 0.1 is background: the model writes its fixed values and the minimiser is not
// run. Every other pixel has its echoes loaded, its start built from the initial maps, Eigen's
// Levenberg-Marquardt minimiser (MINPACK lmder) run on it, and its parameters and fitted signal written by
// the model. The minimiser restarts from its initialisation for every pixel, so no result depends on the
// order of the pixels or on how they are split between workers.
//
// A model (one per form of the fit, in fit/) supplies:
//     using Functor;                                  the residual/Jacobian functor (contract in pixel_model.hpp)
//     static constexpr MinimiserSettings kSettings;   its stopping rules
//     static constexpr int kParameters;               length of the parameter vector
//     const EchoModel &echo_model() const;
//     bool background(p) const;  void write_background(p, FitResults &) const;
//     void load(p, double *data_r, double *data_i) const;   the pixel's data as the functor reads them
//     void start(p, Eigen::VectorXd &x) const;
//     Functor make_functor(const PixelEchoes &) const;
//     void write_fit(p, x, Functor &, Eigen::VectorXd &scratch /* 2 nTE */, FitResults &) const;
//
// The core prints nothing and writes no file: it reports how every pixel's run ended (PixelStatus) and
// hands each fitted pixel to an observer, which is where an entry point with messages hooks in. Working
// storage is sized once per worker; the loop itself allocates nothing.
#pragma once

#include <unsupported/Eigen/NonLinearOptimization>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "core/signal_model.hpp"
#include "core/thread_pool.hpp"
#include "orvex.h"

namespace orvex {

// The knobs of the minimiser that the fitters set. External scaling is always off: the minimiser scales each
// parameter by the column norm of the first Jacobian of a pixel.
struct MinimiserSettings {
    double factor;  // initial step bound, relative to the scaled norm of the start
    int maxfev;     // residual evaluations per pixel, the one at the start included
    double ftol;    // stop when the relative reduction of the sum of squares falls below ftol
    double xtol;    // stop when the relative change of the scaled parameters falls below xtol
    double gtol;    // stop when the residual is this close to orthogonal to every Jacobian column
};

template <class Minimiser>
void configure_minimiser(Minimiser &lm, const MinimiserSettings &s) {
    lm.parameters.factor = s.factor;
    lm.parameters.maxfev = s.maxfev;
    lm.parameters.ftol = s.ftol;
    lm.parameters.xtol = s.xtol;
    lm.parameters.gtol = s.gtol;
    lm.parameters.epsfcn = 0.0;  // every functor has an analytic Jacobian; no finite differences
    lm.useExternalScaling = false;
}

// Background pixels are not fitted. NaN is not <= 0.1, so a NaN mask value counts as foreground.
inline bool is_background(double mask_value) { return mask_value <= 0.1; }

// How one pixel's fit ended; the values are the ORVEX_FIT_* codes of orvex.h.
enum class PixelStatus : uint8_t {
    background = ORVEX_FIT_BACKGROUND,        // mask <= 0.1: not fitted
    converged = ORVEX_FIT_CONVERGED,          // a tolerance was met (or no step could improve the fit)
    iteration_cap = ORVEX_FIT_ITERATION_CAP,  // the residual evaluations ran out before convergence
    refused = ORVEX_FIT_REFUSED,              // fewer residuals than parameters, or a non-finite start
};

// What the minimiser reported about one pixel's run.
struct MinimiserRun {
    int lm_status;  // Eigen::LevenbergMarquardtSpace::Status
    PixelStatus status;
    long iterations, function_evaluations, jacobian_evaluations;
    double residual_norm;
};

template <class Minimiser>
MinimiserRun summarise_run(const Minimiser &lm, int lm_status) {
    namespace lms = Eigen::LevenbergMarquardtSpace;
    // A refused start evaluates nothing, and the minimiser then keeps the iteration count and residual norm
    // of its previous run: a refusal is reported as no iteration and norm 0.
    const bool refused = lm_status == lms::ImproperInputParameters;
    PixelStatus status = PixelStatus::converged;
    // A non-finite residual at the start passes the gradient test at once and leaves x unchanged.
    if (refused || !std::isfinite(lm.fnorm)) status = PixelStatus::refused;
    else if (lm_status == lms::TooManyFunctionEvaluation) status = PixelStatus::iteration_cap;
    return {lm_status, status, refused ? 0L : static_cast<long>(lm.iter), static_cast<long>(lm.nfev),
            static_cast<long>(lm.njev), refused ? 0.0 : lm.fnorm};
}

// What an observer sees of one fitted pixel.
struct FittedPixel {
    int64_t p;
    const PixelEchoes &echoes;
    const Eigen::VectorXd &start;
    const Eigen::VectorXd &x;
    const MinimiserRun &run;
};

struct NoObserver {
    void operator()(const FittedPixel &) const {}
};

// The view of a pixel's data buffers over the bases of `model`.
inline PixelEchoes pixel_echoes(const EchoModel &model, const double *data_r, const double *data_i) {
    return {model.nTE,
            data_r,
            data_i,
            model.te.data(),
            model.water_basis_r.data(),
            model.water_basis_i.data(),
            model.fat_basis_r.data(),
            model.fat_basis_i.data()};
}

// Writes the fitted signal of pixel p: echo k's real and imaginary parts at re[k] and im[k] (im null: a
// real fitted signal, as the magnitude model's).
inline void write_fitted_signal(FitResults &r, int64_t p, int64_t plane, int32_t nTE, const double *re,
                                const double *im) {
    for (int32_t k = 0; k < nTE; ++k) {
        r.fitSr[p + k * plane] = re[k];
        r.fitSi[p + k * plane] = im ? im[k] : 0.0;
    }
}

// Copies one pixel's complex echoes (echo k of pixel p at p + k*plane), conjugated when the acquisition's
// precession sense asks for it (the model precesses as exp(+i 2 pi fm t)).
inline void load_complex_echoes(const imDataParams_str &im, int64_t p, int64_t plane, int32_t nTE,
                                double *data_r, double *data_i) {
    const bool conjugate = conjugates_data(im.precession_clockwise);
    for (int32_t k = 0; k < nTE; ++k) {
        data_r[k] = im.images_r[p + k * plane];
        data_i[k] = conjugate ? -im.images_i[p + k * plane] : im.images_i[p + k * plane];
    }
}

// A background pixel has no fitted signal.
inline void clear_fitted_echoes(FitResults &r, int64_t p, int64_t plane, int32_t nTE) {
    for (int32_t k = 0; k < nTE; ++k) r.fitSr[p + k * plane] = r.fitSi[p + k * plane] = 0.0;
}

// The complex, magnitude and mixed fitters keep a background pixel's initial amplitudes and R2*, with a
// field map of 0 Hz (not the initial one: there is no signal to support it) and no fitted signal.
inline void write_initial_values_as_background(FitResults &r, const initParams_str &init, int64_t p,
                                               int64_t plane, int32_t nTE) {
    r.outWr[p] = init.water_r_init[p];
    r.outWi[p] = init.water_i_init[p];
    r.outFr[p] = init.fat_r_init[p];
    r.outFi[p] = init.fat_i_init[p];
    r.outR2[p] = init.r2s_init[p];
    r.outFieldmap[p] = 0.0;
    clear_fitted_echoes(r, p, plane, nTE);
}

// Fits the pixels at loop positions [begin, end) (position i is x = i / ny, y = i % ny) with one functor
// and one minimiser, writing results and, where `status` is not null, status[p] for every pixel visited.
template <class Model, class Observer = NoObserver>
void fit_pixel_range(const Model &model, int64_t begin, int64_t end, FitResults &results, uint8_t *status,
                     Observer &&observe = {}) {
    const EchoModel &m = model.echo_model();
    const std::size_t n_echoes = allocation_size(m.nTE);
    std::vector<double> data_r(n_echoes), data_i(n_echoes);
    const PixelEchoes echoes = pixel_echoes(m, data_r.data(), data_i.data());
    typename Model::Functor functor = model.make_functor(echoes);
    Eigen::LevenbergMarquardt<typename Model::Functor, double> lm(functor);
    configure_minimiser(lm, Model::kSettings);
    Eigen::VectorXd x(Model::kParameters), start(Model::kParameters), scratch(2 * n_echoes);

    for (int64_t i = begin; i < end; ++i) {
        const int64_t p = i / m.ny + int64_t{m.nx} * (i % m.ny);
        if (model.background(p)) {
            model.write_background(p, results);
            if (status) status[p] = static_cast<uint8_t>(PixelStatus::background);
            continue;
        }
        model.load(p, data_r.data(), data_i.data());
        model.start(p, x);
        start = x;
        const MinimiserRun run = summarise_run(lm, lm.minimize(x));
        model.write_fit(p, x, functor, scratch, results);
        if (status) status[p] = static_cast<uint8_t>(run.status);
        observe(FittedPixel{p, echoes, start, x, run});
    }
}

// Fits every pixel of the slice.
template <class Model, class Observer = NoObserver>
void fit_pixels(const Model &model, FitResults &results, uint8_t *status, Observer &&observe = {}) {
    fit_pixel_range(model, 0, model.echo_model().plane_size(), results, status, observe);
}

// Pixels per range handed to a thread: each range builds its own functor and minimiser (a few small
// allocations), which 256 fits of tens of microseconds each make negligible.
inline constexpr int64_t kPixelsPerRange = 256;

// Fits every pixel of the slice with `model`, the pixels split into ranges over `n_threads` threads; every
// pixel's fit restarts the minimiser and writes only its own outputs, so the results are bit-identical for
// any thread count.
template <class Model>
void fit_pixels_on_threads(const Model &model, FitResults &results, uint8_t *status, int32_t n_threads) {
    ThreadPool pool(pool_size(n_threads));
    pool.parallel_for(model.echo_model().plane_size(), kPixelsPerRange, [&](int64_t begin, int64_t end, int) {
        fit_pixel_range(model, begin, end, results, status);
    });
}

}  // namespace orvex
