// varpro_lut.cpp - VARPRO_LUT and VARPRO_LUT_c: the table-driven reconstruction with its console lines.
//
// The reconstruction is lut/reconstruction.hpp's, on the calling thread alone; this file adds the progress
// lines on standard output (records/lut_messages.hpp) and the error line and failure text of a missing
// output plane. A successful run also leaves its solve summary for orvex_last_solve_summary.
#include "api/guard.hpp"
#include "api/solve_summary.hpp"
#include "core/thread_pool.hpp"
#include "lut/reconstruction.hpp"
#include "orvex.h"
#include "records/lut_messages.hpp"

namespace {
constexpr const char *kEntryPoint = "VARPRO_LUT";
}  // namespace

extern "C" ORVEX_API void VARPRO_LUT(imDataParams_str *imData, algoParams_str *algo, lutOutParams_str *out) {
    orvex::run_guarded(kEntryPoint, [&] {
        orvex::lut::validate_lut_records(imData, algo);
        orvex::ThreadPool calling_thread_only(1);
        const orvex::lut::LutReport report =
            orvex::lut::reconstruct(*imData, *algo, out, orvex::lut_console_progress(), calling_thread_only);
        if (!report.written) {
            orvex::record_failure(kEntryPoint, orvex::kOutputsMissing, ORVEX_ERROR_INVALID_ARGUMENT);
            return;
        }
        orvex::keep_solve_summary(orvex::summarise(report));
    });
}

extern "C" ORVEX_API void VARPRO_LUT_c(imDataParams_str *imData, algoParams_str *algo, lutOutParams_str *out) {
    VARPRO_LUT(imData, algo, out);
}
