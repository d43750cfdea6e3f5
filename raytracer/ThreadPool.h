#pragma once

#include <cstddef>

// Threads kept for the life of the program, so that the many parallel loops of one run (the
// reading, the hierarchy build, each view of a ray origin, the render, the image writers) do
// not start and end threads each time: on this kind of machine that costs about as much as a
// small loop's work.
//
// A loop's items are run by the calling thread and by pool threads that join it; the caller
// always works through the items itself, so a loop finishes even when no pool thread is free.
// A loop started from inside another loop's item goes to the pool of the next depth, whose
// threads are free of the outer loop: the threads of an outer loop may be waiting for the
// inner one (every row of a render waits while one of them makes the view of the camera's
// origin, on all threads), and could not help it.
class ThreadPool {
  public:
    using Call = void (*)(const void* work, std::size_t k);

    // Runs call(work, k) once for every k in [0, count), on the calling thread and at most
    // threads - 1 pool threads of its depth (threads above the hardware's count start more
    // pool threads). The first exception thrown by any item stops the handing out, and is
    // thrown again here once every item begun has ended.
    static void run(std::size_t count, unsigned threads, Call call, const void* work);

    // The hardware's thread count, at least 1.
    static unsigned hardwareThreads();

    // While one lives, the loops the thread that made it starts have items that may wait for
    // work of other threads (an image writer's rows wait for the render): they take threads
    // of a pool of their own, which do nothing else, as many as all such open loops ask for.
    // Taken from the common pool, a thread would wait in them instead of doing that work.
    class Waiting {
      public:
        Waiting();
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        bool outer;
    };
};
