#include "Platform/Log/ProcessExit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "Platform/Log/Log.h"

namespace platform {

namespace {

std::atomic<bool> exiting{false};

void writeAll(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report it
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

[[noreturn]] void waitForTheEnd() noexcept {
    for (;;) ::pause();
}

[[noreturn]] void end(const std::string* line, ExitStream stream, int status) noexcept {
    if (exiting.exchange(true)) waitForTheEnd();
    std::fflush(stdout);
    std::fflush(stderr);
    // Held to the end: no log record starts after this, and one in progress is finished first.
    standardErrorMutex().lock();
    if (line != nullptr) writeAll(stream == ExitStream::standardOutput ? STDOUT_FILENO : STDERR_FILENO, *line);
    ::_exit(status);
}

}  // namespace

void printLineAndExit(ExitStream stream, std::string_view line, int status) noexcept {
    std::string text;
    try {
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
    } catch (...) {
        text.clear();  // out of memory: end without the line rather than not at all
    }
    end(&text, stream, status);
}

void exitProcess(int status) noexcept { end(nullptr, ExitStream::standardError, status); }

}  // namespace platform
