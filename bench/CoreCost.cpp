#include "bench/CoreCost.h"

#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "Platform/Process/ChildProcess.h"
#include "base/file_text.h"
#include "bench/DuskwayPath.h"
#include "tests/support/FakeTorClient.h"

namespace duskway::bench {

namespace {

using Clock = std::chrono::steady_clock;

// What callgrind counted for one run of the program.
struct Counts {
    std::uint64_t instructions = 0;
    std::uint64_t allocations =
        0;  // calls of malloc, calloc and realloc (operator new and aligned allocation go through malloc)
    std::uint64_t throws = 0;  // calls of __cxa_throw
    // Of the instructions, those of the program's main thread: the benchmark's own
    // driver, which also makes the C interface's submit calls.
    std::uint64_t driverInstructions = 0;
};

// Adds up the calls of the counted functions in a callgrind output file, and takes its
// instructions from its summary. Function names are compressed: "(id) name" the
// first time, "(id)" afterwards.
std::optional<Counts> callsIn(const std::filesystem::path& file) {
    const std::string text = readFileText(file);
    if (text.empty()) return std::nullopt;
    std::unordered_map<std::string, std::string> names;
    std::string callee;
    Counts counts;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const bool isCallee = line.starts_with("cfn=");
        if (isCallee || line.starts_with("fn=")) {
            auto rest = line.substr(line.find('=') + 1);
            std::string name;
            if (rest.starts_with('(')) {
                const auto close = rest.find(')');
                if (close == std::string_view::npos) continue;
                const std::string id(rest.substr(0, close + 1));
                if (close + 1 < rest.size()) {
                    name = std::string(rest.substr(std::min(rest.size(), close + 2)));
                    names[id] = name;
                } else {
                    name = names[id];
                }
            } else {
                name = std::string(rest);
            }
            if (isCallee) callee = std::move(name);
        } else if (line.starts_with("summary: ")) {
            counts.instructions = std::strtoull(std::string(line.substr(9)).c_str(), nullptr, 10);
        } else if (line.starts_with("calls=")) {
            const auto number = std::strtoull(std::string(line.substr(6)).c_str(), nullptr, 10);
            if (callee == "malloc" || callee == "calloc" || callee == "realloc") counts.allocations += number;
            if (callee == "__cxa_throw") counts.throws += number;
        }
    }
    return counts;
}

// The counts of one callgrind run of the program, or nothing (`output` then says why).
std::optional<Counts> countsOf(const std::filesystem::path& binary, std::uint16_t dnsPort, std::size_t queries,
                               std::string& output) {
    const std::filesystem::path valgrind = "/usr/bin/valgrind";
    const auto file =
        std::filesystem::temp_directory_path() / fmt::format("duskway-core-cost-{}-{}.callgrind", ::getpid(), queries);
    // One output file per thread ("-01" is the main thread), so the driver's share shows.
    auto run = platform::runToEnd(
        valgrind,
        {"--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=" + file.string(), binary.string(),
         "--core-cost", "--dns-port", std::to_string(dnsPort), "--queries", std::to_string(queries)},
        {"HOME=/nonexistent", "PATH=/usr/bin:/bin"}, Clock::now() + std::chrono::minutes(3));
    std::optional<Counts> calls;
    const bool ran = run && run->ended == "exited with status 0";
    for (int thread = 1;; ++thread) {
        const std::filesystem::path part = fmt::format("{}-{:02}", file.string(), thread);
        if (!std::filesystem::exists(part)) break;
        if (ran) {
            auto counted = callsIn(part);
            if (!counted) {
                calls.reset();
            } else {
                if (thread == 1) calls = Counts{0, 0, 0, counted->instructions};
                if (calls) {
                    calls->allocations += counted->allocations;
                    calls->throws += counted->throws;
                }
            }
        }
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    }
    if (!run) {
        output = run.error();
        return std::nullopt;
    }
    output = std::move(run->output);
    if (!calls) return std::nullopt;
    const std::string marker = "Collected : ";
    auto found = output.find(marker);
    if (found == std::string::npos) return std::nullopt;
    calls->instructions = std::stoull(output.substr(found + marker.size()));
    return calls;
}

double perQuery(std::uint64_t small, std::uint64_t large, std::size_t queries) {
    return (static_cast<double>(large) - static_cast<double>(small)) / static_cast<double>(queries);
}

}  // namespace

int runCoreCost(std::uint16_t dnsPort, std::size_t queries) {
    // The benchmark's own input, built before the core starts and left out of the count:
    // formatting the names costs per query, so the difference of two runs would keep it.
    CALLGRIND_TOGGLE_COLLECT;
    const auto queriesToSend = querySet("cost", queries);
    CALLGRIND_TOGGLE_COLLECT;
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
    auto small = countsOf(binary, dnsPort, few, output);
    if (small) output.clear();
    auto large = small ? countsOf(binary, dnsPort, many, output) : std::nullopt;
    if (!small || !large || large->instructions <= small->instructions) {
        return fmt::format("core cost per query: not measured (callgrind run failed)\n{}\n", output);
    }
    const auto n = many - few;
    return fmt::format(
        "core cost per query (callgrind, fake Tor client, one query at a time): {:.0f} instructions, "
        "{:.1f} allocations, {:.2f} exceptions thrown\n"
        "  ({} queries: {} instructions, {} allocations, {} throws; {} queries: {} instructions, {} allocations, "
        "{} throws; the difference over {} queries)\n"
        "  of the instructions, {:.0f} per query ran on the benchmark's own thread (its driver, and its calls of "
        "the C interface's submit)\n",
        perQuery(small->instructions, large->instructions, n), perQuery(small->allocations, large->allocations, n),
        perQuery(small->throws, large->throws, n), few, small->instructions, small->allocations, small->throws, many,
        large->instructions, large->allocations, large->throws, n,
        perQuery(small->driverInstructions, large->driverInstructions, n));
}

}  // namespace duskway::bench
