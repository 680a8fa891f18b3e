// Tests of the thread pool: every item exactly once, ranges within the grain, worker indices in range,
// exceptions carried to the caller, the pool reusable after a failure, and one task per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/thread_pool.hpp"

namespace {

struct Case {
    int threads;
    int64_t n, grain;
};

class ThreadPoolCoverage : public ::testing::TestWithParam<Case> {};

TEST_P(ThreadPoolCoverage, EveryItemOnceInRangesOfAtMostTheGrain) {
    const Case c = GetParam();
    orvex::ThreadPool pool(c.threads);
    std::vector<std::atomic<int>> visits(std::size_t(c.n));
    std::atomic<bool> range_too_long{false}, bad_worker{false};
    // Jobs back to back on one pool, as in an iterative solve: workers that finish a job wait for the next
    // one awake, and each job must run every item once, with no leftovers of the one before.
    constexpr int kJobs = 50;
    for (int job = 0; job < kJobs; ++job) {
        pool.parallel_for(c.n, c.grain, [&](int64_t begin, int64_t end, int worker) {
            if (pool.size() > 1 && end - begin > c.grain) range_too_long = true;
            if (worker < 0 || worker >= pool.size()) bad_worker = true;
            for (int64_t i = begin; i < end; ++i) ++visits[i];
        });
    }
    for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(visits[i].load(), kJobs) << "item " << i;
    EXPECT_FALSE(range_too_long);
    EXPECT_FALSE(bad_worker);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolCoverage,
                         ::testing::Values(Case{1, 1000, 7}, Case{2, 1000, 7}, Case{4, 1001, 10},
                                           Case{3, 5, 1}, Case{2, 0, 4}, Case{2, 3, 100}, Case{8, 64, 1}));

TEST(ThreadPool, SizeIsClampedToAtLeastTheCallingThreadAndAtMostTheLimit) {
    EXPECT_EQ(orvex::ThreadPool(0).size(), 1);
    EXPECT_EQ(orvex::ThreadPool(-5).size(), 1);
    EXPECT_EQ(orvex::ThreadPool(1).size(), 1);
    EXPECT_EQ(orvex::ThreadPool(3).size(), 3);
    EXPECT_EQ(orvex::pool_size(0), 1);
    EXPECT_EQ(orvex::pool_size(7), 7);
}

TEST(ThreadPool, SingleThreadRunsTheWholeLoopInOnePieceOnTheCaller) {
    orvex::ThreadPool pool(1);
    int calls = 0;
    pool.parallel_for(100, 3, [&](int64_t begin, int64_t end, int worker) {
        ++calls;
        EXPECT_EQ(begin, 0);
        EXPECT_EQ(end, 100);
        EXPECT_EQ(worker, 0);
    });
    EXPECT_EQ(calls, 1);
}

TEST(ThreadPool, ExceptionReachesTheCallerAndThePoolStaysUsable) {
    for (int threads : {1, 2, 4}) {
        orvex::ThreadPool pool(threads);
        EXPECT_THROW(pool.parallel_for(1000, 1,
                                       [&](int64_t begin, int64_t end, int) {
                                           if (begin <= 500 && 500 < end) throw std::bad_alloc();
                                       }),
                     std::bad_alloc)
            << threads << " threads";
        std::atomic<int64_t> sum{0};
        pool.parallel_for(100, 9, [&](int64_t begin, int64_t end, int) {
            for (int64_t i = begin; i < end; ++i) sum += i;
        });
        EXPECT_EQ(sum.load(), 4950) << threads << " threads";
    }
}

TEST(ThreadPool, SideBySideRunsBothTasksAtOnceOrInOrderOnOneThread) {
    {
        // Each task waits until the other has started: this ends only when they run at the same time.
        orvex::ThreadPool pool(2);
        std::atomic<bool> first_started{false}, second_started{false};
        auto meet = [](std::atomic<bool> &mine, const std::atomic<bool> &other) {
            mine = true;
            while (!other) std::this_thread::yield();
        };
        orvex::run_side_by_side(pool, [&] { meet(first_started, second_started); },
                                [&] { meet(second_started, first_started); });
        EXPECT_TRUE(first_started && second_started);
    }
    orvex::ThreadPool alone(1);
    std::vector<int> order;
    orvex::run_side_by_side(alone, [&] { order.push_back(1); }, [&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ThreadPool, EachThreadRunsItsOwnTaskAtOnceAndKeepsItsIndex) {
    for (int threads : {1, 2, 5}) {
        orvex::ThreadPool pool(threads);
        std::vector<std::thread::id> thread_of(static_cast<std::size_t>(threads)), again(thread_of);
        std::atomic<int> started{0};
        std::vector<int> runs(std::size_t(threads), 0);
        // Every task waits until all have started: this ends only when each runs on a thread of its own.
        pool.run_on_each_thread([&](int worker) {
            ++runs[worker];
            thread_of[worker] = std::this_thread::get_id();
            ++started;
            while (started < threads) std::this_thread::yield();
        });
        EXPECT_EQ(runs, std::vector<int>(std::size_t(threads), 1)) << threads;
        EXPECT_EQ(thread_of[0], std::this_thread::get_id()) << threads;  // the calling thread is worker 0
        // A worker index always runs on the same thread, so a task's data stay in that thread's caches.
        pool.parallel_for(100, 1, [](int64_t, int64_t, int) {});
        pool.run_on_each_thread([&](int worker) { again[worker] = std::this_thread::get_id(); });
        EXPECT_EQ(again, thread_of) << threads;
    }
}

}  // namespace
