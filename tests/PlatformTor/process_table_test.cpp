#include "tests/support/ProcessTable.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Process/ChildProcess.h"
#include "tests/support/TestPolling.h"

namespace duskway::test {
namespace process_table_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(ProcessTable, FindsAProcessByItsCommandLineUntilItEnds) {
    const std::string mark = "process-table-mark-" + std::to_string(::getpid());
    // perl (Debian's essential perl-base) keeps its arguments and starts nothing else.
    auto child = platform::spawnProcess("/usr/bin/perl", {"-e", "sleep 60", mark}, {});
    ASSERT_TRUE(child) << child.error();
    // Until the child has exec'd, its command line is still ours.
    EXPECT_TRUE(eventually([&] { return contains(processesNaming(mark), child->pid); }, 10s));
    EXPECT_TRUE(contains(numericEntries("/proc"), child->pid));
    platform::signalChild(child->pidfd.get(), SIGKILL);
    ASSERT_TRUE(platform::reapBefore(child->pidfd.get(), Clock::now() + 10s));
    EXPECT_FALSE(contains(processesNaming(mark), child->pid));
}

}  // namespace process_table_test
}  // namespace duskway::test
