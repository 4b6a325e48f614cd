#pragma once
// A program started for a test with exactly the environment it is given, handed
// back only once it has exec'd, so that /proc already shows the program and its
// environment rather than the fork's; ended with SIGKILL and reaped when dropped.
// Test thread only.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace duskway::testing {

class ExecutedProcess {
public:
    // pid() is below 0 when the program could not be started.
    static ExecutedProcess start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment);

    ExecutedProcess() = default;
    ExecutedProcess(ExecutedProcess&& other) noexcept;
    ExecutedProcess& operator=(ExecutedProcess&& other) noexcept;
    ~ExecutedProcess();

    pid_t pid() const noexcept { return pid_; }
    void end();

private:
    pid_t pid_ = -1;
};

}  // namespace duskway::testing
