// fitter_setup.hpp - what the four fitter classes of the record interface share around the per-pixel
// models of fit/: their set-up from the records, the view of their records that a model reads, and the
// entry point of a fitter that prints nothing.
//
// A fitter class is set up once per call: it remembers the records, copies the acquisition, computes the
// per-echo bases with its model's own value of 2 pi (core/echo_model.hpp) and allocates its result planes
// and stacks. Its per-pixel model reads the records through a PixelSource (fit/pixel_model.hpp).
#pragma once

#include <initializer_list>
#include <vector>

#include "api/guard.hpp"
#include "core/echo_model.hpp"
#include "core/fit_results.hpp"
#include "fit/pixel_loop.hpp"
#include "fit/pixel_model.hpp"
#include "orvex.h"

namespace orvex {

// The records of a fitter as its model reads them.
template <class Fitter>
PixelSource pixel_source(const Fitter &fitter) {
    return {&fitter.model, fitter.imDataParams, fitter.initParams};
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
