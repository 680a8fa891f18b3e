// pixel_model.hpp - what the per-pixel models share: the plain view of the records they read, the
// functor conventions of Eigen's minimiser, and the common parts of a model for the pixel loop.
//
// A model (ComplexPixels, MagnitudePixels, MixedPixels, CommonPhasePixels, VarproPixels) reads the
// acquisition's echo model, the images and the initial maps through a PixelSource, three pointers to
// storage it does not own; it never sees who set them up (the silent entry point or a fitter class of the
// record interface).
//
// Functor contract (every model's functor): inputs() parameters, values() residuals; operator() fills the
// residual vector (model minus data; where real and imaginary parts both appear, all real parts first) and
// df fills the analytic Jacobian, writing every entry on every call (the minimiser factorises the Jacobian
// in place); both return 0, so the minimiser never stops at the functor's request.
#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "core/echo_cache.hpp"
#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "core/signal_model.hpp"
#include "fit/pixel_loop.hpp"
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
// rotation of core/signal_model.hpp, or the decay alone), which `factors_at` returns from the cache of
// core/echo_cache.hpp or computes with the model's evaluate(k).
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

// The records a per-pixel fit reads: the echo model set up from imDataParams_str and algoParams_str (with
// the model's own value of 2 pi), the images, and the initial maps and mask. Owns nothing.
struct PixelSource {
    const EchoModel *model;
    const imDataParams_str *images;
    const initParams_str *init;
};

// What every model for the pixel loop (fit/pixel_loop.hpp) reads the same way: the echo model, the mask,
// the pixel's complex echoes, the background rule of the complex, magnitude and mixed models (initial
// amplitudes and R2*, field map 0), and the functor over a pixel's echoes. A model adds its settings,
// start and result writing, and replaces what it does differently.
template <class FunctorType, int Parameters>
class PixelModel {
public:
    using Functor = FunctorType;
    static constexpr int kParameters = Parameters;

    explicit PixelModel(const PixelSource &source) : source_(source) {}
    const EchoModel &echo_model() const { return *source_.model; }
    Functor make_functor(const PixelEchoes &echoes) const { return Functor(echoes); }
    bool background(int64_t p) const { return is_background(init().mask[p]); }
    void write_background(int64_t p, FitResults &r) const {
        write_initial_values_as_background(r, init(), p, plane(), n_echoes());
    }
    void load(int64_t p, double *data_r, double *data_i) const {
        load_complex_echoes(images(), p, plane(), n_echoes(), data_r, data_i);
    }

protected:
    const initParams_str &init() const { return *source_.init; }
    const imDataParams_str &images() const { return *source_.images; }
    int64_t plane() const { return source_.model->plane_size(); }
    int32_t n_echoes() const { return source_.model->nTE; }

private:
    PixelSource source_;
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

}  // namespace orvex
