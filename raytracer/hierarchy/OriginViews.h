#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace originviews {

// A thread's claim on the one view it is using, in tables that give views back (see
// OriginViews::giveBack): a view given back is freed only once no claim names it. One claim
// per thread, taken on its first lookup and released when the thread ends.
struct alignas(64) Claim {
    std::atomic<const void*> view{nullptr};
    std::atomic<bool> taken{false};
};
constexpr int kClaims = 1024;
// Past this many views (a camera, a light or two), a table's origins are among many.
constexpr std::size_t kFew = 4;
inline Claim* claims()
{
    static Claim all[kClaims];
    return all;
}
// Set for good when some thread found no claim free, or wanted two views at once: from then on
// no view given back is freed (they are kept until their table ends), as a view may be in use
// unseen.
inline std::atomic<bool>& unclaimed()
{
    static std::atomic<bool> flag{false};
    return flag;
}
inline Claim* myClaim()
{
    struct Mine {
        Claim* claim = nullptr;
        Mine()
        {
            for (int k = 0; k < kClaims && !claim; ++k) {
                bool free = false;
                if (claims()[k].taken.compare_exchange_strong(free, true)) claim = &claims()[k];
            }
            if (!claim) unclaimed().store(true);
        }
        ~Mine()
        {
            if (!claim) return;
            claim->view.store(nullptr);
            claim->taken.store(false);
        }
    };
    thread_local Mine mine;
    return mine.claim;
}

// Hands the free memory of the process's heaps back to the system. Making a view of one of
// many origins frees about as much again in scratch lists, and a view given back is freed by
// whichever thread gives it back, in the middle of some thread's heap: that memory stays the
// process's (and counts in its size) until a later view made on the same heap reuses it.
// Called without any lock of a table; it costs a walk over the heaps' free lists.
inline void returnFreeMemory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace originviews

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
//
// A table told to give views back (giveBack) keeps the views of many origins up to a number of
// bytes, giving back the least recently found beyond it, and makes a view again when its origin
// comes back: rays of a render meet a copy of a mesh in a few neighbouring pieces of the image,
// so few views are in use at once. Such a table is read through hold, whose Held keeps its view
// alive (each thread names the view it uses in its claim, and a view given back is freed only
// when no claim names it); a thread holds one view at a time.
template <class View, unsigned Most, unsigned Slots, unsigned Limit = 0> class OriginViews {
    static_assert((Slots & (Slots - 1)) == 0 && Most < Slots, "a power of two, never full");

  public:
    // A view kept alive while this lives.
    class Held {
      public:
        Held() = default;
        Held(const View* v, originviews::Claim* c) : v(v), c(c) {}
        Held(Held&& o) noexcept : v(o.v), c(o.c) { o.c = nullptr; }
        Held& operator=(Held&& o) noexcept
        {
            release();
            v = o.v;
            c = o.c;
            o.c = nullptr;
            return *this;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { release(); }
        const View* get() const { return v; }

      private:
        void release()
        {
            if (c) c->view.store(nullptr, std::memory_order_release);
            c = nullptr;
        }
        const View* v = nullptr;
        originviews::Claim* c = nullptr;
    };

    // Past the first few views, keeps those of many origins up to about bytes (as size_of counts
    // a view), giving back the least recently found; the bytes grow by half when views given back
    // are made again too often (more in use at once than they hold).
    void giveBack(std::size_t bytes, std::size_t (*size_of)(const View&))
    {
        std::lock_guard<std::mutex> hold(lock);
        budget = bytes;
        sizeOf = size_of;
        budget_set.store(bytes != 0, std::memory_order_relaxed);
    }

    // Every origin from now on is one of many (fill is told so), not only those past the first
    // few: for a hierarchy known to meet many origins (a mesh placed many times).
    void allOfMany()
    {
        std::lock_guard<std::mutex> hold(lock);
        all_many = true;
    }

    // The view of origin, kept alive while the Held lives: for tables that give views back.
    template <class Fill> Held hold(const float origin[3], const Fill& fill)
    {
        originviews::Claim* claim =
            budget_set.load(std::memory_order_relaxed) ? originviews::myClaim() : nullptr;
        if (claim && claim->view.load(std::memory_order_relaxed)) {
            originviews::unclaimed().store(true); // a second view at once: unseen from now on
            claim = nullptr;
        }
        const View* v = lookup(origin, fill, claim);
        return Held(v, v ? claim : nullptr);
    }

    template <class Fill> const View* find(const float origin[3], const Fill& fill)
    {
        return lookup(origin, fill, nullptr);
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return views.size();
    }

    // Views made so far, and of them made again after being given back.
    std::size_t made() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return made_total;
    }
    std::size_t madeAgain() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return made_again;
    }

    // Calls f on every view made so far, under the lock.
    template <class F> void each(const F& f) const
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& v : views)
            f(*v);
    }

  private:
    template <class Fill>
    const View* lookup(const float origin[3], const Fill& fill, originviews::Claim* claim)
    {
        const unsigned start = slotOf(origin);
    probe:
        for (unsigned k = start, steps = 0; steps < Slots; k = (k + 1) & (Slots - 1), ++steps) {
            const View* v = slots[k].load(std::memory_order_acquire);
            if (!v) break;
            if (v == gone()) continue;
            if (claim) {
                // Claimed, then still there: not freed before the claim is dropped.
                claim->view.store(v, std::memory_order_seq_cst);
                if (slots[k].load(std::memory_order_seq_cst) != v) goto probe;
            }
            if (same(v, origin)) {
                const unsigned now = made_count.load(std::memory_order_relaxed);
                if (uses[k].load(std::memory_order_relaxed) != now)
                    uses[k].store(now, std::memory_order_relaxed);
                return v;
            }
        }
        if (claim) claim->view.store(nullptr, std::memory_order_release);
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            // Under the lock no view is given back: claimed before the lock is let go.
            if (const View* v = lookedUp(start, origin)) {
                if (claim) claim->view.store(v, std::memory_order_seq_cst);
                return v;
            }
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
        const bool many = all_many || made_total + making.size() > originviews::kFew;
        ++made_total;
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
        if (in_slots + gone_slots < Most) {
            unsigned k = start;
            while (slots[k].load(std::memory_order_relaxed) &&
                   slots[k].load(std::memory_order_relaxed) != gone())
                k = (k + 1) & (Slots - 1);
            if (slots[k].load(std::memory_order_relaxed)) --gone_slots;
            uses[k].store(made_count.fetch_add(1, std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
            slots[k].store(made, std::memory_order_release);
            ++in_slots;
        } else {
            overflow.push_back(made);
        }
        if (claim) claim->view.store(made, std::memory_order_seq_cst);
        // Every few views of many origins made, their scratch and the views given back are
        // handed back to the system.
        bool hand_back = false;
        if (budget != 0 && many) {
            keepWithin(made, origin);
            hand_back = ++made_since_return == kReturnEvery;
            if (hand_back) made_since_return = 0;
        }
        made_one.notify_all();
        hold.unlock();
        if (hand_back) originviews::returnFreeMemory();
        return made;
    }

    static constexpr std::size_t kReturnEvery = 8;

    // Under the lock, with made just added: gives views of many origins back, least recently
    // found first, until those kept fit the budget, and frees those no claim names.
    void keepWithin(const View* made, const float origin[3])
    {
        std::array<float, 3> name;
        std::memcpy(name.data(), origin, sizeof(float) * 3);
        if (given_origins.count(name)) {
            // Made again: more views in use at once than the budget holds.
            if (++made_again * 4 > made_total && made_total >= 64) {
                budget += budget / 2;
                made_again = 0;
            }
        }
        kept_bytes += sizes[made] = sizeOf(*made);
        while (kept_bytes > budget && sizes.size() > 1) {
            // The least recently found, other than the one just made.
            const View* victim = nullptr;
            unsigned victim_slot = Slots, oldest = 0;
            for (const auto& entry : sizes) {
                if (entry.first == made) continue;
                const unsigned k = slotHolding(entry.first);
                const unsigned age = k == Slots ? ~0u
                                                : made_count.load(std::memory_order_relaxed) -
                                                      uses[k].load(std::memory_order_relaxed);
                if (!victim || age > oldest) {
                    victim = entry.first;
                    victim_slot = k;
                    oldest = age;
                }
            }
            if (victim_slot != Slots) {
                slots[victim_slot].store(gone(), std::memory_order_seq_cst);
                --in_slots;
                ++gone_slots;
            } else {
                overflow.erase(std::find(overflow.begin(), overflow.end(), victim));
            }
            std::array<float, 3> victim_name;
            std::memcpy(victim_name.data(), victim->origin, sizeof(float) * 3);
            given_origins.insert(victim_name);
            kept_bytes -= sizes[victim];
            sizes.erase(victim);
            for (auto it = views.begin(); it != views.end(); ++it)
                if (it->get() == victim) {
                    given.push_back(std::move(*it));
                    views.erase(it);
                    break;
                }
        }
        if (originviews::unclaimed().load()) return;
        // Freed when no claim names them: a claim set after this sees the view gone.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::set<const void*> claimed;
        for (int k = 0; k < originviews::kClaims; ++k)
            if (const void* v = originviews::claims()[k].view.load(std::memory_order_seq_cst))
                claimed.insert(v);
        given.erase(std::remove_if(given.begin(), given.end(),
                                   [&](const std::unique_ptr<View>& v) {
                                       return claimed.count(v.get()) == 0;
                                   }),
                    given.end());
    }

    // The slot holding view v, or Slots (in overflow).
    unsigned slotHolding(const View* v) const
    {
        for (unsigned k = slotOf(v->origin), steps = 0; steps < Slots;
             k = (k + 1) & (Slots - 1), ++steps) {
            const View* at = slots[k].load(std::memory_order_relaxed);
            if (!at) break;
            if (at == v) return k;
        }
        return Slots;
    }

    // The mark of a slot whose view was given back: probes go on past it.
    static const View* gone()
    {
        static const char mark = 0;
        return reinterpret_cast<const View*>(&mark);
    }
    // The view of origin among those made, under the lock.
    const View* lookedUp(unsigned start, const float origin[3]) const
    {
        for (unsigned k = start, steps = 0; steps < Slots; k = (k + 1) & (Slots - 1), ++steps) {
            const View* v = slots[k].load(std::memory_order_relaxed);
            if (!v) break;
            if (v != gone() && same(v, origin)) return v;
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
    std::size_t in_slots = 0, gone_slots = 0;
    std::size_t made_total = 0, made_again = 0;
    bool all_many = false;
    // Giving views back: per slot, made_count when its view was last found there.
    std::atomic<unsigned> made_count{0};
    std::atomic<unsigned> uses[Slots] = {};
    std::size_t budget = 0, kept_bytes = 0;
    std::atomic<bool> budget_set{false};
    std::size_t (*sizeOf)(const View&) = nullptr;
    std::unordered_map<const View*, std::size_t> sizes; // the views that may be given back
    std::vector<std::unique_ptr<View>> given;           // given back, still claimed
    std::size_t made_since_return = 0; // views of many origins made since returnFreeMemory
    std::set<std::array<float, 3>> given_origins;
};
