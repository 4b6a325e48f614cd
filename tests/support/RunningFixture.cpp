/*
 * Runs a program with its standard input and output on two pipes and talks to it in lines: one
 * request written, one number read back. The constructor starts the child, check and load both go
 * through ask, and the destructor kills it. When a pipe cannot be made, the descriptors stay at -1
 * and ask gives no answer.
 */
#include "tests/support/RunningFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace duskway::testing {

RunningFixture::RunningFixture(const std::filesystem::path& program, const std::vector<std::string>& fixtureArguments,
                               std::vector<std::string> environment, const std::vector<std::string>& launcher) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0 and 1 stay open across exec, while the pipe ends themselves are O_CLOEXEC
    // and close there, so the child does not hold the far ends of its own pipes.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> arguments = launcher;
    arguments.push_back(program.string());
    arguments.insert(arguments.end(), fixtureArguments.begin(), fixtureArguments.end());
    std::vector<char*> argv;
    // argv and envp point into these strings, so neither vector of strings may change between here
    // and the spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Inherited entries come after the test's own, so a lookup that takes the first match finds
    // the test's value.
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    toChild_ = input[1];
    fromChild_ = output[0];
}

RunningFixture::~RunningFixture() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    // Killed first, so that waitpid has an end to wait for and no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> RunningFixture::check() { return ask("check\n"); }

std::optional<bool> RunningFixture::load(const std::filesystem::path& library) {
    const auto answer = ask("load " + library.string() + "\n");
    if (!answer) return std::nullopt;
    // Status 0 means loaded and any other number not loaded; no answer at all stays distinct from
    // both.
    return *answer == 0;
}

std::optional<int> RunningFixture::ask(const std::string& line) {
    if (toChild_ < 0 || ::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return std::nullopt;
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + runningFixtureDeadline;
    while (answer.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fromChild_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left decides; the
        // deadline covers the whole answer, not each piece.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    try {
        // stoi stops at the newline, so "0\n" gives 0; an answer that does not begin with a number
        // throws and counts as none.
        return std::stoi(answer);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace duskway::testing
