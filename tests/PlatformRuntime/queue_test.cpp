/*
 * Exercises the queue from both ends: plain calls on one thread, awaited receives driven by a
 * Runtime, senders on other threads, and a bare io_context torn down under a parked receive. Items
 * enter through trySend, which reports failure as a value, and leave through tryReceive or an
 * awaited receive that yields an empty optional at the end. A loop that drains with receive
 * therefore ends only after a close or once the last sender is gone, and the tests bring about one
 * of the two.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "Platform/Runtime/Queue.h"
#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "tests/PlatformRuntime/VirtualRun.h"

using namespace platform::rt;
using namespace std::chrono_literals;

TEST(Queue, SendFailsWhenFullOrClosedAndCloseKeepsItemsReadable) {
    auto [tx, rx] = makeQueue<int>(2);
    ASSERT_TRUE(tx.trySend(1));
    ASSERT_TRUE(tx.trySend(2));
    auto full = tx.trySend(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), SendFailure::Full);

    // Both slots are still taken at this point, so the next send could fail for either reason;
    // expecting Closed pins down that a closed queue is reported ahead of a full one.
    rx.close();
    auto closed = tx.trySend(4);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), SendFailure::Closed);
    EXPECT_TRUE(tx.isClosed());

    EXPECT_EQ(rx.tryReceive(), 1);
    EXPECT_EQ(rx.tryReceive(), 2);
    EXPECT_EQ(rx.tryReceive(), std::nullopt);
}

TEST(Queue, ReceiveDrainsThenEndsAfterCloseOrWhenSendersAreGone) {
    Runtime runtime;
    {
        auto [tx, rx] = makeQueue<int>(8);
        ASSERT_TRUE(tx.trySend(7));
        ASSERT_TRUE(tx.trySend(8));
        // tx is still alive here, so only this close can end the loop below: it gets 7, then 8,
        // then nothing.
        rx.close();
        auto got = runtime.blockOn([](QueueReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            while (auto v = co_await r.receive()) out.push_back(*v);
            co_return out;
        }(rx));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (std::vector<int>{7, 8}));
    }
    {
        auto [tx, rx] = makeQueue<int>(8);
        ASSERT_TRUE(tx.trySend(1));
        // The last sender goes away on another thread while the receiver waits.
        std::thread dropper([sender = std::move(tx)]() mutable { auto gone = std::move(sender); });
        auto got = runtime.blockOn([](QueueReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            while (auto v = co_await r.receive()) out.push_back(*v);
            co_return out;
        }(rx));
        // Joined before the assertions because a failing ASSERT returns from the test, and
        // destroying a joinable thread terminates the process.
        dropper.join();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (std::vector<int>{1}));
    }
}

TEST(Queue, ProducersOnOtherThreadsWakeTheWaitingReceiver) {
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    Runtime runtime;
    // Room for all 4 * 500 = 2000 items, so no send can fail as full, however late the receiver
    // runs.
    auto [tx, rx] = makeQueue<std::pair<int, int>>(kThreads * kEach);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t, sender = tx] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.trySend({t, i}));
        });
    }
    { auto drop = std::move(tx); }
    // The test's own sender was dropped just above; had it stayed, the loop would wait forever
    // after the last producer finished.
    auto got = runtime.blockOn([](QueueReceiver<std::pair<int, int>>& r) -> asio::awaitable<std::vector<int>> {
        // Slot t holds the number expected next from producer t. Order is checked per producer
        // only, since items of different threads may interleave freely.
        std::vector<int> next(kThreads, 0);
        while (auto item = co_await r.receive()) {
            auto [t, i] = *item;
            if (next[static_cast<std::size_t>(t)] != i) co_return std::vector<int>{};  // out of order for its producer
            ++next[static_cast<std::size_t>(t)];
        }
        co_return next;
    }(rx));
    for (auto& p : producers) p.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::vector<int>(kThreads, kEach));
}

TEST(Queue, CloseRacingSendersLosesNoAcceptedItem) {
    // The capacity of 1048576 exceeds the 4 * 20000 = 80000 possible sends, which leaves the close
    // as the only reason for a send to fail.
    auto [tx, rx] = makeQueue<int>(1 << 20);
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, sender = tx] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 20000; ++i) {
                if (!sender.trySend(i)) return;
                // Counted after the send has succeeded, so the count can briefly lag behind what
                // the receiver has taken; the two are compared only once the threads are joined.
                ++accepted;
            }
        });
    }
    go = true;
    int received = 0;
    while (received < 1000) {
        if (rx.tryReceive()) ++received;
    }
    rx.close();
    // The join has to come before the last drain: from here on no sender can add an item, and the
    // accepted count is final.
    for (auto& s : senders) s.join();
    while (rx.tryReceive()) ++received;
    EXPECT_EQ(received, accepted.load());
}

TEST(Queue, ReceiveThatLosesARaceTakesNoItem) {
    Runtime runtime(RuntimeClock::Virtual);
    auto [tx, rx] = makeQueue<int>(4);
    // The receive waits, loses to the timer, and a later item stays queued.
    auto first = platform::rt::test::endsAfter(runtime, 10ms, race(rx.receive(), sleepFor(10ms)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index(), 1u);
    // Sent after the receive has lost. If that receive were still registered it could take the 5,
    // and the last check would find the queue empty.
    ASSERT_TRUE(tx.trySend(5));
    // An immediate winner ahead of the receive: the queued item is left alone.
    auto second = runtime.blockOn(race([]() -> asio::awaitable<int> { co_return 1; }(), rx.receive()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index(), 0u);
    EXPECT_EQ(rx.tryReceive(), 5);
}

// A context torn down with a receive still parked destroys its frame after the
// receiver and the senders may both be gone: the frame must not touch freed state.
TEST(Queue, AReceiveParkedAtTeardownOutlivesItsQueueSafely) {
    auto context = std::make_unique<asio::io_context>(1);
    // Held on the heap so that both ends can be destroyed at a chosen moment, ahead of the
    // context.
    auto queue = std::make_unique<std::pair<QueueSender<int>, QueueReceiver<int>>>(makeQueue<int>(1));
    auto* receiver = &queue->second;
    asio::co_spawn(
        *context, [receiver]() -> asio::awaitable<void> { co_await receiver->receive(); }, asio::detached);
    // Runs the coroutine up to its wait and returns. Without it no receive would be parked when
    // the queue goes.
    context->poll();
    queue.reset();
    context.reset();  // destroys the parked frame; ASan reports a use after free if it reaches the queue
}
