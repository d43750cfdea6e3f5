#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Runs work(k) once for every k in [0, count), on up to one thread per hardware thread (the
// calling thread among them). The results must not depend on which thread runs which k. The
// first exception thrown by any work(k) stops the handing out and is thrown again here once
// every thread has ended.
template <class Work> void parallelFor(std::size_t count, const Work& work)
{
    std::atomic<std::size_t> next(0);
    std::mutex fault_lock;
    std::exception_ptr fault;
    auto run = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < count;) {
            try {
                work(k);
            } catch (...) {
                std::lock_guard<std::mutex> lock(fault_lock);
                if (!fault) fault = std::current_exception();
                next.store(count);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (unsigned t = 1; t < std::min<std::size_t>(hardware, count); ++t)
            pool.emplace_back(run);
    } catch (...) {
        // Fewer threads do the same work.
    }
    run();
    for (std::thread& t : pool)
        t.join();
    if (fault) std::rethrow_exception(fault);
}
