// guard.cpp - failure reporting for the C entry points (see guard.hpp).
//
// The last failure is kept in a fixed thread-local buffer rather than a std::string so that reporting can
// never itself throw (it runs inside a catch handler, often after an allocation failure).
#include "api/guard.hpp"

#include <cstdio>

namespace orvex {
namespace {
thread_local char last_error[1024] = "";
thread_local int32_t last_error_code = ORVEX_OK;
}  // namespace

void clear_last_error() noexcept {
    last_error[0] = '\0';
    last_error_code = ORVEX_OK;
}

void record_failure(const char *entry_point, const char *what, int32_t code) noexcept {
    std::snprintf(last_error, sizeof last_error, "%s: %s", entry_point, what);
    last_error_code = code;
}

void report_failure(const char *entry_point, const char *what, int32_t code) noexcept {
    record_failure(entry_point, what, code);
    std::fprintf(stderr, "ERROR: %s\n", last_error);
    std::fflush(stderr);
}

}  // namespace orvex

extern "C" ORVEX_API const char *orvex_last_error(void) { return orvex::last_error; }

extern "C" ORVEX_API int32_t orvex_last_error_code(void) { return orvex::last_error_code; }
