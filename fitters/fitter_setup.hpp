// fitter_setup.hpp - what the four fitter classes share around the core loop (model/pixel_fitter.hpp):
// their set-up from the records, the functor's type conventions, and the silent fit behind orvex_fit.
//
// A fitter class is set up once per call: it remembers the records, copies the acquisition, computes the
// per-echo bases with its own value of 2 pi (model/echo_model.hpp) and allocates its result planes and
// stacks. Its per-pixel model (the "Pixels" class next to it) reads the records through the fitter.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../boundary/c_boundary.hpp"
#include "../model/echo_cache.hpp"
#include "../model/echo_model.hpp"
#include "../model/fit_results.hpp"
#include "../model/pixel_fitter.hpp"
#include "../model/thread_pool.hpp"
#include "orvex.h"

namespace orvex {

// Type conventions every functor reports to Eigen's minimiser: dynamic vectors and matrices of doubles.
struct DynamicFunctorTypes {
    using Scalar = double;
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
};

// What the functors of the complex, magnitude and mixed models share: the view of the pixel's echoes that
// they read, their number of parameters, and the per-echo factors of the latest evaluation (Echo: the
// rotation of model/signal_model.hpp, or the decay alone), which `factors_at` returns from the cache of
// model/echo_cache.hpp or computes with the model's evaluate(k).
template <int Parameters, class Echo>
class EchoFunctor : public DynamicFunctorTypes {
public:
    const PixelEchoes &fit;

    explicit EchoFunctor(const PixelEchoes &data) : fit(data) {}
    int inputs() const { return Parameters; }

protected:
    template <class Evaluate>
    const Echo *factors_at(const Eigen::VectorXd &x, Evaluate evaluate) const {
        return cache_.at(x, fit.n_echoes, evaluate);
    }

private:
    mutable EchoCache<Echo, Parameters> cache_;  // df reuses the residual's exp and sincos
};

// What every fitter's model for the core loop (model/pixel_fitter.hpp) reads the same way: the fitter's
// echo model, its mask, the pixel's complex echoes, and the background rule of the complex, magnitude and
// mixed fitters (initial amplitudes and R2*, field map 0), and the functor over a pixel's echoes. A model
// adds its settings, start and result writing, and replaces what it does differently.
template <class Fitter, class FunctorType, int Parameters>
class FitterPixels {
public:
    using Functor = FunctorType;
    static constexpr int kParameters = Parameters;

    explicit FitterPixels(const Fitter &fitter) : fitter_(fitter) {}
    const EchoModel &echo_model() const { return fitter_.model; }
    Functor make_functor(const PixelEchoes &echoes) const { return Functor(echoes); }
    bool background(int64_t p) const { return is_background(init().mask[p]); }
    void write_background(int64_t p, FitResults &r) const {
        write_initial_values_as_background(r, init(), p, plane(), fitter_.model.nTE);
    }
    void load(int64_t p, double *data_r, double *data_i) const {
        load_complex_echoes(*fitter_.imDataParams, p, plane(), fitter_.model.nTE, data_r, data_i);
    }

protected:
    const initParams_str &init() const { return *fitter_.initParams; }
    int64_t plane() const { return fitter_.model.plane_size(); }
    const Fitter &fitter_;
};

// Writes the six parameters (Wr, Wi, Fr, Fi, R2*, fm) of the complex and magnitude models for pixel p.
inline void write_six_parameters(FitResults &r, int64_t p, const Eigen::VectorXd &x) {
    r.outWr[p] = x[0];
    r.outWi[p] = x[1];
    r.outFr[p] = x[2];
    r.outFi[p] = x[3];
    r.outR2[p] = x[4];
    r.outFieldmap[p] = x[5];
}

// Starts the complex and magnitude models of pixel p from the six initial maps.
inline void start_from_six_maps(const initParams_str &init, int64_t p, Eigen::VectorXd &x) {
    x << init.water_r_init[p], init.water_i_init[p], init.fat_r_init[p], init.fat_i_init[p], init.r2s_init[p],
        init.fm_init[p];
}

// The view of a fitter's complex data buffers (data_r, data_i) over its bases: the pixel data of the
// complex, mixed and variable-projection fitters.
template <class Fitter>
PixelEchoes complex_pixel_echoes(const Fitter &fitter) {
    return pixel_echoes(fitter.model, fitter.data_r.data(), fitter.data_i.data());
}

// The set-up shared by every fitter's initialize_te; `buffers` are the fitter's per-echo data buffers.
template <class Fitter>
void set_up_fitter(Fitter &fitter, imDataParams_str *imData, algoParams_str *algo, initParams_str *init,
                   double two_pi, std::initializer_list<std::vector<double> *> buffers) {
    fitter.imDataParams = imData;
    fitter.algoParams = algo;
    fitter.initParams = init;
    initialize_echo_model(*imData, *algo, two_pi, fitter.model);
    for (std::vector<double> *buffer : buffers) buffer->assign(allocation_size(fitter.model.nTE), 0.0);
    fitter.results.allocate(fitter.model);
}

// Pixels per range handed to a thread: each range builds its own functor and minimiser (a few small
// allocations), which 256 fits of tens of microseconds each make negligible.
inline constexpr int64_t kPixelsPerRange = 256;

// Set-up, fit and copy-out of one fitter class without a message: the body of orvex_fit for one model.
// The pixels are split into ranges over `n_threads` threads; every pixel's fit restarts the minimiser and
// writes only its own outputs, so the results are bit-identical for any thread count. Statuses are kept
// privately and copied out with the results, so a failed call writes nothing.
template <class Fitter, class Pixels>
void fit_silently(imDataParams_str *imData, algoParams_str *algo, initParams_str *init, outParams_str *out,
                  uint8_t *status, int32_t n_threads) {
    if (!imData || !algo || !init || !out) throw InvalidRecord("null record");
    Fitter fitter;
    fitter.initialize_te(imData, algo, init);
    // An empty plane or stack needs no array; every other output must have one.
    const bool planes = fitter.model.plane_size() > 0, stacks = fitter.model.stack_size() > 0;
    if ((planes && (!out->r2starmap || !out->fm || !out->wat_r || !out->fat_r || !out->wat_i || !out->fat_i)) ||
        (stacks && (!out->fit_r || !out->fit_i)))
        throw InvalidRecord("null output array");
    std::vector<uint8_t> statuses(allocation_size(fitter.model.plane_size()));
    const Pixels pixels(fitter);
    ThreadPool pool(pool_size(n_threads));
    pool.parallel_for(fitter.model.plane_size(), kPixelsPerRange, [&](int64_t begin, int64_t end, int) {
        fit_pixel_range(pixels, begin, end, fitter.results, statuses.data());
    });
    fitter.results.copy_to(*out);
    if (status) std::copy(statuses.begin(), statuses.end(), status);
}

// The entry point of a fitter that prints nothing: set-up, fit, copy-out, failures caught at the boundary.
template <class Fitter>
void run_fitter_entry_point(const char *name, imDataParams_str *imData, algoParams_str *algo,
                            initParams_str *init, outParams_str *out) {
    run_guarded(name, [&] {
        Fitter fitter;
        fitter.initialize_te(imData, algo, init);
        fitter.fit_all();
        fitter.results.copy_to(*out);
    });
}

}  // namespace orvex
