/*
 * Times the monitor's peer check against real processes and returns the figures as table text. For
 * each host executable, row() signs a genuine bundle with a throwaway authority, copies it to a
 * folder owned by another uid, and starts both copies stopped after exec. measure() then times
 * check() on them three ways: on a new layer each time, on one layer that has already seen the
 * genuine host, and on the copy, which must be refused. A call that gives an unexpected answer
 * voids its whole series, so no time is printed for a wrong result.
 */
#include "bench/PeerCheckCost.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "Platform/Security/CodeSigningApi.h"
#include "Platform/XPC/XPCPeerCheck.h"
#include "tests/support/SignedBundles.h"
#include "tests/support/TemporaryFolder.h"

namespace duskway::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Goes into the test authority, while the requirement below spells the same value out again as its
// subject.OU. Change both together, or the genuine host no longer meets the requirement.
constexpr const char* team = "AB12CD34EF";
const std::string requirement =
    "identifier \"io.example.host\" and anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"";
constexpr uid_t otherUid = 65534;
constexpr int firstChecks = 5;  // each on a layer of its own, which remembers nothing yet
constexpr int laterChecks = 2000;
constexpr int fakeChecks = 2000;

// A process of `program` stopped by the kernel right after its exec, killed with the object.
class StoppedProcess {
public:
    explicit StoppedProcess(const fs::path& program) {
        // The child asks to be traced, so a successful exec stops it before the new program's
        // first instruction, and waitpid() below reports that stop. When execv() fails the child
        // exits with 127 instead, WIFSTOPPED is false, and end() leaves pid_ at -1, which row()
        // reads as "did not start".
        pid_ = ::fork();
        if (pid_ == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            const std::string path = program.string();
            char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
            ::execv(path.c_str(), argv);
            ::_exit(127);
        }
        int status = 0;
        if (pid_ < 0 || ::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) end();
    }
    // Two objects holding one pid would both kill and reap it.
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;
    ~StoppedProcess() { end(); }

    pid_t pid() const { return pid_; }

private:
    void end() {
        // Keeps -1 and 0 away from kill(), where they address a whole set of processes and not one
        // child.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

// The monitor's check: loading first, then the running code.
bool check(const platform::CodeSigningApi& api, pid_t pid) {
    // A peer refused here costs neither the code object nor the requirement below, so a refusal
    // can be much cheaper than a full check.
    if (!platform::checkPeerLoading(pid)) return false;
    auto code = api.codeCopyGuestWithPid(pid, platform::kSecCSDefaultFlags);
    auto compiled = api.requirementCreateWithString(requirement, platform::kSecCSDefaultFlags);
    // The order matters: code.object is dereferenced only after both statuses are known to be
    // success.
    return code.status == platform::errSecSuccess && compiled.status == platform::errSecSuccess &&
           api.codeCheckValidity(*code.object, platform::kSecCSDefaultFlags, compiled.object.get()) ==
               platform::errSecSuccess;
}

// Microseconds of each call, as median and 99th percentile; nothing when a call
// answered otherwise than `expected`.
std::optional<std::pair<double, double>> measure(int times, bool expected, const std::function<bool()>& work) {
    // One sample per call, so `times` must be at least 1 for the lookups after the sort.
    std::vector<double> micros;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        if (work() != expected) return std::nullopt;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // Both positions use integer division. With 2000 samples they are 1000 and 1999 * 99 / 100 =
    // 1979; with 5 samples they are 2 and 4 * 99 / 100 = 3, so the p99 of the first checks is the
    // fourth of five times.
    return std::pair{micros[micros.size() / 2], micros[(micros.size() - 1) * 99 / 100]};
}

// Fills two table columns at once. Both forms are 10 + 3 + 10 characters wide, so a failed series
// reads "wrong | answer" without shifting the columns after it.
std::string cell(const std::optional<std::pair<double, double>>& spread) {
    return spread ? fmt::format("{:10.1f} | {:10.1f}", spread->first, spread->second)
                  : fmt::format("{:>10} | {:>10}", "wrong", "answer");
}

std::string row(const fs::path& host) {
    std::error_code error;
    const auto bytes = fs::file_size(host, error);
    // A host that cannot be measured still gets a line, and the remaining hosts go on.
    if (error) return fmt::format("| {} | not found |\n", host.string());
    testing::TemporaryFolder scratch("peer-check");
    const testing::TestBundle spec{"io.example.host", "Host", host, {}};
    const auto authority = platform::makeTestCertificateAuthority(team);
    const fs::path genuine = scratch.path() / "root/Host.app";
    testing::writeTestBundle(genuine, spec);
    testing::signTestBundle(genuine, spec, authority.identity);
    // The same bundle as a user's copy: every file of it theirs.
    const fs::path fake = scratch.path() / "user/Host.app";
    fs::create_directories(fake.parent_path());
    // Copied after signing, so the fake carries the same signature and differs from the genuine
    // bundle in place and owner.
    testing::copyBundle(genuine, fake);
    // The iterator does not yield the folder it starts from, hence the separate chown() after the
    // loop. lchown() changes a symbolic link itself and not its target.
    for (const auto& entry : fs::recursive_directory_iterator(fake.parent_path())) {
        ::lchown(entry.path().c_str(), otherUid, otherUid);
    }
    ::chown(fake.parent_path().c_str(), otherUid, otherUid);

    // Declared after `scratch`, so both processes are killed before the folder object holding
    // their executables is destroyed.
    const StoppedProcess genuineHost(genuine / spec.mainExecutable());
    const StoppedProcess fakeHost(fake / spec.mainExecutable());
    if (genuineHost.pid() <= 0 || fakeHost.pid() <= 0) return fmt::format("| {} | did not start |\n", host.string());
    const platform::TrustStore anchors({authority.anchor});
    // The layer is built inside the timed call, so its construction counts in these figures.
    const auto first = measure(firstChecks, true, [&] {
        const platform::SecurityFramework fresh{anchors};
        return check(fresh, genuineHost.pid());
    });
    const platform::SecurityFramework layer{anchors};
    // An untimed call that lets the layer see the genuine host once, so the first of the later
    // samples is not a first check.
    check(layer, genuineHost.pid());
    const auto later = measure(laterChecks, true, [&] { return check(layer, genuineHost.pid()); });
    const auto refused = measure(fakeChecks, false, [&] { return check(layer, fakeHost.pid()); });
    // The widths here and in cell() match the header lines in measurePeerCheckCost(); change them
    // together.
    return fmt::format("| {:<40} | {:10.1f} | {} | {} | {} |\n", host.filename().string(),
                       static_cast<double>(bytes) / (1024.0 * 1024.0), cell(first), cell(later), cell(refused));
}

}  // namespace

std::string measurePeerCheckCost(const std::vector<fs::path>& hosts) {
    std::string out = fmt::format(
        "Peer check of a host by the monitor (loading, then running code), µs: first on a fresh layer ({} times), "
        "later remembered ({} times), and a user's copy refused ({} times)\n",
        firstChecks, laterChecks, fakeChecks);
    out += "| host executable                          | size (MiB) | first p50  | first p99  | later p50  | "
           "later p99  | fake p50   | fake p99   |\n";
    out += "|------------------------------------------|------------|------------|------------|------------|"
           "------------|------------|------------|\n";
    for (const auto& host : hosts) out += row(host);
    return out;
}

}  // namespace duskway::bench
