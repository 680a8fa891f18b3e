// cache_line_allocator.hpp - storage that starts on a 64-byte boundary (a cache line).
//
// The lane kernels load and store eight doubles at a time as two 32-byte halves. At a multiple of eight
// doubles from a 64-byte boundary the eight fill one cache line exactly; at the 16-byte alignment that
// malloc guarantees, every other half would straddle two lines, and a split load costs about a second
// load. Where a heap block falls is decided by what the process allocated before, so without this the same
// kernel would run at two speeds in different processes. The allocator serves std::vector where zero-filled, resizable storage is wanted, and any other
// owner of raw storage that its threads fill themselves.
#pragma once

#include <cstddef>
#include <new>

namespace orvex {

template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T *p, std::size_t) { ::operator delete(p, kAlignment); }
    friend bool operator==(const CacheLineAllocator &, const CacheLineAllocator &) { return true; }
    friend bool operator!=(const CacheLineAllocator &, const CacheLineAllocator &) { return false; }
};

}  // namespace orvex
