#pragma once
// What a benchmark batch costs a process and its tor daemon: CPU time and the
// peak resident memory since the last reset, read from /proc.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace duskway::bench {

// The tor daemon this process started, if any (found by its parent pid).
std::optional<pid_t> childTorPid();

struct Usage {
    std::uint64_t cpuMicros = 0;
    std::uint64_t peakKiB = 0;
};

class UsageMeter {
public:
    explicit UsageMeter(std::optional<pid_t> tor) : tor_(tor) {}
    // Resets the peak memory marks and takes the starting CPU times.
    void begin();
    // CPU used since begin() and the peak resident memory since then, of both processes.
    Usage end() const;
    // False when the kernel refused to reset the peak marks; peaks are then lifetime peaks.
    bool peaksReset() const noexcept { return peaksReset_; }

private:
    std::optional<pid_t> tor_;
    std::uint64_t selfStart_ = 0;
    std::uint64_t torStart_ = 0;
    bool peaksReset_ = true;
};

}  // namespace duskway::bench
