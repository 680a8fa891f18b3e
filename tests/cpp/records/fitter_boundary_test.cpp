// The C boundary of the variable-projection, magnitude and mixed fitters: a record the set-up refuses
// becomes a reported failure (orvex_last_error, one line on standard error), never an exception into the
// caller, and leaves every output array untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvex.h"
#include "tests/cpp/fit/synthetic_pixels.hpp"

namespace {

using EntryPoint = void (*)(imDataParams_str *, algoParams_str *, initParams_str *, outParams_str *);

struct Fitter {
    // Must match the entry point's own name letter for letter, because the test expects the
    // reported error to begin with it.
    const char *name;
    EntryPoint entry;
};

const Fitter kFitters[] = {{"fwFit_VarproLS_1r2star_c", fwFit_VarproLS_1r2star_c},
                           {"fwFit_MagnLS_1r2star_c", fwFit_MagnLS_1r2star_c},
                           {"fwFit_MixedLS_1r2star_c", fwFit_MixedLS_1r2star_c}};

struct BadRecord {
    const char *what;
    // Edits a well-formed slice in place, so each case breaks a single field and a refusal can be
    // put down to that field.
    std::function<void(orvex_test::SyntheticSlice &)> spoil;
};

TEST(FitterBoundary, RefusedRecordsAreReportedAndLeaveTheOutputsUntouched) {
    const BadRecord bad_records[] = {
        {"more echoes than the record holds", [](auto &s) { s.im.nTE = ORVEX_MAX_ECHOES + 1; }},
        {"negative echo count", [](auto &s) { s.im.nTE = -1; }},
        {"more fat peaks than the record holds", [](auto &s) { s.algo.n_fat_peaks = ORVEX_MAX_FAT_PEAKS + 1; }},
        {"negative plane size", [](auto &s) { s.im.nx = -2; }},
    };
    for (const Fitter &f : kFitters) {
        for (const BadRecord &bad : bad_records) {
            SCOPED_TRACE(std::string(f.name) + ": " + bad.what);
            // A fresh slice for every pair keeps one case's spoiled field and last outputs from
            // reaching the next.
            orvex_test::SyntheticSlice s(2, 2, orvex_test::echo_times_s(6));
            bad.spoil(s);
            // Standard output is captured too but its text is dropped; only standard error is
            // compared.
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            f.entry(&s.im, &s.algo, &s.init, &s.out);
            testing::internal::GetCapturedStdout();
            const std::string errors = testing::internal::GetCapturedStderr();
            const std::string last_error = orvex_last_error();
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(last_error.rfind(f.name, 0), 0u) << last_error;
            // Full equality also rules out a second message or a missing newline.
            EXPECT_EQ(errors, "ERROR: " + last_error + "\n");
            // ASSERT_EQ leaves the test at the first changed element, so the remaining pairs do
            // not run.
            for (const auto *v : {&s.r2starmap, &s.fm, &s.wat_r, &s.fat_r, &s.wat_i, &s.fat_i, &s.fit_r, &s.fit_i})
                for (double e : *v) ASSERT_EQ(e, orvex_test::kUntouched);
        }
    }
}

}  // namespace
