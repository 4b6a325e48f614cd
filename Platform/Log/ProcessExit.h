#pragma once
// Ending the process from any thread while other threads still run: the
// command-line modes print one last line and exit with a status, often from a
// queue of their own while the main thread waits in its loop.
//
// Standard output and standard error are flushed, a log record being written
// is completed, and the process then ends at once without running static
// destructors or exit handlers, which would race with the threads still alive.
// Only the first caller prints and exits; a caller that comes later waits for
// the end of the process.

#include <string_view>

namespace platform {

enum class ExitStream { standardOutput, standardError };

[[noreturn]] void printLineAndExit(ExitStream stream, std::string_view line, int status) noexcept;
[[noreturn]] void exitProcess(int status) noexcept;

}  // namespace platform
