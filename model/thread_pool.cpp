// thread_pool.cpp - the worker threads and the hand-out of ranges (contract in thread_pool.hpp).
//
// Ranges are handed out from one atomic counter, `grain` items at a time, so a thread slowed down by
// another process on the machine simply takes fewer ranges: on a shared machine this balances better than
// a fixed split into one block per thread.
#include "thread_pool.hpp"

#include <algorithm>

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

void ThreadPool::run(const Job &job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        next_.store(0, std::memory_order_relaxed);
        failed_.store(false, std::memory_order_relaxed);
        error_ = nullptr;
        running_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    work_on(job, 0);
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
            --running_;
        }
        finished_.notify_one();
    }
}

}  // namespace orvex
