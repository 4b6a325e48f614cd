#pragma once
// The figures of each path at each concurrency, summed over the rounds, and the
// table the benchmark prints.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace duskway::bench {

struct BatchResult {
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    std::uint64_t elapsedMicros = 0;
    std::uint64_t cpuMicros = 0;
    std::uint64_t peakKiB = 0;
    std::vector<std::uint64_t> latencies;

    // Parses a worker's "result …" line.
    static std::optional<BatchResult> parse(const std::string& line);
};

struct PathFigures {
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    double queriesPerSecond = 0;
    double p50Millis = 0;
    double p99Millis = 0;
    double cpuSecondsPer1000 = 0;
    double peakMiB = 0;
};

class BenchReport {
public:
    void add(const std::string& path, std::size_t concurrency, const BatchResult& batch);
    std::optional<PathFigures> figures(const std::string& path, std::size_t concurrency) const;
    // The table: a row per path and concurrency, then the ratios of `subject`
    // to each of `baselines` (queries/s, p50, p99, CPU, memory).
    std::string table(const std::vector<std::string>& paths, const std::vector<std::size_t>& levels,
                      const std::string& subject, const std::vector<std::string>& baselines) const;

private:
    std::map<std::pair<std::string, std::size_t>, BatchResult> sums_;
};

}  // namespace duskway::bench
