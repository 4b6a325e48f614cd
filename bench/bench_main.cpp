// The benchmark: brings up the loopback Tor network with one scripted DNS
// server, starts one worker process per side (direct, raw Tor, Duskway, tor's
// DNSPort), and measures the same query set on every path at each concurrency,
// in alternation, over several rounds. Prints one table.
//
//   duskway_bench [--rounds N] [--scale F] [--paths a,b,…] [--no-callgrind]
//   duskway_bench --flow-owner                                   (only the flow owner lookup, no Tor network)
//   duskway_bench --peer-check --host FILE [--host FILE…]         (only the monitor's peer check, as root)
//   duskway_bench --core [--against BINARY]...                   (only the core's cost, no Tor network; each
//                                                                  other build's duskway_bench measured beside it)
//   duskway_bench --worker KIND --options FILE --dns-port PORT     (started by the driver)
//   duskway_bench --core-cost --dns-port PORT --queries N         (run under callgrind by the driver)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchReport.h"
#include "bench/BenchWorker.h"
#include "bench/CoreCost.h"
#include "bench/DnsQuery.h"
#include "bench/FlowOwnerCost.h"
#include "bench/PeerCheckCost.h"
#include "bench/QueryPaths.h"
#include "bench/WorkerProcess.h"
#include "tests/support/LoopbackTorNetwork.h"
#include "tests/support/ScriptedDnsServer.h"

namespace duskway::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The defaults of a full run, which main() replaces from the flags. A name in `paths` serves
// several ends: workerKind() picks the process from it, runOn() sends it to that process, and the
// report files the batch under it.
struct Settings {
    std::size_t rounds = 3;
    double scale = 1.0;
    std::vector<std::string> paths{"direct", "raw-tor", "raw-tor-early", "duskway", "dnsport"};
    bool callgrind = true;
};

const std::vector<std::size_t> kLevels{1, 16, 256};

// Queries per batch: enough for a stable p99 at each level, a few seconds each over Tor.
std::size_t batchSize(std::size_t level, double scale) {
    // The base counts are 100, 480 and 1280 for the levels 1, 16 and 256. A small scale cannot
    // take a batch below its level: at 0.1 the last would be 128 and is raised to 256, since fewer
    // queries could never reach that concurrency.
    std::size_t base = level == 1 ? 100 : level == 16 ? 480 : 1280;
    return std::max<std::size_t>(level, static_cast<std::size_t>(static_cast<double>(base) * scale));
}

std::string workerKind(const std::string& path) {
    // Both raw Tor paths share one worker; the path name in each "run" line tells them apart.
    if (path == "raw-tor" || path == "raw-tor-early") return "socks";
    return path;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        // Empty parts are dropped, so "a,,b" gives two names.
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// Goes to stderr, so that stdout holds only the results and can be redirected.
void progress(const std::string& text) {
    std::fprintf(stderr, "bench: %s\n", text.c_str());
    std::fflush(stderr);
}

// One exchange with a worker: a "run" line out, one result line back. Nothing is returned when the
// worker is gone, stays silent past the limit, or answers with something that is not a result, in
// which case its line is shown as progress.
std::optional<BatchResult> runOn(WorkerProcess& worker, const std::string& path, std::size_t level, std::size_t count,
                                 const std::string& label) {
    if (!worker.send(fmt::format("run {} {} {} {}", path, level, count, label))) return std::nullopt;
    // Allows for every query running into its deadline, plus three spare turns: 480 queries at
    // level 16 give 30 + 3 = 33 turns of 10 s, or 330 s.
    auto limit = kQueryDeadline * static_cast<long>(count / level + 3);
    auto line = worker.receive(Clock::now() + limit);
    if (!line) return std::nullopt;
    auto result = BatchResult::parse(*line);
    if (!result) progress(fmt::format("{}: {}", path, *line));
    return result;
}

std::string selfBinary() {
    char self[4096];
    auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    // readlink() adds no terminating zero, so the length it returned sets the end of the string.
    return std::string(self, static_cast<std::size_t>(length));
}

// Runs the whole comparison in a fixed order: network, options file, workers, warm-up, measured
// rounds, then the report. A failure before the warm-up ends it with 1; later a batch without a
// result is merely left out. The workers are declared after the network, so on an early return
// they are stopped while it still exists.
int drive(const Settings& settings) {
    progress("starting the loopback Tor network");
    auto network = test::LoopbackTorNetwork::start({});
    if (!network) {
        progress(network.error());
        return 1;
    }
    auto& net = **network;
    // Each answer is made from the query itself, so the server needs no list of names prepared in
    // advance.
    net.dns().scriptDefault(test::ScriptedDnsServer::Custom([](const test::ScriptedDnsServer::Query& query) {
        return std::optional<Bytes>(syntheticAnswer(query.message, query.type));
    }));
    if (auto ready = net.waitUntilReady(5min); !ready) {
        progress(ready.error());
        return 1;
    }
    const auto optionsFile = net.folder() / "client-options";
    {
        // The inner block closes the file, and so writes it out, before a worker is started with
        // its path.
        std::ofstream options(optionsFile);
        for (const auto& [key, value] : net.clientOptions()) options << key << " " << value << "\n";
    }

    std::map<std::string, WorkerProcess> workers;
    const std::string binary = selfBinary();
    if (binary.empty()) return 1;
    for (const auto& path : settings.paths) {
        auto kind = workerKind(path);
        // A second path of the same kind reuses the worker already started.
        if (workers.contains(kind)) continue;
        auto worker = WorkerProcess::spawn(binary, {"--worker", kind, "--options", optionsFile.string(), "--dns-port",
                                                    std::to_string(net.dns().port())});
        if (!worker) {
            progress(worker.error());
            return 1;
        }
        workers.emplace(kind, std::move(*worker));
    }
    progress("bootstrapping the tor clients of the workers");
    // All workers are started before the first wait, so their tor clients bootstrap side by side.
    // The four minutes are counted anew for each worker when its turn comes.
    for (auto& [kind, worker] : workers) {
        auto line = worker.receive(Clock::now() + 4min);
        if (!line || !line->starts_with("ready")) {
            progress(fmt::format("worker {} did not start: {}", kind, line.value_or("no answer")));
            return 1;
        }
    }
    // Circuits are built on first use; no round should pay for that.
    for (const auto& path : settings.paths) {
        // Up to ten batches of ten queries, one at a time, until one has no failures. A path that
        // never gets there is still measured, and its failures then show in the report.
        for (int attempt = 0; attempt < 10; ++attempt) {
            auto warm = runOn(workers.at(workerKind(path)), path, 1, 10, fmt::format("warm{}", attempt));
            if (warm && warm->failed == 0) break;
        }
    }

    BenchReport report;
    for (std::size_t round = 0; round < settings.rounds; ++round) {
        for (auto level : kLevels) {
            auto order = settings.paths;
            // Each round starts one path further on, so no path keeps the same place in the order.
            // With the five default paths, round 1 begins with raw-tor and ends with direct, and
            // round 5 would repeat the order of round 0.
            std::rotate(order.begin(), order.begin() + static_cast<long>(round % order.size()), order.end());
            const auto count = batchSize(level, settings.scale);
            for (const auto& path : order) {
                // All paths get the same label in one round and level, such as "r1c16", and no
                // other round or level uses it.
                auto label = fmt::format("r{}c{}", round, level);
                auto batch = runOn(workers.at(workerKind(path)), path, level, count, label);
                if (!batch) {
                    progress(fmt::format("{} at {} gave no result", path, level));
                    // The batch is left out of the report and the other paths go on.
                    continue;
                }
                report.add(path, level, *batch);
            }
            progress(fmt::format("round {} of {}, concurrency {} done", round + 1, settings.rounds, level));
        }
    }
    // The workers stop before the core's cost is measured, so they do not compete with it for the
    // processor. The network has to stay up until then, because that measurement uses its DNS
    // server.
    for (auto& [kind, worker] : workers) worker.stop(30s);

    std::string coreCost;
    if (settings.callgrind) coreCost = measureCoreCost(binary, net.dns().port());
    net.stop();

    // All results are printed together at the end, so a run that fails earlier leaves no partial
    // table on stdout.
    std::printf("%s", report.table(settings.paths, kLevels, "duskway", {"raw-tor", "dnsport"}).c_str());
    if (!coreCost.empty()) std::printf("\n%s", coreCost.c_str());
    std::printf("\n%s", measureFlowOwnerCost().c_str());
    return 0;
}

// The core's cost alone, against one scripted DNS server: this build's, then each other
// build's (an earlier commit's benchmark) in the same run, so that the figures compare.
int driveCoreCost(const std::vector<std::string>& against) {
    auto dns = test::ScriptedDnsServer::start();
    if (!dns) {
        progress(dns.error());
        return 1;
    }
    (*dns)->scriptDefault(test::ScriptedDnsServer::Custom([](const test::ScriptedDnsServer::Query& query) {
        return std::optional<Bytes>(syntheticAnswer(query.message, query.type));
    }));
    // This build comes first and the others follow in the order given, all against the same server
    // port.
    std::vector<std::string> binaries{selfBinary()};
    binaries.insert(binaries.end(), against.begin(), against.end());
    for (const auto& binary : binaries) {
        std::printf("%s\n%s", binary.c_str(), measureCoreCost(binary, (*dns)->port()).c_str());
    }
    return 0;
}

// Picks one mode from the flags, testing --worker first, and falls through to the full benchmark
// when no mode flag is present. Setup failures return 1, and exceptions return 2.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Looks at the first occurrence only. A flag that is missing or stands last gives nothing, so
    // the caller's default holds.
    auto value = [&](const std::string& flag) -> std::optional<std::string> {
        auto found = std::find(args.begin(), args.end(), flag);
        if (found == args.end() || found + 1 == args.end()) return std::nullopt;
        return *(found + 1);
    };
    auto has = [&](const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    // Covers the number parsing as well: "--rounds x" makes std::stoul throw, which ends in the
    // handler below.
    try {
        if (auto kind = value("--worker")) {
            return runWorker({*kind, value("--options").value_or(""),
                              static_cast<std::uint16_t>(std::stoul(value("--dns-port").value_or("0")))});
        }
        if (has("--flow-owner")) {
            std::printf("%s", measureFlowOwnerCost().c_str());
            return 0;
        }
        if (has("--peer-check")) {
            std::vector<std::filesystem::path> hosts;
            // Walks all the arguments because --host may be repeated and value() finds just the
            // first. The increment also steps over the file name, so it is not itself tested as a
            // flag.
            for (auto at = args.begin(); at != args.end(); ++at) {
                if (*at == "--host" && at + 1 != args.end()) hosts.emplace_back(*++at);
            }
            std::printf("%s", measurePeerCheckCost(hosts).c_str());
            return 0;
        }
        if (has("--core")) {
            std::vector<std::string> against;
            for (auto at = args.begin(); at != args.end(); ++at) {
                // Repeatable like --host. Without any, only this build is measured.
                if (*at == "--against" && at + 1 != args.end()) against.push_back(*(at + 1));
            }
            return driveCoreCost(against);
        }
        if (has("--core-cost")) {
            return runCoreCost(static_cast<std::uint16_t>(std::stoul(value("--dns-port").value_or("0"))),
                               std::stoul(value("--queries").value_or("100")));
        }
        Settings settings;
        // "--rounds 0" is raised to 1, so there is always something to report.
        if (auto rounds = value("--rounds")) settings.rounds = std::max<std::size_t>(1, std::stoul(*rounds));
        if (auto scale = value("--scale")) settings.scale = std::stod(*scale);
        // Replaces the default list as a whole, and its order is the order of round 0.
        if (auto paths = value("--paths")) settings.paths = split(*paths, ',');
        settings.callgrind = !has("--no-callgrind");
        return drive(settings);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
}

}  // namespace
}  // namespace duskway::bench

// The entry point has to be the global main(). The qualified name reaches the function above; a
// bare main() here would call itself.
int main(int argc, char** argv) { return duskway::bench::main(argc, argv); }
