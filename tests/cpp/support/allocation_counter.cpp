// allocation_counter.cpp - a counting malloc for the test program (see allocation_counter.hpp).
//
// Defining malloc in the executable interposes it for the whole process; the wrapper forwards to glibc's
// __libc_malloc, so free, realloc and calloc from glibc stay consistent with it. Only counting is added.
#include "tests/cpp/support/allocation_counter.hpp"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_TEST_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_TEST_COUNT_MALLOC 0
#endif
#endif
#ifndef ORVEX_TEST_COUNT_MALLOC
#define ORVEX_TEST_COUNT_MALLOC 1
#endif

namespace {
std::atomic<long> allocations{0};
std::atomic<int> active_counters{0};
}  // namespace

#if ORVEX_TEST_COUNT_MALLOC
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *malloc(std::size_t size) {
    if (active_counters.load(std::memory_order_relaxed) > 0) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
#endif

namespace orvex_test {

bool allocation_counting_available() { return ORVEX_TEST_COUNT_MALLOC != 0; }

AllocationCounter::AllocationCounter() : start_(allocations.load()) { active_counters.fetch_add(1); }
AllocationCounter::~AllocationCounter() { active_counters.fetch_sub(1); }
long AllocationCounter::count() const { return allocations.load() - start_; }

}  // namespace orvex_test
