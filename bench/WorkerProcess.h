#pragma once
// The driver's handle on one benchmark worker: this same program started with
// "--worker", spoken to line by line over pipes, and stopped by its own pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Process/ChildProcess.h"
#include "base/expected.h"

namespace duskway::bench {

class WorkerProcess {
public:
    static Expected<WorkerProcess, std::string> spawn(const std::filesystem::path& binary,
                                                      const std::vector<std::string>& args);
    WorkerProcess(WorkerProcess&&) = default;
    WorkerProcess& operator=(WorkerProcess&&) = default;
    ~WorkerProcess();

    bool send(const std::string& line);
    // The next line of its output; nothing when it ended or the deadline came first.
    std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);
    // Asks it to quit and waits for it (then kills it) within the time limit.
    void stop(std::chrono::steady_clock::duration limit);

private:
    WorkerProcess() = default;
    pid_t pid_ = -1;
    duskway::UniqueFd pidfd_;
    duskway::UniqueFd input_;
    duskway::UniqueFd output_;
    std::string buffer_;
};

}  // namespace duskway::bench
