// c_boundary.hpp - the never-throw boundary between the library and its C callers.
//
// An exception that leaves an extern "C" function unwinds into a frame that has no unwind information (a C
// or Python caller) and terminates the whole host process. Every entry point therefore runs its body through
// run_guarded: a failure (allocation, invalid sizes, anything else) is caught here, reported as one line
// "ERROR: <entry point>: <what happened>" on standard error (run_guarded; the silent entry points use
// run_silently, which does not print) and kept as thread-local text that orvex_last_error() returns. Entry points copy their results to the caller only after all work is done, so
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

// Runs body, catching every failure; `fail` receives the entry point and the text of what happened.
template <class Body, class Fail>
void run_catching(const char *entry_point, Body &&body, Fail &&fail) noexcept {
    clear_last_error();
    try {
        body();
    } catch (const std::bad_alloc &) {
        // The text "out of memory" is what the Python layer maps to MemoryError.
        fail(entry_point, "out of memory");
    } catch (const std::exception &e) {
        fail(entry_point, e.what());
    } catch (...) {
        fail(entry_point, "unknown failure");
    }
}

// The entry points with messages: a failure is also written to standard error.
template <class Body>
void run_guarded(const char *entry_point, Body &&body) noexcept {
    run_catching(entry_point, body, report_failure);
}

// The silent entry points: a failure is only kept for orvex_last_error().
template <class Body>
void run_silently(const char *entry_point, Body &&body) noexcept {
    run_catching(entry_point, body, record_failure);
}

}  // namespace orvex
