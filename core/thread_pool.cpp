// thread_pool.cpp - the worker threads and the hand-out of ranges (contract in thread_pool.hpp).
//
// Ranges are handed out from one atomic counter, `grain` items at a time, so a thread slowed down by
// another process on the machine simply takes fewer ranges: on a shared machine this balances better than
// a fixed split into one block per thread.
//
// Waking a thread that sleeps on a condition variable takes tens of microseconds, as long as a whole sparse
// product of the coupling solve, which hands out work every hundred microseconds or so. A thread that has
// finished its part therefore first watches for the next job (or, in the calling thread, for the end of the
// job) for up to kWatchFor, yielding its core at each look so that other work on the machine runs first,
// and only then sleeps. Nothing about which items run where changes, so no result does.
#include "core/thread_pool.hpp"

#include <algorithm>
#include <chrono>

namespace orvex {

ThreadPool::ThreadPool(int threads) {
    const int n = std::clamp(threads, 1, kMaxThreads);
    workers_.reserve(std::size_t(n - 1));
    try {
        for (int w = 1; w < n; ++w) workers_.emplace_back([this, w] { worker_loop(w); });
    } catch (...) {
        // The system refused a thread: stop the ones started and report the failure to the caller.
        stop();
        throw;
    }
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

void ThreadPool::work_on(const Job &job, int worker) noexcept {
    try {
        if (job.each_thread) {
            job.call(job.body, worker, worker + 1, worker);
            return;
        }
        while (!failed_.load(std::memory_order_relaxed)) {
            const int64_t begin = next_.fetch_add(job.grain, std::memory_order_relaxed);
            if (begin >= job.n) return;
            job.call(job.body, begin, std::min(job.n, begin + job.grain), worker);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
}

namespace {

constexpr std::chrono::microseconds kWatchFor{200};

// Waits until done() holds, at most kWatchFor, yielding the core between looks (the caller then checks again
// under the pool's lock).
template <class Done>
void watch(Done done) {
    const auto until = std::chrono::steady_clock::now() + kWatchFor;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

void ThreadPool::run(const Job &job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        error_ = nullptr;
        running_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    start_.notify_all();
    work_on(job, 0);
    watch([this] { return running_.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    if (error_) {
        std::exception_ptr error = error_;
        error_ = nullptr;
        lock.unlock();
        std::rethrow_exception(error);
    }
}

void ThreadPool::worker_loop(int worker) {
    uint64_t seen = 0;
    for (;;) {
        Job job;
        watch([&] {
            return stopping_.load(std::memory_order_relaxed) || generation_.load(std::memory_order_acquire) != seen;
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
        }
        work_on(job, worker);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_.fetch_sub(1, std::memory_order_release);
        }
        finished_.notify_one();
    }
}

}  // namespace orvex
