#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// The views of a hierarchy from the ray origins met so far, each made by a fill function the
// first time its origin is met and kept while the hierarchy lives (fill(view, many): many
// tells that the origin is one of many, for views that can be made smaller at some cost). A lookup
// costs one hash and a probe or two whatever the number of views (a scene of many copies of a mesh
// under transforms meets one origin per copy, on all threads): slots is an open-addressed table of
// Slots entries filled under the lock and read without it. Views are only added, never moved
// or removed, so a pointer read from a slot stays valid; an empty slot ends a probe. A view is
// filled without the lock (threads meeting the same new origin wait for it), so that the many
// views of a scene of copies are made side by side. Up to
// Most views go in the table (Most well below Slots, so that probes stay short); views beyond
// that are kept too, and found under the lock, up to Limit views in all (0: no limit), after
// which find gives nullptr for new origins.
template <class View, unsigned Most, unsigned Slots, unsigned Limit = 0> class OriginViews {
    static_assert((Slots & (Slots - 1)) == 0 && Most < Slots, "a power of two, never full");

  public:
    template <class Fill> const View* find(const float origin[3], const Fill& fill)
    {
        const unsigned start = slotOf(origin);
        for (unsigned k = start;; k = (k + 1) & (Slots - 1)) {
            const View* v = slots[k].load(std::memory_order_acquire);
            if (!v) break;
            if (same(v, origin)) return v;
        }
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (const View* v = lookedUp(start, origin)) return v;
            // Another thread making this origin's view: wait for it rather than make it twice.
            bool pending = false;
            for (const View* v : making)
                pending = pending || same(v, origin);
            if (!pending) break;
            made_one.wait(hold);
        }
        if (Limit != 0 && views.size() + making.size() >= Limit) return nullptr;
        // Made without the lock, so that the views of other origins are made meanwhile.
        auto view = std::make_unique<View>();
        std::memcpy(view->origin, origin, sizeof view->origin);
        making.push_back(view.get());
        // Past the first few views (a camera, a light or two), the origin is one of many.
        const bool many = views.size() + making.size() > kFew;
        hold.unlock();
        try {
            fill(view.get(), many);
        } catch (...) {
            hold.lock();
            making.erase(std::find(making.begin(), making.end(), view.get()));
            made_one.notify_all();
            throw;
        }
        hold.lock();
        making.erase(std::find(making.begin(), making.end(), view.get()));
        const View* made = view.get();
        views.push_back(std::move(view));
        if (views.size() <= Most) {
            unsigned k = start;
            while (slots[k].load(std::memory_order_relaxed))
                k = (k + 1) & (Slots - 1);
            slots[k].store(made, std::memory_order_release);
        } else {
            overflow.push_back(made);
        }
        made_one.notify_all();
        return made;
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return views.size();
    }

    // Calls f on every view made so far, under the lock.
    template <class F> void each(const F& f) const
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& v : views)
            f(*v);
    }

  private:
    static constexpr std::size_t kFew = 4;
    // The view of origin among those made, under the lock.
    const View* lookedUp(unsigned start, const float origin[3]) const
    {
        for (unsigned k = start;; k = (k + 1) & (Slots - 1)) {
            const View* v = slots[k].load(std::memory_order_relaxed);
            if (!v) break;
            if (same(v, origin)) return v;
        }
        for (const View* v : overflow)
            if (same(v, origin)) return v;
        return nullptr;
    }
    static bool same(const View* v, const float origin[3])
    {
        return std::memcmp(v->origin, origin, sizeof v->origin) == 0;
    }
    static unsigned slotOf(const float origin[3])
    {
        std::uint32_t bits[3];
        std::memcpy(bits, origin, sizeof bits);
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (std::uint32_t b : bits) {
            h ^= b;
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        return static_cast<unsigned>(h) & (Slots - 1);
    }

    mutable std::mutex lock;
    std::vector<std::unique_ptr<View>> views;
    std::vector<const View*> overflow;
    std::vector<const View*> making; // being filled, without the lock
    std::condition_variable made_one;
    std::atomic<const View*> slots[Slots] = {};
};
