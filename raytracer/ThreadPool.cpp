#include "ThreadPool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Loops nested deeper than this run on the calling thread alone.
constexpr unsigned kDepths = 4;
// The level of the loops whose items wait for other threads' work (ThreadPool::Waiting),
// past the depths: its threads are never asked to do anything else.
constexpr unsigned kWaiting = kDepths;
// How long an idle pool thread keeps looking for the next loop before it sleeps, in pauses
// of the processor (a few tens of microseconds): a run's loops often come back to back, and
// waking a sleeping thread costs more than that.
constexpr int kSpins = 4000;

// How many loops deep this thread's stack is: a loop started here goes to that depth's pool.
thread_local unsigned t_depth = 0;
// Whether this thread's loops go to the waiting level (ThreadPool::Waiting).
thread_local bool t_waiting = false;

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// One loop: its items are handed out through next; seats and inside are the level's to
// guard.
struct Job {
    ThreadPool::Call call;
    const void* work;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    unsigned seats = 0;  // pool threads that may still join
    unsigned inside = 0; // pool threads working on it now
    std::exception_ptr fault;
    std::mutex fault_lock;
    std::condition_variable left; // told when the last pool thread leaves

    // Runs items until none are left; the first fault ends the handing out for everyone.
    void work_through()
    {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                call(work, k);
            } catch (...) {
                std::lock_guard<std::mutex> hold(fault_lock);
                if (!fault) fault = std::current_exception();
                next.store(count, std::memory_order_relaxed);
                return;
            }
        }
    }
};

// The pool threads of one depth and the loops open there.
class Level {
  public:
    explicit Level(unsigned depth) : depth(depth) {}

    ~Level()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : threads) {
            // The program ended from inside a loop's item: that thread cannot wait for itself.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }

    void run(Job& job, unsigned helpers)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            // Loops whose items wait get their threads to themselves, as many as all the open
            // ones ask for: a thread waiting in one cannot help another.
            demand += helpers;
            grow(depth == kWaiting ? demand : helpers);
            job.seats = helpers;
            jobs.push_back(&job);
            posted.fetch_add(1, std::memory_order_release);
            if (sleeping > 0) wake.notify_all();
        }
        const unsigned outer = t_depth;
        t_depth = depth + 1;
        job.work_through();
        t_depth = outer;
        // Closed to newcomers, then left by those inside.
        std::unique_lock<std::mutex> hold(lock);
        jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
        demand -= helpers;
        job.left.wait(hold, [&] { return job.inside == 0; });
    }

  private:
    // At least n pool threads; fewer when the system refuses more (the loops need none).
    void grow(unsigned n)
    {
        while (threads.size() < n) {
            try {
                threads.emplace_back([this] { serve(); });
            } catch (...) {
                return;
            }
        }
    }

    // An open job with a seat and items left, the newest first (an inner loop that the
    // thread which opened it waits on); null when there is none. Under the lock.
    Job* open() const
    {
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
            if ((*it)->seats > 0 && (*it)->next.load(std::memory_order_relaxed) < (*it)->count)
                return *it;
        return nullptr;
    }

    void serve()
    {
        t_depth = depth + 1;
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (stopping) return;
            if (Job* job = open()) {
                --job->seats;
                ++job->inside;
                hold.unlock();
                job->work_through();
                hold.lock();
                if (--job->inside == 0) job->left.notify_all();
                continue;
            }
            // Nothing to do: look out for the next loop a while, then sleep.
            const unsigned seen = posted.load(std::memory_order_acquire);
            hold.unlock();
            for (int k = 0; k < kSpins && posted.load(std::memory_order_acquire) == seen; ++k)
                pause();
            hold.lock();
            if (posted.load(std::memory_order_acquire) != seen || stopping) continue;
            ++sleeping;
            wake.wait(hold, [&] { return stopping || posted.load() != seen; });
            --sleeping;
        }
    }

    const unsigned depth;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Job*> jobs; // open loops, oldest first
    std::vector<std::thread> threads;
    std::atomic<unsigned> posted{0}; // loops opened so far
    unsigned sleeping = 0;
    unsigned demand = 0; // the helpers the open loops ask for
    bool stopping = false;
};

// The levels, each made when first used; at the end of the program each lets its threads
// end and waits for them.
class Levels {
  public:
    Level& at(unsigned depth)
    {
        std::call_once(made[depth], [&] { levels[depth] = std::make_unique<Level>(depth); });
        return *levels[depth];
    }

  private:
    std::array<std::once_flag, kDepths + 1> made;
    std::array<std::unique_ptr<Level>, kDepths + 1> levels;
};

Levels& levels()
{
    static Levels all;
    return all;
}

} // namespace

unsigned ThreadPool::hardwareThreads()
{
    // Asked once: the count is read from the system on every call.
    static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

void ThreadPool::run(std::size_t count, unsigned threads, Call call, const void* work)
{
    const std::size_t helpers = std::min<std::size_t>(threads, count);
    if (helpers <= 1 || (t_depth >= kDepths && !t_waiting)) {
        for (std::size_t k = 0; k < count; ++k)
            call(work, k);
        return;
    }
    Job job;
    job.call = call;
    job.work = work;
    job.count = count;
    levels().at(t_waiting ? kWaiting : t_depth).run(job, static_cast<unsigned>(helpers - 1));
    if (job.fault) std::rethrow_exception(job.fault);
}

ThreadPool::Waiting::Waiting() : outer(t_waiting)
{
    t_waiting = true;
}

ThreadPool::Waiting::~Waiting()
{
    t_waiting = outer;
}
