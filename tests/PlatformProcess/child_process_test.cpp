/*
 * Runs real programs through runToEnd and checks what comes back for one that exits, one stopped
 * at its deadline and one that cannot start.
 */
#include "Platform/Process/ChildProcess.h"

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace child_process_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunToEnd, GivesHowTheProgramEndedAndAllItWrote) {
    auto run = runToEnd("/bin/sh", {"-c", "echo out; echo err >&2; echo $MARK; exit 3"}, {"MARK=only-this-env"},
                        Clock::now() + 30s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->ended, "exited with status 3");
    EXPECT_EQ(run->output, "out\nerr\nonly-this-env\n");
}

TEST(RunToEnd, KillsAProgramStillRunningAtTheDeadline) {
    // The shell prints its pid, then outlives the deadline by far.
    auto run = runToEnd("/bin/sh", {"-c", "echo $$; exec sleep 60"}, {}, Clock::now() + 500ms);
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().find("did not finish in time"), std::string::npos) << run.error();
    // The pid is read from after the last ": " of the error. Because of exec, sleep keeps the
    // shell's pid, so this is the process to look for.
    const auto pid = std::stoi(run.error().substr(run.error().rfind(": ") + 2));
    // Signal 0 only tests for existence; an ended child not yet waited for would still be found.
    EXPECT_NE(::kill(pid, 0), 0) << "the program is still there";
}

TEST(RunToEnd, FailsForAProgramThatCannotStart) {
    EXPECT_FALSE(runToEnd("/nonexistent/program", {}, {}, Clock::now() + 5s));
}

}  // namespace child_process_test
}  // namespace platform
