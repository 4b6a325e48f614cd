#pragma once
// Waiting on real processes in tests: poll with a deadline, never a fixed sleep.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace duskway::test {

// Polls `condition` every `interval` until it holds or `limit` has passed; gives
// its last value. A condition that scans /proc or reads a log wants a longer interval.
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(interval);
    }
    return condition();
}

// True once the process has ended; a zombie that another parent has not reaped yet counts.
inline bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The first line a command prints, without its newline ("no process" when it cannot
// be started); the command must end by itself within its own deadline.
inline std::string firstOutputLine(const std::string& command) {
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) return "no process";
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, output) != nullptr;
    ::pclose(output);
    std::string text = read ? line : "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace duskway::test
