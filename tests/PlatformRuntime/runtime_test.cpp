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
#include "Platform/Runtime/Watch.h"

using namespace platform::rt;
using namespace std::chrono_literals;

namespace runtime_test {
struct Flag {
    bool* set;
    ~Flag() { *set = true; }
};

TEST(Runtime, SleepUntilAPassedInstantReturnsAtOnce) {
    Runtime runtime;
    const auto start = Clock::now();
    auto slept = runtime.blockOn(sleepUntil(Clock::now() - 1s));
    ASSERT_TRUE(slept);
    EXPECT_TRUE(*slept);
    EXPECT_LT(Clock::now() - start, 1s);
    auto waited = runtime.blockOn(sleepFor(15ms));
    EXPECT_GE(Clock::now() - start, 15ms);
    EXPECT_TRUE(waited && *waited);
}

TEST(Runtime, ShutdownWithALimitDestroysFramesThatDidNotEnd) {
    auto [tx, rx] = makeQueue<int>(1);
    bool unwound = false;
    {
        Runtime runtime;
        spawn(runtime.executor(), [](QueueReceiver<int> r, bool* flag) -> asio::awaitable<void> {
            Flag f{flag};
            co_await r.receive();
        }(std::move(rx), &unwound));
        ASSERT_TRUE(runtime.blockOn(sleepFor(1ms)));
        EXPECT_FALSE(runtime.shutdown(20ms));
        EXPECT_TRUE(unwound);
    }
    // A sender outliving the run time finds the queue closed and touches nothing freed.
    EXPECT_FALSE(tx.trySend(1));

    Runtime idle;
    EXPECT_TRUE(idle.shutdown(1s));
}

TEST(Runtime, AWakeUpAfterTheRunTimeIsGoneIsDropped) {
    auto [tx, rx] = makeWatch<int>(0);
    bool unwound = false;
    {
        Runtime runtime;
        spawn(runtime.executor(), [](WatchReceiver<int> r, bool* flag) -> asio::awaitable<void> {
            Flag f{flag};
            co_await r.changed();
        }(std::move(rx), &unwound));
        ASSERT_TRUE(runtime.blockOn(sleepFor(1ms)));
    }
    EXPECT_TRUE(unwound);
    std::thread([&sender = tx] { sender.send(1); }).join();
}

TEST(TcpStream, CarriesBytesBothWaysAndReportsTheEndOfTheStream) {
    Runtime runtime;
    asio::ip::tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto server = [](asio::ip::tcp::acceptor& a) -> asio::awaitable<void> {
        auto [ec, peer] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::array<char, 5> got{};
        auto [rec, n] =
            co_await asio::async_read(peer, asio::buffer(got), asio::experimental::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        co_await asio::async_write(peer, asio::buffer(got), asio::experimental::as_tuple(asio::use_awaitable));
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
