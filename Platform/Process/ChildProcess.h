#pragma once
// Child processes started without a shell and kept apart from ours: no inherited
// descriptors, default signal handling, standard output and error on a pipe we read,
// and only our own pids reaped (through pidfds, never waitpid(-1)).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace platform {

using duskway::UniqueFd;

struct SpawnedProcess {
    pid_t pid = -1;
    UniqueFd pidfd;
    // Read end of the pipe that carries the child's standard output and error.
    UniqueFd output;
};

// Starts `binary` (an absolute path, never looked up in PATH) with `args` after argv[0]
// and exactly the environment `env`.
duskway::Expected<SpawnedProcess, std::string> spawnProcess(const std::filesystem::path& binary,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& env);

// How a child ended: "exited with status 1", "was killed by signal 9".
std::string exitText(int code, int status);
// The status of an exit text that says the child exited (0 to 255); none for a signal
// or any other text.
std::optional<int> exitedStatus(const std::string& ended);

// Reaps the child if it has ended; gives its exit text then.
std::optional<std::string> tryReap(int pidfd);

// Sends `signal` to the child through its pidfd (a recycled pid is never hit).
bool signalChild(int pidfd, int signal) noexcept;

// Waits until the child has ended, at most until `deadline`; reaps it and gives its exit text.
std::optional<std::string> reapBefore(int pidfd, std::chrono::steady_clock::time_point deadline);

// A program run to its end: how it ended (the exit text) and everything it wrote.
struct ProgramRun {
    std::string ended;
    std::string output;
};

// The last line a program wrote, without its line break: a helper's reason for its status.
std::string lastOutputLine(std::string output);

// Runs a program to its end, reading its output as it comes, at most until
// `deadline`; one still running then is killed and reaped, and the error says so
// with what it had written.
duskway::Expected<ProgramRun, std::string> runToEnd(const std::filesystem::path& binary,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    std::chrono::steady_clock::time_point deadline);

// Ends children on its own thread so that releasing a client never waits for a
// daemon to exit: it sends SIGTERM, then SIGKILL after a grace period, and reaps.
// A new daemon on the same folder first waits for the old one to be gone.
class ProcessReaper {
public:
    static ProcessReaper& shared();

    void adopt(pid_t pid, UniqueFd pidfd, std::filesystem::path folder);
    // True once no adopted child uses `folder`; false when the deadline came first.
    bool waitUntilFolderFree(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline);
    // True while `pid` is adopted and not yet reaped.
    bool pending(pid_t pid);

    ~ProcessReaper();
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;

private:
    ProcessReaper();
    struct State;
    State* state_;
};

}  // namespace platform
