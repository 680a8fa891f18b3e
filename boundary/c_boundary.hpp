// c_boundary.hpp - the never-throw boundary between the library and its C callers.
//
// An exception that leaves an extern "C" function unwinds into a frame that has no unwind information (a C
// or Python caller) and terminates the whole host process. Every entry point therefore runs its body through
// run_guarded: a failure (allocation, invalid sizes, anything else) is caught here, reported as one line
// "ERROR: <entry point>: <what happened>" on standard error and kept as thread-local text that
// orvex_last_error() returns. Entry points copy their results to the caller only after all work is done, so
// a failed call leaves the caller's output arrays untouched.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>

namespace orvex {

// Raised by an entry point that refuses its records (for example an empty image).
struct InvalidRecord : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

void clear_last_error() noexcept;
void report_failure(const char *entry_point, const char *what) noexcept;
// Keeps the failure for orvex_last_error() without printing it, for an entry point that has already
// written its own "ERROR: " line and returns normally.
void record_failure(const char *entry_point, const char *what) noexcept;

template <class Body>
void run_guarded(const char *entry_point, Body &&body) noexcept {
    clear_last_error();
    try {
        body();
    } catch (const std::bad_alloc &) {
        // The text "out of memory" is what the Python layer maps to MemoryError.
        report_failure(entry_point, "out of memory");
    } catch (const std::exception &e) {
        report_failure(entry_point, e.what());
    } catch (...) {
        report_failure(entry_point, "unknown failure");
    }
}

}  // namespace orvex
