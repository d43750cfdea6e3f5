// The parallel loop and the threads it keeps: every item runs once, on as many threads as
// asked for and no more; a fault in any item reaches the caller and leaves the pool working;
// loops inside loops finish, with threads of their own even while the outer loop's threads
// all wait for them; loops whose items wait for other work leave that work its threads;
// several threads may start loops at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Parallel.h"

namespace {

// Waits until at least n items are inside at once, or gives up after a while (a pool with
// too few threads would otherwise hang the test instead of failing it); true when they met.
class Meeting {
  public:
    explicit Meeting(int n) : needed(n) {}
    bool meet()
    {
        std::unique_lock<std::mutex> hold(lock);
        ++inside;
        most = std::max(most, inside);
        arrived.notify_all();
        const bool met = arrived.wait_for(hold, std::chrono::seconds(10), [&] {
            return most >= needed || gave_up;
        }) && !gave_up;
        if (!met) {
            gave_up = true;
            arrived.notify_all();
        }
        --inside;
        return met;
    }

  private:
    const int needed;
    std::mutex lock;
    std::condition_variable arrived;
    int inside = 0, most = 0;
    bool gave_up = false; // once one has waited in vain, the others do not wait
};

struct LoopCase {
    const char* name;
    std::size_t count;
    unsigned threads;
};

class ParallelLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(ParallelLoop, RunsEveryItemOnceOnAtMostTheThreadsAskedFor)
{
    const LoopCase c = GetParam();
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<int> inside{0}, most{0};
    std::mutex ids_lock;
    std::vector<std::thread::id> ids;
    parallelFor(
        c.count,
        [&](std::size_t k) {
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            ++runs[k];
            {
                std::lock_guard<std::mutex> hold(ids_lock);
                ids.push_back(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --inside;
        },
        c.threads);
    for (std::size_t k = 0; k < c.count; ++k)
        EXPECT_EQ(runs[k].load(), 1) << "item " << k;
    EXPECT_LE(most.load(), static_cast<int>(std::max(1u, c.threads)));
    if (c.count == 1 || c.threads <= 1) {
        for (std::thread::id id : ids)
            EXPECT_EQ(id, std::this_thread::get_id()) << "a loop of one runs on the caller";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ParallelLoop,
    testing::Values(LoopCase{"NoItems", 0, 8}, LoopCase{"OneItem", 1, 8},
                    LoopCase{"TwoItemsManyThreads", 2, 8}, LoopCase{"OneThread", 100, 1},
                    LoopCase{"ThreeThreads", 200, 3},
                    LoopCase{"MoreItemsThanThreads", 1000, ThreadPool::hardwareThreads()},
                    LoopCase{"MoreThreadsThanTheHardware", 300, ThreadPool::hardwareThreads() + 5}),
    [](const testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// As many items at once as threads asked for, also above the hardware's count (-threads N
// renders on N threads).
TEST(ParallelLoop, AsManyItemsAtOnceAsThreadsAskedFor)
{
    for (unsigned threads : {2u, ThreadPool::hardwareThreads() + 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Meeting all(static_cast<int>(threads));
        std::atomic<int> met{0};
        parallelFor(
            threads, [&](std::size_t) { met += all.meet() ? 1 : 0; }, threads);
        EXPECT_EQ(met.load(), static_cast<int>(threads));
    }
}

TEST(ParallelLoop, AFaultReachesTheCallerAndThePoolGoesOn)
{
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> ran{0};
        try {
            parallelFor(10000, [&](std::size_t k) {
                ++ran;
                if (k == 1234) throw std::runtime_error("item 1234");
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            });
            ADD_FAILURE() << "the fault was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 1234");
        }
        // The handing out stopped: not every item ran (each waits a little, so the others
        // cannot all have been taken before the fault).
        EXPECT_LT(ran.load(), 10000);
        std::atomic<int> after{0};
        parallelFor(500, [&](std::size_t) { ++after; });
        EXPECT_EQ(after.load(), 500);
    }
}

TEST(ParallelLoop, AFaultInALoopInsideALoopReachesTheOuterCaller)
{
    EXPECT_THROW(parallelFor(16,
                             [&](std::size_t k) {
                                 parallelFor(64, [&](std::size_t j) {
                                     if (k == 7 && j == 40) throw std::logic_error("inner");
                                 });
                             }),
                 std::logic_error);
}

// Loops inside loops, deeper than the pool keeps threads for: every item of every loop runs
// once.
TEST(ParallelLoop, LoopsInsideLoopsFinish)
{
    std::atomic<long> sum{0};
    std::function<void(int, long)> nest = [&](int depth, long base) {
        if (depth == 0) {
            sum += base;
            return;
        }
        parallelFor(3, [&](std::size_t k) { nest(depth - 1, base * 3 + long(k)); });
    };
    nest(7, 0); // 3^7 leaves numbered 0 .. 3^7 - 1
    const long leaves = 2187;
    EXPECT_EQ(sum.load(), leaves * (leaves - 1) / 2);
}

// The render's case: every row waits while one row makes something on all threads (the view
// of the camera's origin). The inner loop must still get threads of its own.
TEST(ParallelLoop, AnInnerLoopGetsThreadsWhileTheOuterOnesWaitForIt)
{
    const unsigned threads = std::max(2u, ThreadPool::hardwareThreads());
    std::mutex lock;
    std::condition_variable made_cv;
    bool made = false;
    Meeting two(2);
    std::atomic<int> met{0};
    parallelFor(
        threads,
        [&](std::size_t k) {
            if (k == 0) {
                parallelFor(threads, [&](std::size_t) { met += two.meet() ? 1 : 0; });
                std::lock_guard<std::mutex> hold(lock);
                made = true;
                made_cv.notify_all();
            } else {
                std::unique_lock<std::mutex> hold(lock);
                made_cv.wait(hold, [&] { return made; });
            }
        },
        threads);
    EXPECT_EQ(met.load(), static_cast<int>(threads));
}

// The image writers' case: a loop whose items wait for rows still to be rendered, opened
// before the render. Its threads must be its own, or the render would lack them.
TEST(ParallelLoop, ALoopWhoseItemsWaitDoesNotTakeTheThreadsOfTheWorkItWaitsFor)
{
    const unsigned threads = std::max(2u, ThreadPool::hardwareThreads());
    std::mutex lock;
    std::condition_variable rendered_cv;
    bool rendered = false;
    std::atomic<int> waited{0};
    std::thread writer([&] {
        ThreadPool::Waiting waiting;
        parallelFor(threads, [&](std::size_t) {
            std::unique_lock<std::mutex> hold(lock);
            rendered_cv.wait(hold, [&] { return rendered; });
            ++waited;
        });
    });
    // The writer's items are waiting by now, or soon: either way the render needs its threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Meeting all(static_cast<int>(threads));
    std::atomic<int> met{0};
    parallelFor(
        threads, [&](std::size_t) { met += all.meet() ? 1 : 0; }, threads);
    {
        std::lock_guard<std::mutex> hold(lock);
        rendered = true;
    }
    rendered_cv.notify_all();
    writer.join();
    EXPECT_EQ(met.load(), static_cast<int>(threads));
    EXPECT_EQ(waited.load(), static_cast<int>(threads));
}

TEST(ParallelLoop, LoopsFromSeveralThreadsAtOnce)
{
    constexpr int kCallers = 6;
    std::vector<std::atomic<long>> sums(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 50; ++round)
                parallelFor(100, [&](std::size_t k) { sums[c] += long(k); });
        });
    for (std::thread& t : callers)
        t.join();
    for (int c = 0; c < kCallers; ++c)
        EXPECT_EQ(sums[c].load(), 50L * 4950) << "caller " << c;
}

} // namespace
