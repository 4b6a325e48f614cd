// A blocked bootstrap on the real daemon: its only directory sources are on
// closed loopback ports. Tor needs ten refusals before it calls that a blockage.
// With authorities alone it tries one at a time on a random, doubling back-off,
// which took from 12 s to more than 3 minutes; fallback directories add a schedule
// that tries several at once, which brings it to 5-17 s.

#include "Platform/Tor/DaemonClient.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tests/PlatformTor/DaemonClientFixture.h"

namespace duskway::torclient {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using DaemonClientTest = test::DaemonClientFixture;

TEST_F(DaemonClientTest, UnreachableDirectoriesShowAsABlockageAndDeathEndsTheBootstrap) {
    // Directory sources on loopback ports nothing listens on: tor reports refused
    // connections, first as passing warnings and after repeated ones as a blockage.
    constexpr int authorities = 4;
    constexpr int fallbacks = 8;
    std::vector<asio::ip::tcp::acceptor> probes;
    for (int i = 0; i < authorities + fallbacks; ++i) {
        probes.emplace_back(context_, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    }
    TorOptions options{{"TestingTorNetwork", "1"}, {"UseDefaultFallbackDirs", "0"}};
    for (int i = 0; i < authorities + fallbacks; ++i) {
        auto port = probes[static_cast<std::size_t>(i)].local_endpoint().port();
        if (i < authorities) {
            options.emplace_back("DirAuthority",
                                 fmt::format("dead{0} orport={1} no-v2 v3ident={2}{0} 127.0.0.1:{1} {3}{0}", i, port,
                                             std::string(39, 'B'), std::string(39, 'A')));
        } else {
            options.emplace_back("FallbackDir",
                                 fmt::format("127.0.0.1:{0} orport={0} id={1}{2:02X}", port, std::string(38, 'C'), i));
        }
    }
    probes.clear();
    DaemonClientFactory factory(options);
    auto client = create(factory);
    ASSERT_TRUE(client) << client.error();
    std::optional<Expected<void, std::string>> bootstrapped;
    asio::co_spawn(context_, (*client)->bootstrap(), [&](std::exception_ptr, Expected<void, std::string> result) {
        bootstrapped.emplace(std::move(result));
    });
    context_.restart();
    auto deadline = Clock::now() + 180s;
    while (!(*client)->bootstrapStatus().blockage && !bootstrapped && Clock::now() < deadline) {
        context_.run_one_for(100ms);
    }
    ASSERT_FALSE(bootstrapped);
    auto status = (*client)->bootstrapStatus();
    ASSERT_TRUE(status.blockage) << "no blockage within 180 s";
    EXPECT_TRUE(status.blockage->starts_with("tor bootstrap is stuck at")) << *status.blockage;
    EXPECT_LT(status.percent, 100);

    ::kill(daemonClient(*client).daemonSnapshot().pid, SIGKILL);
    deadline = Clock::now() + 5s;
    while (!bootstrapped && Clock::now() < deadline) context_.run_one_for(100ms);
    ASSERT_TRUE(bootstrapped);
    ASSERT_FALSE(*bootstrapped);
    EXPECT_TRUE(
        bootstrapped->error().starts_with("tor stopped while bootstrapping: the tor daemon was killed by signal 9"))
        << bootstrapped->error();
}

}  // namespace
}  // namespace duskway::torclient
