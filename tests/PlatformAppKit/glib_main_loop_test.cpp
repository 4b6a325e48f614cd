#include "Platform/AppKit/GLibMainLoop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace glib_main_loop_test {

using platform::GLibMainLoop;
using platform::MainLoopTimer;

// Each test on a context of its own, so that nothing another test left behind
// runs, and on virtual time that only the test moves.
class GLibMainLoopTest : public ::testing::Test {
protected:
    GLibMainLoopTest()
        : context(g_main_context_new()), loop(std::make_unique<GLibMainLoop>(context, [this] { return clock; })) {}
    ~GLibMainLoopTest() override {
        if (guard) {
            g_source_destroy(guard);
            g_source_unref(guard);
        }
        loop.reset();
        g_main_context_unref(context);
    }

    // Ends a run that would otherwise hang; never reached when the test passes.
    // A plain GLib source, so that it fires even when the loop's own work is stuck.
    void watchdog() {
        guard = g_timeout_source_new_seconds(30);
        auto onTimeout = [](gpointer data) -> gboolean {
            auto* self = static_cast<GLibMainLoopTest*>(data);
            ADD_FAILURE() << "the loop did not finish in time";
            self->loop->quit();
            return G_SOURCE_CONTINUE;
        };
        g_source_set_callback(guard, onTimeout, this, nullptr);
        g_source_attach(guard, context);
    }

public:
    GSource* guard = nullptr;
    double clock = 100.0;
    GMainContext* context;
    std::unique_ptr<GLibMainLoop> loop;
    std::vector<std::string> order;
};

TEST_F(GLibMainLoopTest, PostedWorkAndTimersRunInOrderNeverInline) {
    watchdog();
    MainLoopTimer second = loop->postAfter(0.02, [&] {
        order.push_back("timer 20 ms");
        loop->quit();
    });
    MainLoopTimer first = loop->postAfter(0.01, [&] {
        order.push_back("timer 10 ms");
        loop->post([&] { order.push_back("posted by timer"); });
    });
    loop->post([&] {
        order.push_back("task 1");
        loop->post([&] {
            order.push_back("task 3");
            // Both timers fall due at once: posted work still goes first, and
            // the timers run one a turn in deadline order.
            clock += 0.02;
        });
    });
    loop->post([&] { order.push_back("task 2"); });
    EXPECT_TRUE(order.empty());

    loop->run();
    EXPECT_EQ(order, (std::vector<std::string>{"task 1", "task 2", "task 3", "timer 10 ms", "posted by timer",
                                               "timer 20 ms"}));
}

TEST_F(GLibMainLoopTest, RepeatingTimerCancelledInsideItsCallbackStopsAndOthersGoOn) {
    watchdog();
    int ticks = 0;
    MainLoopTimer cancelled = loop->postAfter(0.01, [&] { order.push_back("cancelled ran"); });
    cancelled.cancel();
    // Each tick moves the clock to the next; after the third, the cancelled
    // timer and four more ticks would have been due before the run ends.
    MainLoopTimer repeating;
    MainLoopTimer end;
    repeating = loop->addRepeatingTimer(0.0, 0.005, [&] {
        if (++ticks == 3) {
            repeating.cancel();
            end = loop->postAfter(0.02, [&] { loop->quit(); });
            clock += 0.02;
            return;
        }
        clock += 0.005;
    });
    loop->run();
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(repeating.isActive());
}

TEST_F(GLibMainLoopTest, PostsFromOtherThreadsWakeTheLoopAndKeepEachThreadsOrder) {
    watchdog();
    constexpr int perThread = 200;
    std::vector<std::pair<int, int>> received;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                loop->post([&, t, i] {
                    EXPECT_TRUE(loop->isMainThread());
                    received.emplace_back(t, i);
                    if (received.size() == 2 * perThread) loop->quit();
                });
            }
        });
    }
    loop->run();
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(2 * perThread));
    int next[2] = {0, 0};
    for (const auto& [thread, index] : received) EXPECT_EQ(index, next[thread]++);
}

TEST_F(GLibMainLoopTest, RunUntilReturnsAtItsDeadlineAndNestedRunsKeepWorkGoing) {
    watchdog();
    const double start = loop->now();
    int turns = 0;
    // Times a double holds exactly. Short of the deadline the run goes on; at it, the run ends.
    MainLoopTimer early = loop->postAfter(0.125, [&] { ++turns; });
    loop->post([&] { clock += 0.1875; });
    MainLoopTimer late = loop->postAfter(0.1875, [&] { clock += 0.0625; });
    MainLoopTimer after = loop->postAfter(0.25, [&] { ++turns; });
    loop->runUntil(start + 0.25);
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(loop->now(), start + 0.25);
    after.cancel();

    // A task waits in a nested run (as a modal dialog does) while a timer and
    // posted work go on; quit() ends the inner run only.
    MainLoopTimer inner = loop->postAfter(0.01, [&] {
        order.push_back("timer inside");
        loop->post([&] {
            order.push_back("posted inside");
            loop->quit();
        });
    });
    loop->post([&] {
        order.push_back("modal opens");
        clock += 0.01;
        loop->run();
        order.push_back("modal closed");
        loop->quit();
    });
    loop->run();
    EXPECT_EQ(order, (std::vector<std::string>{"modal opens", "timer inside", "posted inside", "modal closed"}));
}

TEST_F(GLibMainLoopTest, QuitWithNoRunEndsTheNextRunAtOnce) {
    loop->quit();
    MainLoopTimer never = loop->postAfter(0.0, [&] { order.push_back("ran"); });
    loop->run();
    EXPECT_TRUE(order.empty());
}

TEST_F(GLibMainLoopTest, OtherSourcesOnTheContextRunBesideTheLoopsWork) {
    watchdog();
    GSource* idle = g_idle_source_new();
    auto onIdle = [](gpointer data) -> gboolean {
        auto* self = static_cast<GLibMainLoopTest*>(data);
        self->order.push_back("glib idle");
        self->loop->quit();
        return G_SOURCE_REMOVE;
    };
    g_source_set_callback(idle, onIdle, this, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    loop->run();
    EXPECT_EQ(order, (std::vector<std::string>{"glib idle"}));
}

// The wiring to system uptime: a timer on the real clock comes, never early.
TEST_F(GLibMainLoopTest, OnSystemUptimeATimerEndsTheRunNoEarlierThanItsDelay) {
    loop.reset();
    loop = std::make_unique<GLibMainLoop>(context);
    watchdog();
    const double start = loop->now();
    double ranAt = 0.0;
    MainLoopTimer timer = loop->postAfter(0.01, [&] {
        ranAt = loop->now();
        loop->quit();
    });
    loop->run();
    EXPECT_GE(ranAt - start, 0.01);
}

}  // namespace glib_main_loop_test
