// separate_lut.cpp - orvex_separate_lut: the table-driven reconstruction, silent and on several threads.
//
// The same reconstruction as VARPRO_LUT (lut/reconstruction.hpp; results bit for bit) without a line of
// output. Its seven output planes are checked before any work, so a missing one is refused at once.
#include "api/guard.hpp"
#include "api/solve_summary.hpp"
#include "core/errors.hpp"
#include "core/thread_pool.hpp"
#include "lut/reconstruction.hpp"
#include "orvex.h"

extern "C" ORVEX_API void orvex_separate_lut(imDataParams_str *imData, algoParams_str *algo, lutOutParams_str *out,
                                             int32_t n_threads) {
    orvex::run_silently("orvex_separate_lut", [&] {
        orvex::lut::validate_lut_records(imData, algo);
        if (n_threads > orvex::ThreadPool::kMaxThreads) throw orvex::InvalidRecord("n_threads must be at most 256");
        if (!out || !out->r2starmap || !out->fm || !out->mask || !out->wat_r || !out->fat_r || !out->wat_i ||
            !out->fat_i)
            throw orvex::InvalidRecord("null output plane");
        orvex::ThreadPool pool(orvex::pool_size(n_threads));
        orvex::keep_solve_summary(orvex::summarise(orvex::lut::reconstruct(*imData, *algo, out, {}, pool)));
    });
}
