// allocation_counter.hpp - counts heap allocations made by the calling code, to prove a loop allocates
// nothing.
//
// The test program replaces the C library's malloc (which operator new and Eigen's aligned allocator both
// call) with a counting wrapper around glibc's own allocator. Under AddressSanitizer the sanitizer owns
// malloc, so counting is unavailable there and tests that need it skip.
#pragma once

namespace orvex_test {

bool allocation_counting_available();

// Counts allocations between construction and count().
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    long count() const;

private:
    long start_;
};

}  // namespace orvex_test
