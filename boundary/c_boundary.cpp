// c_boundary.cpp - failure reporting for the C entry points (see c_boundary.hpp).
//
// The last failure is kept in a fixed thread-local buffer rather than a std::string so that reporting can
// never itself throw (it runs inside a catch handler, often after an allocation failure).
#include "c_boundary.hpp"

#include <cstdio>

#include "orvex.h"

namespace orvex {
namespace {
thread_local char last_error[1024] = "";
}

void clear_last_error() noexcept { last_error[0] = '\0'; }

void record_failure(const char *entry_point, const char *what) noexcept {
    std::snprintf(last_error, sizeof last_error, "%s: %s", entry_point, what);
}

void report_failure(const char *entry_point, const char *what) noexcept {
    record_failure(entry_point, what);
    std::fprintf(stderr, "ERROR: %s\n", last_error);
    std::fflush(stderr);
}

}  // namespace orvex

extern "C" const char *orvex_last_error(void) { return orvex::last_error; }
