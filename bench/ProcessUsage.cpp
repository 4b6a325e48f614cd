/*
 * Measures CPU time and peak memory of this process and, if given, one tor process, using
 * getrusage() and /proc. UsageMeter::begin() clears the peak marks and stores the CPU counters,
 * and end() subtracts those counters from fresh readings, so begin() has to come first.
 * childTorPid() finds the process to hand to the meter.
 */
#include "bench/ProcessUsage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file_text.h"

namespace duskway::bench {

namespace {

std::string procPath(std::optional<pid_t> pid, const char* leaf) {
    return pid ? "/proc/" + std::to_string(*pid) + "/" + leaf : std::string("/proc/self/") + leaf;
}

std::uint64_t selfCpuMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Two seconds and 500000 microseconds give 2500000.
    auto micros = [](const timeval& t) { return std::uint64_t(t.tv_sec) * 1'000'000 + std::uint64_t(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Nanoseconds on the CPU, summed over the process's threads (schedstat is exact, stat counts ticks).
std::uint64_t processCpuMicros(pid_t pid) {
    // Dividing once after the sum keeps the fractions: three threads of 900 ns give 2700 / 1000 =
    // 2 µs, where dividing each would give 0. A thread whose file cannot be read adds nothing, and
    // a process that is gone gives 0.
    std::uint64_t nanos = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "schedstat");
        std::uint64_t running = 0;
        if (file >> running) nanos += running;
    }
    return nanos / 1000;
}

std::uint64_t peakKiB(std::optional<pid_t> pid) {
    std::ifstream file(procPath(pid, "status"));
    std::string line;
    while (std::getline(file, line)) {
        // stoull() skips the blanks after the colon and stops at the unit. Without such a line the
        // result is 0.
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0;
}

bool resetPeak(std::optional<pid_t> pid) {
    std::ofstream file(procPath(pid, "clear_refs"));
    file << "5\n";
    // The write reaches the kernel only on the flush, so a refusal shows in good() only after it.
    file.flush();
    return file.good();
}

}  // namespace

std::optional<pid_t> childTorPid() {
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = readFileText(entry.path() / "stat");
        // The name in parentheses may itself hold spaces or a ')', so the fields are read from the
        // last one: "812 (a) b) S 77" leaves "S 77", which is the state and the parent pid.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != self) continue;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe.filename() == "tor") return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

void UsageMeter::begin() {
    peaksReset_ = resetPeak(std::nullopt);
    // resetPeak() stands first so that tor's mark is reset even when this process's own reset
    // failed.
    if (tor_) peaksReset_ = resetPeak(tor_) && peaksReset_;
    selfStart_ = selfCpuMicros();
    torStart_ = tor_ ? processCpuMicros(*tor_) : 0;
}

Usage UsageMeter::end() const {
    Usage usage;
    usage.cpuMicros = selfCpuMicros() - selfStart_;
    usage.peakKiB = peakKiB(std::nullopt);
    if (tor_) {
        usage.cpuMicros += processCpuMicros(*tor_) - torStart_;
        // The two peaks may fall at different moments, so their sum is an upper bound for what
        // both held at once.
        usage.peakKiB += peakKiB(tor_);
    }
    return usage;
}

}  // namespace duskway::bench
