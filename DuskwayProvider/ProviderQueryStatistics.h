#pragma once
// What became of the DNS queries the flow coordinator admitted over the last
// 300 seconds, and how long the answered ones took.

#include <cstdint>

namespace duskway {

struct ProviderQueryStatistics {
    // Queries admitted (jobs created).
    std::int64_t accepted = 0;
    // Answers written back successfully.
    std::int64_t written = 0;
    // Queries that ended in failure: refused by the runtime, a failed answer or
    // write, the query or write deadline.
    std::int64_t failed = 0;
    // Queries dropped without an answer: flow closed, stale generation, shutdown.
    std::int64_t cancelled = 0;
    // Queries admitted and not yet ended at the moment of asking; not windowed.
    std::int64_t inFlight = 0;
    // Sum over the written answers of the time from admission to the completed write.
    std::int64_t latencyMicroseconds = 0;

    bool operator==(const ProviderQueryStatistics&) const = default;
};

}  // namespace duskway
