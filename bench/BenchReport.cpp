/*
 * Turns the result lines of benchmark workers into summed figures and a printable table. A line
 * goes through BatchResult::parse, then add pools it with the earlier rounds of the same path and
 * concurrency. Rates and percentiles are worked out from the pooled sums only when figures is
 * called, so a long round weighs more than a short one. The table calls figures for each row and
 * again for the ratios.
 */
#include "bench/BenchReport.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

namespace duskway::bench {

namespace {

// Nearest-rank percentile, always a value that was measured. For 10, 20, 30 and 40, a fraction of
// 0.5 gives rank 2 and so 20, while 0.99 gives ceil(3.96) = 4 and so 40. The values are taken by
// copy because sorting reorders them.
double percentile(std::vector<std::uint64_t> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return static_cast<double>(values[std::clamp<std::size_t>(rank, 1, values.size()) - 1]);
}

std::string ratio(double subject, double baseline) {
    // A zero figure has no meaningful ratio, and a zero baseline would divide by zero.
    if (baseline <= 0 || subject <= 0) return "-";
    return fmt::format("{:.2f}x", subject / baseline);
}

}  // namespace

std::optional<BatchResult> BatchResult::parse(const std::string& line) {
    std::istringstream in(line);
    std::string word, latencies;
    BatchResult result;
    in >> word >> result.answered >> result.failed >> result.elapsedMicros >> result.cpuMicros >> result.peakKiB >>
        latencies;
    // One test after all the reads is enough, since a missing or malformed field leaves the stream
    // failed.
    if (word != "result" || !in) return std::nullopt;
    if (latencies != "-") {
        std::istringstream list(latencies);
        std::string item;
        while (std::getline(list, item, ',')) result.latencies.push_back(std::stoull(item));
    }
    // Each answered query must have brought its latency, or the percentiles would cover a
    // different set than the counts.
    if (result.latencies.size() != result.answered) return std::nullopt;
    return result;
}

void BenchReport::add(const std::string& path, std::size_t concurrency, const BatchResult& batch) {
    auto& sum = sums_[{path, concurrency}];
    sum.answered += batch.answered;
    sum.failed += batch.failed;
    sum.elapsedMicros += batch.elapsedMicros;
    sum.cpuMicros += batch.cpuMicros;
    // Rounds do not add up their memory, so the highest peak stands for them all.
    sum.peakKiB = std::max(sum.peakKiB, batch.peakKiB);
    sum.latencies.insert(sum.latencies.end(), batch.latencies.begin(), batch.latencies.end());
}

std::optional<PathFigures> BenchReport::figures(const std::string& path, std::size_t concurrency) const {
    auto found = sums_.find({path, concurrency});
    if (found == sums_.end()) return std::nullopt;
    const auto& sum = found->second;
    PathFigures figures;
    figures.answered = sum.answered;
    figures.failed = sum.failed;
    if (sum.elapsedMicros > 0) {
        figures.queriesPerSecond = static_cast<double>(sum.answered) * 1e6 / static_cast<double>(sum.elapsedMicros);
    }
    figures.p50Millis = percentile(sum.latencies, 0.50) / 1000.0;
    figures.p99Millis = percentile(sum.latencies, 0.99) / 1000.0;
    // Failed queries cost CPU time too, so they share it here although queries per second leaves
    // them out. 300,000 µs over 200 queries gives 1.5 CPU seconds per 1000.
    auto queries = sum.answered + sum.failed;
    if (queries > 0) {
        figures.cpuSecondsPer1000 = static_cast<double>(sum.cpuMicros) / 1e6 * 1000.0 / static_cast<double>(queries);
    }
    figures.peakMiB = static_cast<double>(sum.peakKiB) / 1024.0;
    return figures;
}

std::string BenchReport::table(const std::vector<std::string>& paths, const std::vector<std::size_t>& levels,
                               const std::string& subject, const std::vector<std::string>& baselines) const {
    std::string out = fmt::format("{:<14} {:>5} {:>8} {:>6} {:>9} {:>9} {:>9} {:>11} {:>9}\n", "path", "conc",
                                  "answered", "failed", "queries/s", "p50 ms", "p99 ms", "CPU s/1000", "peak MiB");
    for (auto level : levels) {
        for (const auto& path : paths) {
            auto f = figures(path, level);
            if (!f) continue;
            out += fmt::format("{:<14} {:>5} {:>8} {:>6} {:>9.0f} {:>9.2f} {:>9.2f} {:>11.3f} {:>9.1f}\n", path, level,
                               f->answered, f->failed, f->queriesPerSecond, f->p50Millis, f->p99Millis,
                               f->cpuSecondsPer1000, f->peakMiB);
        }
    }
    for (const auto& baseline : baselines) {
        bool header = false;
        for (auto level : levels) {
            auto s = figures(subject, level);
            auto b = figures(baseline, level);
            if (!s || !b) continue;
            // The heading waits for the first level that both sides have, so a baseline with
            // nothing to compare prints none.
            if (!header) {
                out += fmt::format("\n{}/{:<10} {:>5} {:>9} {:>9} {:>9} {:>11} {:>9}\n", subject, baseline, "conc",
                                   "queries/s", "p50", "p99", "CPU/query", "peak mem");
                header = true;
            }
            // The blank column spans the subject, the slash and the ten-wide baseline name, which
            // keeps the numbers under their headings.
            out += fmt::format("{:<{}} {:>5} {:>9} {:>9} {:>9} {:>11} {:>9}\n", "", subject.size() + 11, level,
                               ratio(s->queriesPerSecond, b->queriesPerSecond), ratio(s->p50Millis, b->p50Millis),
                               ratio(s->p99Millis, b->p99Millis), ratio(s->cpuSecondsPer1000, b->cpuSecondsPer1000),
                               ratio(s->peakMiB, b->peakMiB));
        }
    }
    return out;
}

}  // namespace duskway::bench
