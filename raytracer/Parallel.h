#pragma once

#include <cstddef>

#include "ThreadPool.h"

// Runs work(k) once for every k in [0, count), on up to threads threads (the calling thread
// among them; by default one per hardware thread), those beyond the caller taken from the
// program's pool (ThreadPool). The results must not depend on which thread runs which k. The
// first exception thrown by any work(k) stops the handing out and is thrown again here once
// every item begun has ended. May be called from inside work of another parallelFor.
template <class Work>
void parallelFor(std::size_t count, const Work& work,
                 unsigned threads = ThreadPool::hardwareThreads())
{
    ThreadPool::run(
        count, threads, [](const void* w, std::size_t k) { (*static_cast<const Work*>(w))(k); },
        &work);
}
