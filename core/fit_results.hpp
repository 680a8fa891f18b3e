// fit_results.hpp - the result planes and fitted-signal stacks that every per-pixel fitter fills.
//
// Planes hold nx*ny doubles (pixel p = x + nx*y); stacks hold nx*ny*nTE doubles (echo k of pixel p at
// k*nx*ny + p). A fitter writes every element during fit_all; the entry point copies them to the caller's
// outParams_str only after the whole image is fitted, so a failed call leaves the caller's arrays untouched.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/echo_model.hpp"
#include "core/thread_pool.hpp"
#include "orvex.h"

namespace orvex {

// Copies every plane to the caller's array it is paired with.
inline void copy_planes(std::initializer_list<std::pair<const std::vector<double> *, double *>> planes) {
    for (const auto &[from, to] : planes) std::copy(from->begin(), from->end(), to);
}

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
        copy_planes({{&outR2, out.r2starmap}, {&outFieldmap, out.fm}, {&outWr, out.wat_r}, {&outFr, out.fat_r},
                     {&outWi, out.wat_i}, {&outFi, out.fat_i}, {&fitSr, out.fit_r}, {&fitSi, out.fit_i}});
    }
};

// The seven planes (nx*ny doubles each) that the table-driven method fills: R2* (1/s), field map (Hz), mask
// and the water and fat amplitudes, named as in lutOutParams_str. They start at zero and are copied to the
// caller's record only when all work is done.
struct WholeImageResults {
    std::vector<double> r2starmap, fm, mask, wat_r, fat_r, wat_i, fat_i;

    explicit WholeImageResults(std::size_t plane)
        : r2starmap(plane), fm(plane), mask(plane), wat_r(plane), fat_r(plane), wat_i(plane), fat_i(plane) {}

    void copy_to(const lutOutParams_str &out) const { copy_to(out, nullptr); }

    // The same copies in pieces shared out over `pool` (none: the calling thread): seven planes are too few
    // items to balance two threads.
    void copy_to(const lutOutParams_str &out, ThreadPool *pool) const {
        const std::pair<const std::vector<double> *, double *> planes[] = {
            {&r2starmap, out.r2starmap}, {&fm, out.fm},       {&mask, out.mask}, {&wat_r, out.wat_r},
            {&fat_r, out.fat_r},         {&wat_i, out.wat_i}, {&fat_i, out.fat_i}};
        constexpr int64_t kValuesPerPiece = 16384;
        const int64_t size = static_cast<int64_t>(r2starmap.size());
        const int64_t pieces_per_plane = std::max<int64_t>(1, (size + kValuesPerPiece - 1) / kValuesPerPiece);
        parallel_for(pool, 7 * pieces_per_plane, 1, [&](int64_t first, int64_t last, int) {
            for (int64_t item = first; item < last; ++item) {
                const auto &[from, to] = planes[item / pieces_per_plane];
                const int64_t begin = std::min(size, item % pieces_per_plane * kValuesPerPiece);
                const int64_t end = std::min(size, begin + kValuesPerPiece);
                std::copy(from->begin() + begin, from->begin() + end, to + begin);
            }
        });
    }
};

}  // namespace orvex
