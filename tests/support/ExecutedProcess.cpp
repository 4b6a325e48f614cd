#include "tests/support/ExecutedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace duskway::testing {
namespace {

// The kernel closes the close-on-exec descriptors before it lays out the new
// program's environment, so the pipe's end can come while /proc still shows the
// fork's: wait, within a bound, until it shows the one the program was given.
void awaitEnvironment(pid_t pid, const std::vector<std::string>& environment) {
    std::string expected;
    for (const auto& entry : environment) expected += entry + '\0';
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        const std::string shown{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (shown == expected) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

ExecutedProcess ExecutedProcess::start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts = environment;
    std::vector<char*> argv;
    for (auto& argument : argumentTexts) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environmentTexts) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The child holds the write end until its exec closes it; then the read sees the end.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return {};
    ExecutedProcess process;
    if (::posix_spawn(&process.pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) process.pid_ = -1;
    ::close(started[1]);
    char ignored = 0;
    while (process.pid_ > 0 && ::read(started[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    if (process.pid_ > 0) awaitEnvironment(process.pid_, environment);
    return process;
}

ExecutedProcess::ExecutedProcess(ExecutedProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ExecutedProcess& ExecutedProcess::operator=(ExecutedProcess&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ExecutedProcess::~ExecutedProcess() { end(); }

void ExecutedProcess::end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace duskway::testing
