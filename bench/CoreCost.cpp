#include "bench/CoreCost.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#ifdef DUSKWAY_BENCH_HAS_CORE

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "Platform/Tor/ChildProcess.h"
#include "bench/DuskwayPath.h"
#include "tests/support/FakeTorClient.h"
#endif

namespace duskway::bench {

#ifndef DUSKWAY_BENCH_HAS_CORE
int runCoreCost(std::uint16_t, std::size_t) {
    std::fprintf(stderr, "bench: this build has no resolver core C interface\n");
    return 1;
}

std::string measureCoreCost(const std::filesystem::path&, std::uint16_t) {
    return "core cost per query: not measured (this build has no resolver core C interface)\n";
}
#else

namespace {

using Clock = std::chrono::steady_clock;

// Instructions callgrind counted for one run of the program, or nothing.
std::optional<std::uint64_t> instructionsOf(const std::filesystem::path& binary, std::uint16_t dnsPort,
                                            std::size_t queries, std::string& output) {
    const std::filesystem::path valgrind = "/usr/bin/valgrind";
    auto run = torclient::runToEnd(valgrind,
                                   {"--tool=callgrind", "--callgrind-out-file=/dev/null", binary.string(),
                                    "--core-cost", "--dns-port", std::to_string(dnsPort), "--queries",
                                    std::to_string(queries)},
                                   {"HOME=/nonexistent", "PATH=/usr/bin:/bin"}, Clock::now() + std::chrono::minutes(3));
    if (!run) {
        output = run.error();
        return std::nullopt;
    }
    output = std::move(run->output);
    if (run->ended != "exited with status 0") return std::nullopt;
    const std::string marker = "Collected : ";
    auto at = output.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(output.substr(at + marker.size()));
}

}  // namespace

int runCoreCost(std::uint16_t dnsPort, std::size_t queries) {
    asio::io_context context;
    auto network = test::FakeTorNetwork::create();
    const std::string upstream = fmt::format("127.0.0.1:{}", dnsPort);
    network->route(upstream, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), dnsPort));
    auto core = DuskwayCore::start(network->factory(), upstream, context.get_executor());
    if (!core) {
        std::fprintf(stderr, "bench: %s\n", core.error().c_str());
        return 1;
    }
    auto path = (*core)->path();
    auto queriesToSend = querySet("cost", queries);
    std::size_t answered = 0;
    auto run = [&]() -> asio::awaitable<void> {
        for (const auto& query : queriesToSend) {
            if (co_await path->resolve(query)) ++answered;
        }
    };
    asio::co_spawn(context, run(), asio::detached);
    context.run();
    (*core)->shutdown();
    if (answered != queries) {
        std::fprintf(stderr, "bench: %zu of %zu queries answered\n", answered, queries);
        return 1;
    }
    return 0;
}

std::string measureCoreCost(const std::filesystem::path& binary, std::uint16_t dnsPort) {
    if (!std::filesystem::exists("/usr/bin/valgrind")) return "core cost per query: not measured (no valgrind)\n";
    constexpr std::size_t few = 20;
    constexpr std::size_t many = 220;
    // Each run's own output: both print a count, and the second must not be read from the first.
    std::string output;
    auto small = instructionsOf(binary, dnsPort, few, output);
    if (small) output.clear();
    auto large = small ? instructionsOf(binary, dnsPort, many, output) : std::nullopt;
    if (!small || !large || *large <= *small) {
        return fmt::format("core cost per query: not measured (callgrind run failed)\n{}\n", output);
    }
    auto perQuery = static_cast<double>(*large - *small) / static_cast<double>(many - few);
    return fmt::format(
        "core cost per query (callgrind, fake Tor client, one query at a time): {:.0f} instructions\n"
        "  ({} queries: {} instructions; {} queries: {} instructions; the difference over {} queries)\n",
        perQuery, few, *small, many, *large, many - few);
}

#endif

}  // namespace duskway::bench
