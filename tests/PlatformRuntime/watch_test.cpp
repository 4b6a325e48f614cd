#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Platform/Runtime/Race.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/Watch.h"
#include "tests/PlatformRuntime/VirtualRun.h"

using namespace platform::rt;
using namespace std::chrono_literals;

TEST(Watch, ReceiversStartAtTheCurrentValueAndSeeLaterChanges) {
    Runtime runtime(RuntimeClock::Virtual);
    auto [tx, rx] = makeWatch<int>(1);
    tx.send(2);
    auto late = tx.subscribe();
    EXPECT_TRUE(rx.hasChanged());
    EXPECT_FALSE(late.hasChanged());
    EXPECT_EQ(late.current(), 2);

    auto changed = runtime.blockOn(rx.changed());
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_FALSE(rx.hasChanged());

    // A late receiver waits for the next value.
    auto waited = platform::rt::test::endsAfter(runtime, 10ms, race(late.changed(), sleepFor(10ms)));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->index(), 1u);
}

TEST(Watch, ClosesWithItsLastSenderAfterUnseenValues) {
    Runtime runtime;
    auto [tx, rx] = makeWatch<int>(0);
    auto copy = tx;
    tx.send(5);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.isClosed());
    { auto gone = std::move(copy); }
    EXPECT_TRUE(rx.isClosed());
    // The unseen value comes first, then the close.
    EXPECT_TRUE(*runtime.blockOn(rx.changed()));
    EXPECT_EQ(rx.current(), 5);
    EXPECT_FALSE(*runtime.blockOn(rx.changed()));
}

TEST(Watch, SendIfReceiversAndModifyOnlyChangeWhenTheyShould) {
    WatchSender<int> tx(1);
    EXPECT_EQ(tx.receiverCount(), 0u);
    EXPECT_FALSE(tx.sendIfReceivers(2));
    EXPECT_EQ(tx.current(), 1);

    auto rx = tx.subscribe();
    auto rx2 = rx;
    EXPECT_EQ(tx.receiverCount(), 2u);
    EXPECT_TRUE(tx.sendIfReceivers(3));
    EXPECT_TRUE(rx.hasChanged());
    EXPECT_EQ(rx.currentAndMarkSeen(), 3);

    EXPECT_FALSE(tx.modify([](int& v) { return v == 99 ? (v = 0, true) : false; }));
    EXPECT_FALSE(rx.hasChanged());
    EXPECT_TRUE(tx.modify([](int& v) { return ++v, true; }));
    EXPECT_TRUE(rx.hasChanged());
    EXPECT_EQ(rx.current(), 4);
}

TEST(Watch, SendsFromAnotherThreadWakeTheWaiterUntilTheLastValue) {
    constexpr int kLast = 2000;
    Runtime runtime;
    auto [tx, rx] = makeWatch<int>(0);
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= kLast; ++i) tx.send(i);
    });
    auto seen = runtime.blockOn([](WatchReceiver<int>& r) -> asio::awaitable<int> {
        int last = 0;
        while (co_await r.changed()) {
            int v = r.current();
            if (v < last) co_return -1;  // values never go back
            last = v;
        }
        co_return last;
    }(rx));
    sender.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, kLast);
}

// A context torn down with a waiter still parked destroys the waiter's frame after
// the receiver and the sender may both be gone: the frame must not touch freed state.
TEST(Watch, AWaiterParkedAtTeardownOutlivesItsReceiverSafely) {
    auto context = std::make_unique<asio::io_context>(1);
    auto channel = std::make_unique<std::pair<WatchSender<int>, WatchReceiver<int>>>(makeWatch<int>(0));
    auto* receiver = &channel->second;
    asio::co_spawn(
        *context, [receiver]() -> asio::awaitable<void> { co_await receiver->changed(); }, asio::detached);
    context->poll();
    channel.reset();
    context.reset();  // destroys the parked frame; ASan reports a use after free if it reaches the channel
}
