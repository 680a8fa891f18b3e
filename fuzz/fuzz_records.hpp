// fuzz_records.hpp - turns arbitrary bytes into boundary records and checks one entry point's promises.
//
// The same code drives the libFuzzer binaries (entry_point_fuzzer.cpp, built with clang) and the replay of
// the kept regression inputs in the ordinary test build (tests/cpp/reliability), so an input that once
// broke a promise is checked again by every `make test`.
//
// Records are well formed: every array has exactly the size its record's counts give (nx, ny up to 4,
// nTE and n_fat_peaks up to 32), and the doubles are anything at all: NaN, infinities, signed zeros,
// the largest and smallest normal and subnormal numbers, raw bit patterns and physically plausible
// values (echo times of milliseconds, fields of a few tesla, ppm, Hz, 1/s). A "spoiled" input instead sets
// one count to a value the library must refuse on its own (negative, beyond the records' 32 slots, a
// product nx*ny*nTE beyond 32 bits, an empty grid, out-of-range settings, a null pointer where the entry
// point checks for one) while the arrays keep their small sizes: any read past them is caught by
// AddressSanitizer.
//
// Promises checked after every call (a broken one aborts, which the fuzzer reports):
//   - the caller's input records and arrays are bit-for-bit unchanged;
//   - a call that reports a failure (orvex_last_error() not empty) names its entry point and leaves every
//     output element unwritten;
//   - a call that succeeds writes every output element (and a valid ORVEX_FIT_* code for every pixel of a
//     status array);
//   - a spoiled record is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex_fuzz {

enum class EntryPoint : int {
    complex_ls,
    magnitude_ls,
    mixed_ls,
    varpro_ls,
    varpro_lut,
    varpro_lut_c,
    regularized,
    fit_silent,           // orvex_fit: the four models behind one entry point, with a status per pixel
    lut_silent,           // orvex_separate_lut
    regularized_volume,   // orvex_separate_regularized_volume
    swap_margins,         // orvex_swap_margins
    cramer_rao_sd,        // orvex_cramer_rao_sd
    model_residuals,      // orvex_model_residuals
    margin_sums,          // orvex_margin_sums
    regularized_fit,      // orvex_separate_regularized_fit: a slice or a volume, the final fit's record
    count
};

// The C name of the entry point (also the name of its fuzzer and of its regression folder).
const char *entry_point_name(EntryPoint entry);

// Builds records from `data`, calls `entry` and checks its promises; aborts with a message on standard
// error when one is broken.
void run_one_input(EntryPoint entry, const uint8_t *data, std::size_t size);

}  // namespace orvex_fuzz
