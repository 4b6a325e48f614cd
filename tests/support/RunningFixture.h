#pragma once
// The running-identity fixture program (tests/PlatformSecurity/running_fixture.cpp)
// started from a signed bundle and asked over a pipe: "check" answers the status of
// its own running identity, "load <library>" whether it loaded the library.
// Started through `launcher` (a program and its first arguments that end by
// exec'ing the rest, as `unshare -m sh -c …` does), or directly. Used from the
// test's own thread only; the process is killed when the object goes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace duskway::testing {

class RunningFixture {
public:
    // Environment entries are added to the test's own.
    RunningFixture(const std::filesystem::path& program, const std::vector<std::string>& fixtureArguments,
                   std::vector<std::string> environment, const std::vector<std::string>& launcher = {});
    ~RunningFixture();
    RunningFixture(const RunningFixture&) = delete;
    RunningFixture& operator=(const RunningFixture&) = delete;

    pid_t pid() const { return pid_; }

    // The status the program reports for its own identity; nothing past the deadline.
    std::optional<int> check();
    // Whether it loaded `library`; nothing past the deadline.
    std::optional<bool> load(const std::filesystem::path& library);

private:
    std::optional<int> ask(const std::string& line);

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// How long an answer of the fixture is waited for.
inline constexpr auto runningFixtureDeadline = std::chrono::seconds(30);

}  // namespace duskway::testing
