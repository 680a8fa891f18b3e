// entry_point_fuzzer.cpp - libFuzzer target for one C entry point of liborvex.
//
// Built once per entry point (ORVEX_FUZZ_ENTRY_POINT is an orvex_fuzz::EntryPoint value) against the library
// objects instrumented with AddressSanitizer and UndefinedBehaviorSanitizer; fuzz_records.cpp turns the
// bytes into records and checks the call's promises. The library's progress lines on standard output are
// discarded; libFuzzer and the sanitizers report on standard error.
#include <cstdint>
#include <cstdio>

#include "fuzz_records.hpp"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orvex_fuzz::run_one_input(static_cast<orvex_fuzz::EntryPoint>(ORVEX_FUZZ_ENTRY_POINT), data, size);
    return 0;
}
