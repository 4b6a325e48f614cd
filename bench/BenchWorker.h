#pragma once
// One side of the benchmark in a process of its own, so that its CPU time and
// memory (with those of its own tor client) are measured apart from the others'.
// It reads commands on standard input and answers one line each on standard output:
//   (on start)                        "ready <paths…>" or "error <text>"
//   "run <path> <concurrency> <count> <label>"
//                                     "result <answered> <failed> <elapsed µs> <CPU µs> <peak KiB> <latencies µs,…>"
//   "quit" or end of input            stops everything it started and exits

#include <cstdint>
#include <filesystem>
#include <string>

namespace duskway::bench {

struct WorkerArguments {
    // "direct", "socks" (raw Tor, both ways), "dnsport" or "duskway".
    std::string kind;
    // The loopback network's client options, one "Key Value" a line.
    std::filesystem::path clientOptions;
    std::uint16_t dnsPort = 0;
};

int runWorker(const WorkerArguments& arguments);

}  // namespace duskway::bench
