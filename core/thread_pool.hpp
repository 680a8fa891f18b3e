// thread_pool.hpp - a small fixed pool of threads that splits a loop over independent items.
//
// Contract (every user of the pool relies on it):
//   - A pool of size n is the calling thread plus n - 1 worker threads, started in the constructor and
//     joined in the destructor. Size 1 starts no thread: the loop then runs entirely in the calling thread,
//     in one piece, exactly as a plain loop would. Sizes are clamped to 1..kMaxThreads.
//   - parallel_for(n, grain, body) calls body(begin, end, worker) on disjoint ranges that together cover
//     0..n-1 exactly once, each at most `grain` items long (except with one thread), and returns when all
//     have finished. `worker` (0..size()-1) names the thread that runs the range, so that the body can use
//     per-thread scratch storage indexed by it; which range goes to which worker varies from run to run.
//   - Results are bit-identical for every pool size when the body computes each item from its inputs alone
//     and writes it to its own place (no reductions across items, no shared accumulators): the arithmetic
//     of an item never depends on the ranges. Reductions belong after the loop, in a fixed order.
//   - Ranges are handed out in increasing order, each to a thread that finishes it before taking another, so
//     a range may wait for the progress of an EARLIER range (a wavefront): that range is already held by a
//     running thread. Waiting for a later range could wait forever, and so could waiting on a body that
//     throws: a waiting body must only wait on bodies that cannot throw.
//   - An exception thrown by the body (std::bad_alloc, say) stops the hand-out of further ranges; the first
//     one is rethrown in the calling thread once every running range has finished, so a C entry point's
//     guard sees it exactly as in a single-threaded call.
//   - One parallel_for at a time per pool: the pool belongs to one caller (a library call owns its pool for
//     its duration and passes it down to its stages); a body must not call parallel_for on the same pool.
//   - run_on_each_thread(body) calls body(worker) once on every thread of the pool at the same time, the
//     calling thread as worker 0: each call may wait for the progress of any other (every one has a thread
//     of its own), as long as the calls it waits for cannot throw. A worker index always runs on the same
//     thread, so a task given by the index keeps its data in that thread's caches from one call to the next.
//   - parallel_for and run_on_each_thread allocate nothing; the body is called through a plain function
//     pointer.
//
// Ownership: each entry point that takes a thread count builds its own pool for the duration of the call
// (starting a thread costs tens of microseconds, a slice hundreds of milliseconds), so the library keeps no
// threads and no state between calls. Internal code receives the pool by reference.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex {

class ThreadPool {
public:
    // More threads than this is a caller's mistake (a count read from garbage), not a wish to honour.
    static constexpr int kMaxThreads = 256;

    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    template <class Body>
    void parallel_for(int64_t n, int64_t grain, Body &&body) {
        if (n <= 0) return;
        if (grain < 1) grain = 1;
        if (workers_.empty() || n <= grain) {
            body(int64_t{0}, n, 0);
            return;
        }
        run({&invoke<std::remove_reference_t<Body>>, &body, n, grain, false});
    }

    template <class Body>
    void run_on_each_thread(Body &&body) {
        auto task = [&body](int64_t, int64_t, int worker) { body(worker); };
        if (workers_.empty()) {
            task(0, 1, 0);
            return;
        }
        run({&invoke<decltype(task)>, &task, size(), 1, true});
    }

private:
    struct Job {
        void (*call)(void *body, int64_t begin, int64_t end, int worker);
        void *body;
        int64_t n, grain;
        bool each_thread;  // one call per thread (run_on_each_thread), not ranges from the counter
    };
    template <class Body>
    static void invoke(void *body, int64_t begin, int64_t end, int worker) {
        (*static_cast<Body *>(body))(begin, end, worker);
    }

    void run(const Job &job);
    void stop() noexcept;
    void work_on(const Job &job, int worker) noexcept;
    void worker_loop(int worker);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    Job job_{};
    // Written under mutex_; atomic so that a thread may watch them without it.
    std::atomic<uint64_t> generation_{0};  // counts jobs; a worker runs each generation once
    std::atomic<int> running_{0};          // workers still inside the current job
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> next_{0};     // first item not yet handed out
    std::atomic<bool> failed_{false};  // stops the hand-out after an exception
    std::exception_ptr error_;
};

// Threads a caller asked for, as a pool size: 0 or less means the calling thread alone.
inline int pool_size(int32_t requested) { return requested < 1 ? 1 : requested; }

// parallel_for on `pool`, or the whole loop in the calling thread (worker 0) when there is no pool: stages
// that can run on their own (in tests, in the benchmarks) take an optional pool.
template <class Body>
void parallel_for(ThreadPool *pool, int64_t n, int64_t grain, Body &&body) {
    if (pool)
        pool->parallel_for(n, grain, std::forward<Body>(body));
    else if (n > 0)
        body(int64_t{0}, n, 0);
}

// Two independent tasks, each on one thread of `pool` at the same time (one after the other, first then
// second, on a pool of one thread). Neither may use the pool.
template <class First, class Second>
void run_side_by_side(ThreadPool &pool, First &&first, Second &&second) {
    pool.parallel_for(2, 1, [&](int64_t begin, int64_t end, int) {
        for (int64_t task = begin; task < end; ++task) task == 0 ? first() : second();
    });
}

// task(band) for every band 0..bands-1 at the same time, each on a thread of its own (run_on_each_thread;
// the pool's threads beyond `bands` do nothing), or task(0) on the calling thread for a single band, when
// `pool` may be null. For work cut into bands that each thread keeps from one step to the next, waiting
// for the others' progress (wait_until_reached). `bands` is at most the pool's size.
template <class Task>
void run_in_bands(ThreadPool *pool, int bands, Task &&task) {
    if (bands <= 1) {
        task(0);
        return;
    }
    pool->run_on_each_thread([&](int band) {
        if (band < bands) task(band);
    });
}

// Waits until `count` (another thread's progress, published with release) reaches `target`: a few busy
// rounds for a hand-over between two running threads, then yielding the core at each look, because the
// machine is often shared and the thread waited for may need this core to get on. Only for tasks of
// run_on_each_thread, where every thread waited for runs on a thread of its own.
template <class Count>
void wait_until_reached(const std::atomic<Count> &count, Count target) {
    constexpr int kSpinsBeforeYield = 64;
    for (int spins = 0; count.load(std::memory_order_acquire) < target; ++spins) {
        if (spins < kSpinsBeforeYield)
            _mm_pause();
        else
            std::this_thread::yield();
    }
}

// Number of workers whose scratch a stage must provide.
inline int worker_count(const ThreadPool *pool) { return pool ? pool->size() : 1; }

}  // namespace orvex
