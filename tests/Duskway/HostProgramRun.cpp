/*
 * Spawns a program with its output sent to files, polls for its end until a deadline, then reads
 * the files back. Failures to create the folder, spawn, wait or finish in time come back as an
 * error text; a program that ran and ended badly is still a result, told by its exit status.
 */
#include "tests/Duskway/HostProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Tor/TorClient.h"

namespace duskway::testing {

namespace {

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged while
// they are used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::vector<std::string> emptyRunCommand() {
    // The shell takes the first word after the script as $0 and the rest as $@: for "/x/app
    // --help", $0 is /x/app and $@ is --help. Private propagation keeps the tmpfs out of the
    // machine's own /run, and exec keeps the process id, so a kill reaches the program itself.
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "--",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\" \"$@\""};
}

Expected<HostProgramRun, std::string> runHostProgram(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const HostProgramOptions& options) {
    auto folder = torclient::TemporaryFolder::create("duskway-host-run");
    if (!folder) return unexpected(folder.error());
    const auto out = (*folder)->path() / "stdout";
    const auto err = (*folder)->path() / "stderr";

    std::vector<std::string> argv;
    if (options.emptyRun) {
        argv = emptyRunCommand();
    }
    argv.push_back(program.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = options.environment;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // With files instead of pipes, a program that writes a lot cannot block on a full pipe while
    // the loop below only waits for its end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    auto args = pointers(argv);
    auto env = pointers(environment);
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) return unexpected(std::string("spawn failed: ") + std::strerror(spawned));

    // A real process: poll its end with a deadline.
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0 && errno != EINTR) return unexpected(std::string("waitpid failed: ") + std::strerror(errno));
        // Checked after waitpid, so a program that has already ended is reported even when the
        // limit has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return unexpected("still running after the limit; output so far:\n" + readAll(out) + readAll(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HostProgramRun run;
    // An exit with code 3 gives 3; death by a signal gives -1.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.standardOutput = readAll(out);
    run.standardError = readAll(err);
    return run;
}

}  // namespace duskway::testing
