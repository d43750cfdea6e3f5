// The table of per-origin views: every origin gets exactly one view however many are met,
// from however many threads, and the same view is found again for it, beyond the part of the
// table read without the lock too; past the limit new origins get none.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OriginViews.h"

namespace {

struct View {
    float origin[3];
    int made;
};

TEST(OriginViews, OneViewPerOriginFoundAgainPastTheLockFreePart)
{
    OriginViews<View, 64, 128> views; // 64 in the table, the rest under the lock
    std::atomic<int> fills{0};
    auto origin = [](int k, float o[3]) {
        o[0] = static_cast<float>(k % 7) * 0.5f;
        o[1] = -static_cast<float>(k / 7);
        o[2] = k % 3 == 0 ? -0.0f : 1e-30f * static_cast<float>(k);
    };
    constexpr int kOrigins = 300;
    std::vector<std::thread> threads;
    std::vector<std::vector<const View*>> seen(4, std::vector<const View*>(kOrigins));
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int pass = 0; pass < 2; ++pass)
                for (int j = 0; j < kOrigins; ++j) {
                    const int k = (j * 37 + t * 11) % kOrigins;
                    float o[3];
                    origin(k, o);
                    const View* v = views.find(o, [&](View* made, bool) { made->made = fills++; });
                    ASSERT_NE(v, nullptr);
                    if (pass == 1) {
                        EXPECT_EQ(v, seen[t][k]) << "origin " << k;
                    }
                    seen[t][k] = v;
                }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(fills.load(), kOrigins);
    EXPECT_EQ(views.count(), std::size_t(kOrigins));
    for (int k = 0; k < kOrigins; ++k) {
        float o[3];
        origin(k, o);
        for (int t = 1; t < 4; ++t)
            EXPECT_EQ(seen[t][k], seen[0][k]) << "origin " << k;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(seen[0][k]->origin[i], o[i]);
    }
    // 0 and -0 are different origins to the bit (the rays carry their own bits).
    const float plus[3] = {0, 0, 0}, minus[3] = {-0.0f, 0, 0};
    EXPECT_NE(views.find(plus, [](View*, bool) {}), views.find(minus, [](View*, bool) {}));
}

TEST(OriginViews, NoNewViewPastTheLimit)
{
    OriginViews<View, 2, 4, 3> views;
    const float a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 9}, d[3] = {0, 0, 1};
    int fills = 0;
    auto fill = [&](View*, bool) { ++fills; };
    const View* first = views.find(a, fill);
    ASSERT_NE(views.find(b, fill), nullptr);
    ASSERT_NE(views.find(c, fill), nullptr);
    EXPECT_EQ(views.find(d, fill), nullptr);
    EXPECT_EQ(views.find(a, fill), first);
    EXPECT_EQ(fills, 3);
}

} // namespace

// A table that gives views back: many threads meet more origins than it keeps, each reading its
// view while it holds it (a view freed under a holder shows here, and in the sanitizer build);
// views come back, made again, and the table keeps about its budget.
TEST(OriginViews, ViewsGivenBackStayWholeWhileHeldAndAreMadeAgain)
{
    struct Counted {
        float origin[3];
        int made;
        std::vector<int> body; // freed memory would be read here
    };
    OriginViews<Counted, 64, 128> views;
    views.giveBack(6, [](const Counted& v) { return v.body.size(); }); // three views' worth
    std::atomic<int> fills{0};
    constexpr int kOrigins = 40;
    std::vector<std::thread> threads;
    std::atomic<bool> wrong{false};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int j = 0; j < 400; ++j) {
                const int k = (j * 7 + t * 13) % kOrigins;
                const float o[3] = {static_cast<float>(k), 1, 2};
                const auto held = views.hold(o, [&](Counted* v, bool) {
                    v->made = fills++;
                    v->body.assign(2, k);
                });
                const Counted* v = held.get();
                if (!v || v->origin[0] != o[0]) {
                    wrong = true;
                    continue;
                }
                for (int pass = 0; pass < 50; ++pass)
                    for (int x : v->body)
                        if (x != k) wrong = true;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_GT(views.madeAgain(), std::size_t(0));
    EXPECT_EQ(views.made(), static_cast<std::size_t>(fills.load()));
    EXPECT_GT(fills.load(), kOrigins);
    EXPECT_LE(views.count(), std::size_t(kOrigins));

    // Origins met a few times each and then no more (as a render passes copies): the first few
    // views are kept, then only what the budget holds.
    OriginViews<Counted, 64, 128> passing;
    passing.giveBack(6, [](const Counted& v) { return v.body.size(); });
    for (int k = 0; k < 200; ++k)
        for (int again = 0; again < 3; ++again) {
            const float o[3] = {static_cast<float>(k), 0, 0};
            const auto held = passing.hold(o, [&](Counted* v, bool) { v->body.assign(2, k); });
            ASSERT_EQ(held.get()->body[0], k);
        }
    EXPECT_EQ(passing.made(), std::size_t(200));
    EXPECT_EQ(passing.madeAgain(), std::size_t(0));
    EXPECT_LE(passing.count(), std::size_t(4 + 3));
}
