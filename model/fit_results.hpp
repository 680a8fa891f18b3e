// fit_results.hpp - the result planes and fitted-signal stacks that every per-pixel fitter fills.
//
// Planes hold nx*ny doubles (pixel p = x + nx*y); stacks hold nx*ny*nTE doubles (echo k of pixel p at
// k*nx*ny + p). A fitter writes every element during fit_all; the entry point copies them to the caller's
// outParams_str only after the whole image is fitted, so a failed call leaves the caller's arrays untouched.
#pragma once

#include <algorithm>
#include <vector>

#include "../model/echo_model.hpp"
#include "orvex.h"

namespace orvex {

struct FitResults {
    std::vector<double> outR2, outFieldmap, outWr, outWi, outFr, outFi;  // 1/s, Hz, amplitudes
    std::vector<double> fitSr, fitSi;                                    // fitted signal

    void allocate(const EchoModel &model) {
        const std::size_t plane = allocation_size(model.plane_size());
        for (auto *v : {&outR2, &outFieldmap, &outWr, &outWi, &outFr, &outFi}) v->resize(plane);
        const std::size_t stack = allocation_size(model.stack_size());
        fitSr.resize(stack);
        fitSi.resize(stack);
    }

    // The output record lists fat real before water imaginary, so planes are paired by meaning.
    void copy_to(const outParams_str &out) const {
        std::copy(outR2.begin(), outR2.end(), out.r2starmap);
        std::copy(outFieldmap.begin(), outFieldmap.end(), out.fm);
        std::copy(outWr.begin(), outWr.end(), out.wat_r);
        std::copy(outFr.begin(), outFr.end(), out.fat_r);
        std::copy(outWi.begin(), outWi.end(), out.wat_i);
        std::copy(outFi.begin(), outFi.end(), out.fat_i);
        std::copy(fitSr.begin(), fitSr.end(), out.fit_r);
        std::copy(fitSi.begin(), fitSi.end(), out.fit_i);
    }
};

}  // namespace orvex
