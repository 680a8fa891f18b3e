// The never-throw guard of the entry points: every kind of failure is caught, kept as text and as an
// ORVEX_ERROR_* code, written to standard error only by the guard of the record interface's entry points,
// and cleared by the next call that succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/guard.hpp"
#include "core/constants.hpp"
#include "orvex.h"

namespace {

struct FailureCase {
    const char *what;
    std::function<void()> body;
    const char *text;  // kept for orvex_last_error()
    int32_t code;
};

const std::vector<FailureCase> &failure_cases() {
    static const std::vector<FailureCase> cases{
        {"refused record", [] { throw orvex::InvalidRecord("nx must be positive"); }, "entry: nx must be positive",
         ORVEX_ERROR_INVALID_ARGUMENT},
        {"allocation", [] { throw std::bad_alloc(); }, "entry: out of memory", ORVEX_ERROR_OUT_OF_MEMORY},
        {"size no container holds", [] { throw std::length_error("vector::_M_default_append"); },
         "entry: vector::_M_default_append", ORVEX_ERROR_OUT_OF_MEMORY},
        {"any other exception", [] { throw std::runtime_error("broken invariant"); }, "entry: broken invariant",
         ORVEX_ERROR_INTERNAL},
        {"not an exception", [] { throw 42; }, "entry: unknown failure", ORVEX_ERROR_INTERNAL},
    };
    return cases;
}

TEST(Guard, KeepsTheTextAndTheCodeOfEveryFailure) {
    for (const FailureCase &c : failure_cases()) {
        testing::internal::CaptureStderr();
        orvex::run_guarded("entry", c.body);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ERROR: ") + c.text + "\n") << c.what;
        EXPECT_STREQ(orvex_last_error(), c.text) << c.what;
        EXPECT_EQ(orvex_last_error_code(), c.code) << c.what;

        testing::internal::CaptureStderr();
        orvex::run_silently("entry", c.body);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_STREQ(orvex_last_error(), c.text) << c.what;
        EXPECT_EQ(orvex_last_error_code(), c.code) << c.what;

        orvex::run_silently("entry", [] {});
        EXPECT_STREQ(orvex_last_error(), "") << c.what;
        EXPECT_EQ(orvex_last_error_code(), ORVEX_OK) << c.what;
    }
}

// End to end through entry points of both kinds: a refused argument, and success after it.
TEST(Guard, EntryPointsReportRefusedArgumentsByCode) {
    orvex_fit(7, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(orvex_last_error_code(), ORVEX_ERROR_INVALID_ARGUMENT);
    orvex_separate_lut(nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(orvex_last_error_code(), ORVEX_ERROR_INVALID_ARGUMENT);
    testing::internal::CaptureStderr();
    VARPRO_LUT(nullptr, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: VARPRO_LUT: null input record\n");
    EXPECT_EQ(orvex_last_error_code(), ORVEX_ERROR_INVALID_ARGUMENT);
    regularizedParams_str settings{};
    orvex_regularized_defaults(&settings);
    EXPECT_EQ(orvex_last_error_code(), ORVEX_OK);
    EXPECT_STREQ(orvex_last_error(), "");
}

TEST(Guard, SwapShareChangeIsTheLibrarysThreshold) {
    EXPECT_EQ(orvex_swap_share_change, 0.4);
    EXPECT_EQ(orvex_swap_share_change, orvex::kSwapShareChange);
}

}  // namespace
