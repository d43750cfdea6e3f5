#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// The view of the hierarchy from origin, made by fill(View*) the first time that origin is met;
// nullptr once Most views exist. known lists the views made for lookups without the lock; views
// are only added, so a pointer read from known stays valid.
template <class View, unsigned Most, class Fill>
const View* viewOfOrigin(const float origin[3], std::mutex& lock,
                         std::vector<std::unique_ptr<View>>& views,
                         std::atomic<const View*> (&known)[Most],
                         std::atomic<unsigned>& known_count, const Fill& fill)
{
    auto same = [&](const View* v) {
        return v && std::memcmp(v->origin, origin, sizeof v->origin) == 0;
    };
    const unsigned seen = known_count.load(std::memory_order_acquire);
    for (unsigned k = 0; k < seen; ++k) {
        const View* v = known[k].load(std::memory_order_acquire);
        if (same(v)) return v;
    }
    if (seen >= Most) return nullptr;
    std::lock_guard<std::mutex> hold(lock);
    const View* found = nullptr;
    for (const auto& v : views)
        if (same(v.get())) found = v.get();
    if (!found) {
        if (views.size() >= Most) return nullptr;
        auto view = std::make_unique<View>();
        std::memcpy(view->origin, origin, sizeof view->origin);
        fill(view.get());
        found = view.get();
        views.push_back(std::move(view));
        known[views.size() - 1].store(found, std::memory_order_release);
        known_count.store(static_cast<unsigned>(views.size()), std::memory_order_release);
    }
    return found;
}
