// guard.hpp - the never-throw boundary between the library and its C callers, and its error codes.
//
// An exception that leaves an extern "C" function unwinds into a frame that has no unwind information (a C
// or Python caller) and terminates the whole host process. Every entry point therefore runs its body through
// run_guarded or run_silently: a failure is caught here, classified as an ORVEX_ERROR_* code (InvalidRecord:
// an invalid argument; std::bad_alloc and std::length_error: working storage that could not be allocated;
// anything else: internal) and kept, with its text "<entry point>: <what happened>", for
// orvex_last_error_code() and orvex_last_error() in the same thread. run_guarded (the record interface's
// entry points) also writes the text as one line "ERROR: ..." on standard error; run_silently prints nothing.
// Entry points copy their results to the caller only after all work is done, so a failed call leaves the
// caller's output arrays untouched.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

#include "core/errors.hpp"
#include "orvex.h"

namespace orvex {

void clear_last_error() noexcept;
// Keeps the failure for orvex_last_error() and orvex_last_error_code() without printing it, for an entry
// point that has already written its own "ERROR: " line and returns normally.
void record_failure(const char *entry_point, const char *what, int32_t code) noexcept;
// The same, and the line "ERROR: <entry point>: <what>" on standard error.
void report_failure(const char *entry_point, const char *what, int32_t code) noexcept;

// Runs body, catching every failure; `fail` receives the entry point, the text and the code.
template <class Body, class Fail>
void run_catching(const char *entry_point, Body &&body, Fail &&fail) noexcept {
    clear_last_error();
    try {
        body();
    } catch (const InvalidRecord &e) {
        fail(entry_point, e.what(), ORVEX_ERROR_INVALID_ARGUMENT);
    } catch (const std::bad_alloc &) {
        fail(entry_point, "out of memory", ORVEX_ERROR_OUT_OF_MEMORY);
    } catch (const std::length_error &e) {  // a size no container can hold
        fail(entry_point, e.what(), ORVEX_ERROR_OUT_OF_MEMORY);
    } catch (const std::exception &e) {
        fail(entry_point, e.what(), ORVEX_ERROR_INTERNAL);
    } catch (...) {
        fail(entry_point, "unknown failure", ORVEX_ERROR_INTERNAL);
    }
}

// The entry points with messages: a failure is also written to standard error.
template <class Body>
void run_guarded(const char *entry_point, Body &&body) noexcept {
    run_catching(entry_point, body, report_failure);
}

// The silent entry points: a failure is only kept for orvex_last_error() and orvex_last_error_code().
template <class Body>
void run_silently(const char *entry_point, Body &&body) noexcept {
    run_catching(entry_point, body, record_failure);
}

}  // namespace orvex
