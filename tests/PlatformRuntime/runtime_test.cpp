/*
 * Covers the sleeps of a Runtime, its shutdown, the fate of work still parked when it ends, and a
 * TCP echo over loopback. Work enters through spawn, which needs the loop to turn before it gets
 * anywhere, or through blockOn, which drives the loop and hands back the result. On virtual time,
 * tests that spawn call advance(0ns) first, so that the coroutine has reached its wait before the
 * runtime is taken down.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Platform/Runtime/Queue.h"
#include "Platform/Runtime/Runtime.h"
#include "Platform/Runtime/TaskSet.h"
#include "Platform/Runtime/TcpStream.h"
#include "Platform/Runtime/VirtualTime.h"
#include "Platform/Runtime/Watch.h"
#include "tests/PlatformRuntime/VirtualRun.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace runtime_test {
// Shows that the owning frame is gone, whether it returned or was destroyed while parked.
struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

TEST(Runtime, SleepsEndAtTheirInstantOnVirtualTime) {
    Runtime runtime(RuntimeClock::Virtual);
    auto& time = *runtime.virtualTime();
    // An instant in the past and the present instant both end the sleep without any time passing.
    for (const auto passed : {-1s, 0s}) {
        EXPECT_EQ(test::endsAfter(runtime, 0ns, sleepUntil(time.now() + passed)), true) << passed.count();
    }
    EXPECT_EQ(test::endsAfter(runtime, 15ms, sleepUntil(time.now() + 15ms)), true);
    EXPECT_EQ(test::endsAfter(runtime, 15ms, sleepFor(15ms)), true);
}

TEST(Runtime, SleepsWaitOnTheSteadyClock) {
    Runtime runtime;
    auto passed = runtime.blockOn(sleepUntil(Clock::now() - 1s));
    // The first operand says that blockOn finished, the second that the sleep itself reported
    // true.
    EXPECT_TRUE(passed && *passed);
    const auto start = Clock::now();
    auto waited = runtime.blockOn(sleepFor(15ms));
    EXPECT_GE(Clock::now() - start, 15ms);
    EXPECT_TRUE(waited && *waited);
}

TEST(Runtime, ShutdownRunsWorkForItsLimitThenDestroysFramesThatDidNotEnd) {
    // The rows surround the 20 ms limit: work due exactly at it still finishes, work due one
    // nanosecond later does not. The maximum duration is only a marker that selects the receive;
    // nothing sleeps for it.
    struct Case {
        const char* what;
        Clock::duration sleep;  // none: a receive that never ends
        bool finished;
    };
    for (const Case c : {Case{"a sleep due at the limit", 20ms, true}, Case{"a sleep due after it", 20ms + 1ns, false},
                         Case{"a receive", Clock::duration::max(), false}}) {
        // The receiver moves into the coroutine's parameters, so it dies with the frame. That is
        // why the sender finds the queue closed afterwards, in the sleeping cases too.
        auto [tx, rx] = makeQueue<int>(1);
        bool unwound = false;
        {
            Runtime runtime(RuntimeClock::Virtual);
            spawn(runtime.executor(),
                  [](QueueReceiver<int> r, Clock::duration sleep, bool* flag) -> asio::awaitable<void> {
                      Flag f{flag};
                      if (sleep == Clock::duration::max()) {
                          co_await r.receive();
                      } else {
                          co_await sleepFor(sleep);
                      }
                  }(std::move(rx), c.sleep, &unwound));
            // Starts the sleep before shutdown begins, so that its 20 ms and the limit count from
            // the same instant.
            runtime.virtualTime()->advance(0ns);
            EXPECT_EQ(runtime.shutdown(20ms), c.finished) << c.what;
            // Checked while the Runtime still exists: shutdown itself has to destroy the leftover
            // frame, not the destructor that follows.
            EXPECT_TRUE(unwound) << c.what;
        }
        // A sender outliving the run time finds the queue closed and touches nothing freed.
        EXPECT_FALSE(tx.trySend(1)) << c.what;
    }
}

TEST(Runtime, ShutdownOnTheSteadyClockReportsWhetherWorkWasLeft) {
    auto [tx, rx] = makeQueue<int>(1);
    Runtime runtime;
    spawn(runtime.executor(),
          [](QueueReceiver<int> r) -> asio::awaitable<void> { co_await r.receive(); }(std::move(rx)));
    // The sender is alive but sends nothing, so the receive can neither get an item nor see the
    // end of the queue within the limit.
    EXPECT_FALSE(runtime.shutdown(1ms));

    Runtime idle;
    EXPECT_TRUE(idle.shutdown(1s));
}

TEST(Runtime, AWakeUpAfterTheRunTimeIsGoneIsDropped) {
    // Made outside the block so that the sender outlives the runtime on which its receiver was
    // waiting.
    auto [tx, rx] = makeWatch<int>(0);
    bool unwound = false;
    {
        Runtime runtime(RuntimeClock::Virtual);
        spawn(runtime.executor(), [](WatchReceiver<int> r, bool* flag) -> asio::awaitable<void> {
            Flag f{flag};
            co_await r.changed();
        }(std::move(rx), &unwound));
        runtime.virtualTime()->advance(0ns);
    }
    EXPECT_TRUE(unwound);
    std::thread([&sender = tx] { sender.send(1); }).join();
}

TEST(TcpStream, CarriesBytesBothWaysAndReportsTheEndOfTheStream) {
    Runtime runtime;
    // Port 0 lets the system choose a free port, which the client learns from local_endpoint. The
    // acceptor already listens here, so the client may connect before the server coroutine has
    // run.
    asio::ip::tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto server = [](asio::ip::tcp::acceptor& a) -> asio::awaitable<void> {
        // With as_tuple an error arrives as a value to test and is not thrown out of the
        // coroutine.
        auto [ec, peer] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::array<char, 5> got{};
        // Completes only when all five bytes of the buffer are filled, the length of "hello",
        // however the stream was split.
        auto [rec, n] =
            co_await asio::async_read(peer, asio::buffer(got), asio::experimental::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        co_await asio::async_write(peer, asio::buffer(got), asio::experimental::as_tuple(asio::use_awaitable));
        // Closing gives the client its end of stream; while the connection stayed open its read
        // loop would wait for more.
        peer.close();
    };
    spawn(runtime.executor(), server(acceptor));
    auto result = runtime.blockOn([](asio::ip::tcp::endpoint at) -> asio::awaitable<std::string> {
        auto stream = co_await TcpStream::connect(at);
        if (!stream) co_return "connect failed";
        const std::string hello = "hello";
        if (!co_await (*stream)->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())))
            co_return "write failed";
        if (!co_await (*stream)->flush()) co_return "flush failed";
        std::string echoed;
        std::array<std::uint8_t, 16> buf{};
        // One read may bring only part of the text, say 2 bytes and then 3, so the pieces are
        // appended until a read of 0 bytes marks the end.
        for (;;) {
            auto n = co_await (*stream)->readSome(buf);
            if (!n) co_return "read failed";
            if (*n == 0) break;
            echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return echoed;
    }(acceptor.local_endpoint()));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "hello");
}

}  // namespace runtime_test
