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
#include "../model/echo_model.hpp"
#include "../model/fit_results.hpp"
#include "../model/pixel_fitter.hpp"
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

// Set-up, fit and copy-out of one fitter class without a message: the body of orvex_fit for one model.
// Statuses are kept privately and copied out with the results, so a failed call writes nothing.
template <class Fitter, class Pixels>
void fit_silently(imDataParams_str *imData, algoParams_str *algo, initParams_str *init, outParams_str *out,
                  uint8_t *status) {
    if (!imData || !algo || !init || !out) throw InvalidRecord("null record");
    Fitter fitter;
    fitter.initialize_te(imData, algo, init);
    // An empty plane or stack needs no array; every other output must have one.
    const bool planes = fitter.model.plane_size() > 0, stacks = fitter.model.stack_size() > 0;
    if ((planes && (!out->r2starmap || !out->fm || !out->wat_r || !out->fat_r || !out->wat_i || !out->fat_i)) ||
        (stacks && (!out->fit_r || !out->fit_i)))
        throw InvalidRecord("null output array");
    std::vector<uint8_t> statuses(allocation_size(fitter.model.plane_size()));
    fit_pixels(Pixels(fitter), fitter.results, statuses.data());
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
