/*
 * Runs one kind of query path in a worker process and measures batches of queries on command.
 * Start-up builds the paths and prints a "ready" line with their names, or an "error" line and
 * exit status 1. Each "run" line on standard input then gives one line on standard output, until
 * "quit" or the end of input. The coroutines started here share one io_context, which the main
 * thread runs only inside runFor and runBatch, so a batch's counters need no lock.
 */
#include "bench/BenchWorker.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "Platform/Tor/DaemonClient.h"
#include "bench/DuskwayPath.h"
#include "bench/ProcessUsage.h"
#include "bench/QueryPaths.h"
#include "tests/support/LoopbackTorNetwork.h"

namespace duskway::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Splits each line at its first space, so a value may hold further spaces. Lines without a space
// are skipped, and a file that cannot be opened gives no options.
torclient::TorOptions readOptions(const std::filesystem::path& file) {
    torclient::TorOptions options;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        options.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return options;
}

// Runs the context until the task ends or the limit passes. The result is empty when time ran out
// or the task threw; an error the task returns as a value is still a result.
template <typename T>
std::optional<T> runFor(asio::io_context& context, asio::awaitable<T> task, Clock::duration limit) {
    std::optional<T> result;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
        if (!error) result.emplace(std::move(value));
    });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    context.restart();
    context.run_for(limit);
    return result;
}

// A tor client of the loopback network, bootstrapped; `extra` go to its daemon.
Expected<torclient::ClientPtr, std::string> startTor(asio::io_context& context, torclient::TorOptions options) {
    auto factory = std::make_shared<torclient::DaemonClientFactory>(std::move(options));
    auto task = [factory]() -> asio::awaitable<Expected<torclient::ClientPtr, std::string>> {
        auto config = factory->defaultConfig();
        if (!config) co_return unexpected(config.error());
        auto client = co_await factory->create(std::move(*config));
        if (!client) co_return unexpected(client.error());
        auto booted = co_await (*client)->bootstrap();
        if (!booted) co_return unexpected(booted.error());
        co_return std::move(*client);
    };
    auto outcome = runFor(context, task(), std::chrono::minutes(3));
    if (!outcome) return unexpected(std::string("tor did not bootstrap within 3 minutes"));
    return std::move(*outcome);
}

struct Batch {
    std::vector<DnsQuery> queries;
    std::size_t next = 0;
    std::size_t failed = 0;
    std::vector<std::uint64_t> latencies;
};

// Several of these share one batch. Nothing suspends between the test of `next` and its increment,
// so no query is taken twice. `queries` must not change while they run, because `query` refers
// into it across the co_await.
asio::awaitable<void> drive(QueryPath& path, Batch& batch) {
    while (batch.next < batch.queries.size()) {
        const auto& query = batch.queries[batch.next++];
        auto start = Clock::now();
        bool ok = co_await path.resolve(query);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (ok)
            batch.latencies.push_back(static_cast<std::uint64_t>(micros));
        else
            ++batch.failed;
    }
}

// Keeps up to `concurrency` queries in flight, each driver starting its next one when the last has
// ended. The time allowed grows with the rounds needed: 100 queries at concurrency 8 give 100 / 8
// + 2 = 14 deadlines, where 13 rounds are enough.
std::string runBatch(asio::io_context& context, QueryPath& path, UsageMeter& meter, std::size_t concurrency,
                     std::size_t count, const std::string& label) {
    Batch batch;
    batch.queries = querySet(label, count);
    batch.latencies.reserve(count);
    meter.begin();
    auto start = Clock::now();
    for (std::size_t i = 0; i < concurrency; ++i) asio::co_spawn(context, drive(path, batch), asio::detached);
    context.restart();
    // Each query is bounded by its own deadline; this only guards against a path that ignores it.
    context.run_for(kQueryDeadline * static_cast<long>(count / concurrency + 2));
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    auto usage = meter.end();
    // Queries with no outcome when time ran out count as failed: of 100, with 90 answered and 4
    // failed, the other 6 make it 10. The min keeps the unsigned subtraction from wrapping.
    std::string line = fmt::format("result {} {} {} {} {} ", batch.latencies.size(),
                                   batch.failed + (count - std::min(count, batch.latencies.size() + batch.failed)),
                                   elapsed, usage.cpuMicros, usage.peakKiB);
    for (std::size_t i = 0; i < batch.latencies.size(); ++i) {
        if (i) line += ',';
        line += std::to_string(batch.latencies[i]);
    }
    // BatchResult::parse needs a seventh word, so an empty list is written as a dash.
    if (batch.latencies.empty()) line += '-';
    return line;
}

}  // namespace

int runWorker(const WorkerArguments& arguments) {
    asio::io_context context;
    std::map<std::string, std::unique_ptr<QueryPath>> paths;
    torclient::ClientPtr client;
    std::unique_ptr<DuskwayCore> core;
    const std::string target = fmt::format("127.0.0.1:{}", arguments.dnsPort);
    auto fail = [](const std::string& why) {
        std::printf("error %s\n", why.c_str());
        std::fflush(stdout);
        return 1;
    };

    if (arguments.kind == "direct") {
        paths["direct"] =
            std::make_unique<DirectPath>(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), arguments.dnsPort));
    } else if (arguments.kind == "socks" || arguments.kind == "dnsport") {
        auto options = readOptions(arguments.clientOptions);
        std::uint16_t dnsPort = 0;
        if (arguments.kind == "dnsport") {
            // The port is picked before tor starts because both the daemon's option and the path
            // below need it.
            dnsPort = test::freeLoopbackPorts(1).front();
            options.emplace_back("DNSPort", fmt::format("127.0.0.1:{}", dnsPort));
        }
        auto started = startTor(context, std::move(options));
        if (!started) return fail(started.error());
        client = *started;
        auto daemon = std::dynamic_pointer_cast<torclient::DaemonClient>(client);
        if (arguments.kind == "socks") {
            // Both paths go through the same daemon and target and differ only in the last flag,
            // so one worker can compare them.
            paths["raw-tor"] = std::make_unique<SocksPath>(daemon->daemon().socksPath(), target, false);
            paths["raw-tor-early"] = std::make_unique<SocksPath>(daemon->daemon().socksPath(), target, true);
        } else {
            paths["dnsport"] =
                std::make_unique<DnsPortPath>(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), dnsPort));
        }
    } else if (arguments.kind == "duskway") {
        auto started = DuskwayCore::start(loopbackDaemonFactory(readOptions(arguments.clientOptions)), target,
                                          context.get_executor());
        if (!started) return fail(started.error());
        core = std::move(*started);
        paths["duskway"] = core->path();
    } else {
        return fail("unknown worker kind " + arguments.kind);
    }

    UsageMeter meter(childTorPid());
    std::string names;
    for (const auto& [name, path] : paths) names += " " + name;
    // Printed once start-up is over, so bootstrapping falls into no batch's time. The flush
    // matters because standard output to a pipe is buffered, and the reader would wait for a line
    // still held here.
    std::printf("ready%s\n", names.c_str());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb, name, label;
        std::size_t concurrency = 0, count = 0;
        command >> verb;
        if (verb == "quit") break;
        command >> name >> concurrency >> count >> label;
        auto found = paths.find(name);
        // Missing or unreadable numbers leave a count at zero, so incomplete commands end here
        // too. Zero concurrency must not pass, as runBatch divides by it. A bad command is
        // reported and the loop goes on.
        if (verb != "run" || found == paths.end() || concurrency == 0 || count == 0) {
            std::printf("error bad command %s\n", line.c_str());
        } else {
            std::printf("%s\n", runBatch(context, *found->second, meter, concurrency, count, label).c_str());
        }
        std::fflush(stdout);
    }
    // The paths are destroyed first, as the duskway one was handed out by the core that is then
    // shut down.
    paths.clear();
    if (core) core->shutdown();
    return 0;
}

}  // namespace duskway::bench
