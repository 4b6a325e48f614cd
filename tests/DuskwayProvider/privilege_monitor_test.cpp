// The privileged monitor on real socket pairs: only requests of its set, within their
// deadlines, reach what it does with root's rights; everything else is refused or
// dropped and done nothing with. Routes never wait behind checks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DuskwayProvider/PrivilegeMonitor.h"
#include "DuskwayProvider/PrivilegeSplit.h"
#include "Platform/Security/CodeSigningApi.h"
#include "base/file_text.h"
#include "tests/support/ExecutedProcess.h"
#include "tests/support/ServiceAccount.h"

namespace privilege_monitor_test {

using duskway::MonitorAnswer;
using duskway::MonitorReply;
using duskway::MonitorRequest;
using duskway::MonitorRequestKind;
using duskway::PrivilegeMonitor;
using duskway::PrivilegeMonitorClient;
using platform::UniqueFd;
using std::chrono::nanoseconds;

// The request's kind travels as a plain 32-bit number, which also lets the tests send values that
// no enumerator has.
constexpr auto checkPeer = static_cast<std::uint32_t>(MonitorRequestKind::checkPeer);
constexpr auto routeOn = static_cast<std::uint32_t>(MonitorRequestKind::routeOn);
constexpr auto routeOff = static_cast<std::uint32_t>(MonitorRequestKind::routeOff);

// Records what it is asked; checks and route-ons may be held until the test opens
// their gates, and may move the monitor's clock meanwhile, as slow work would.
class RecordingOperations final : public duskway::PrivilegedOperations {
public:
    duskway::PeerVerdict checkPeer(int, pid_t pid) override {
        std::unique_lock guard(lock);
        // Recorded and announced before the gate, so a test can wait until a check has begun and
        // then act while it is held. Waiting on the gate releases the lock, which lets route calls
        // record meanwhile.
        checked.push_back(pid);
        changed.notify_all();
        changed.wait(guard, [&] { return checksGateOpen; });
        // Runs with the lock held, so the hook must not take it or call setGates. It comes before
        // the answer, so the clock has already moved when the monitor gets the result.
        if (whileWorking) whileWorking();
        return grant ? duskway::PeerVerdict::satisfied : duskway::PeerVerdict::requirement;
    }
    bool routeOn() override {
        std::unique_lock guard(lock);
        routes.push_back("on");
        changed.notify_all();
        changed.wait(guard, [&] { return routesGateOpen; });
        if (whileWorking) whileWorking();
        return grant;
    }
    // Has no gate and no hook: an undo can run at once, and it does not move the clock a second
    // time.
    bool routeOff() override {
        std::lock_guard guard(lock);
        routes.push_back("off");
        changed.notify_all();
        return grant;
    }

    // Sets both gates together and wakes every waiter, because held checks, held routes and
    // waiting tests share one condition variable with different conditions.
    void setGates(bool checksOpen, bool routesOpen) {
        std::lock_guard guard(lock);
        checksGateOpen = checksOpen;
        routesGateOpen = routesOpen;
        changed.notify_all();
    }
    // Waits (bounded) until `condition` holds under the lock.
    template <typename Condition>
    bool waitUntil(Condition condition) {
        // The condition is evaluated with the lock held, so it may read the records directly but
        // must not lock again. After 30 seconds without success the result is false instead of a
        // hang.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), condition);
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<pid_t> checked;
    std::vector<std::string> routes;
    // Tests set this and the hook without the lock, while no request is under way; changing them
    // during one would race with the serving thread.
    bool grant = true;
    bool checksGateOpen = true;
    bool routesGateOpen = true;
    std::function<void()> whileWorking;
};

// The system call is made directly. On failure its -1 goes into the UniqueFd unchecked, so the
// process must still exist when this is called.
UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

struct SocketPair {
    UniqueFd ours;
    UniqueFd theirs;
};
// Sequenced packets keep record boundaries, so one send is one request. That is what lets the
// tests tell short, empty and overlong records apart; a byte stream would run them together.
SocketPair socketPair() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The monitor serving one end of each socket pair on its own thread, on a clock the
// test sets; the test holds the other ends.
class MonitorChannel : public ::testing::Test {
protected:
    void SetUp() override {
        auto checks = socketPair();
        auto routes = socketPair();
        checks_ = std::move(checks.ours);
        routes_ = std::move(routes.ours);
        // The monitor's ends are in place before the thread starts, since it reads them without a
        // lock. They stay members because serving goes on using them until it is joined.
        monitorEnds_.checks = std::move(checks.theirs);
        monitorEnds_.routes = std::move(routes.theirs);
        serving_ = std::thread([this] {
            // The clock is read from the atomic at each call, so a test can move time while a
            // request is being worked on.
            PrivilegeMonitor::serve(monitorEnds_, operations_, [this] { return nanoseconds(now_.load()); });
            served_ = true;
        });
    }
    void TearDown() override {
        // The order matters: a monitor held at a gate would never notice the closed ends, and the
        // join would hang. Opening the gates comes first, closing the ends makes serve return, and
        // only then is the thread joined.
        operations_.setGates(true, true);
        checks_ = UniqueFd();
        routes_ = UniqueFd();
        if (serving_.joinable()) serving_.join();
    }

    // A deadline one second after the monitor's now.
    std::uint64_t inTime() const { return static_cast<std::uint64_t>(now_.load() + 1'000'000'000); }

    // Sends raw bytes with these descriptors on `channel` and gives the reply.
    MonitorReply exchange(const UniqueFd& channel, const void* bytes, std::size_t size,
                          const std::vector<int>& descriptors) {
        iovec vector{const_cast<void*>(bytes), size};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // Room for four descriptors; a longer list would write past the array. The tests pass at
        // most three.
        std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
        if (!descriptors.empty()) {
            message.msg_control = control.data();
            // The length is set before CMSG_FIRSTHDR, which gives null when there is no room for a
            // header. CMSG_SPACE counts the padding after the data, while CMSG_LEN below leaves it
            // out.
            message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
        }
        // MSG_NOSIGNAL turns a closed monitor into a failed expectation instead of a SIGPIPE that
        // would end the whole test program.
        EXPECT_EQ(::sendmsg(channel.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(size));
        // Zeroed first, so a failed receive leaves defined values for the caller to compare. The
        // receive has no time limit: a request the monitor left unanswered would block here.
        MonitorReply reply{};
        EXPECT_EQ(::recv(channel.get(), &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
        return reply;
    }

    MonitorReply exchange(const UniqueFd& channel, const MonitorRequest& request, const std::vector<int>& descriptors) {
        return exchange(channel, &request, sizeof request, descriptors);
    }

    RecordingOperations operations_;
    // Starts at 5 seconds rather than zero, so deadlines at or just before now are still nonzero;
    // zero stands for no deadline and is refused, not expired.
    std::atomic<std::int64_t> now_{5'000'000'000};
    UniqueFd checks_;
    UniqueFd routes_;
    duskway::MonitorChannels monitorEnds_;
    std::atomic<bool> served_{false};
    std::thread serving_;
};

constexpr auto answered(MonitorAnswer answer) { return static_cast<std::uint32_t>(answer); }

TEST_F(MonitorChannel, ChecksAPeerGivenItsPidfdAndAnswersWithTheSequence) {
    const UniqueFd self = pidfdOf(::getpid());
    auto reply = exchange(checks_, MonitorRequest{41, checkPeer, ::getpid(), 0, inTime()}, {self.get()});
    EXPECT_EQ(reply.sequence, 41u);
    EXPECT_EQ(reply.answer, answered(MonitorAnswer::granted));
    // The same request is made again with only the operation's answer changed, so denied comes
    // from the operation and not from the record.
    operations_.grant = false;
    reply = exchange(checks_, MonitorRequest{42, checkPeer, ::getpid(), 0, inTime()}, {self.get()});
    EXPECT_EQ(reply.answer, answered(MonitorAnswer::denied));
    EXPECT_EQ(operations_.checked, (std::vector<pid_t>{::getpid(), ::getpid()}));
}

TEST_F(MonitorChannel, RefusesEveryRecordOutsideItsSet) {
    const UniqueFd self = pidfdOf(::getpid());
    const UniqueFd parent = pidfdOf(::getppid());
    const UniqueFd notAPidfd(::eventfd(0, EFD_CLOEXEC));
    const pid_t pid = ::getpid();
    // Taken once for all cases. The clock stands still here, so no case can be answered as expired
    // instead of refused.
    const std::uint64_t due = inTime();
    const struct {
        const char* what;
        bool onChecks;
        MonitorRequest request;
        std::size_t size;
        std::vector<int> descriptors;
    } cases[] = {
        {"an unknown kind", true, {1, 99, pid, 0, due}, sizeof(MonitorRequest), {self.get()}},
        {"kind zero", true, {2, 0, 0, 0, due}, sizeof(MonitorRequest), {}},
        {"a short record", true, {3, checkPeer, pid, 0, due}, sizeof(MonitorRequest) - 1, {self.get()}},
        {"an empty record", true, {4, checkPeer, pid, 0, due}, 0, {}},
        {"a reserved field set", true, {5, checkPeer, pid, 1, due}, sizeof(MonitorRequest), {self.get()}},
        {"no deadline", true, {5, checkPeer, pid, 0, 0}, sizeof(MonitorRequest), {self.get()}},
        {"no pidfd", true, {6, checkPeer, pid, 0, due}, sizeof(MonitorRequest), {}},
        {"two descriptors", true, {7, checkPeer, pid, 0, due}, sizeof(MonitorRequest), {self.get(), self.get()}},
        {"a descriptor that is no pidfd", true, {8, checkPeer, pid, 0, due}, sizeof(MonitorRequest), {notAPidfd.get()}},
        {"the pidfd of another process", true, {9, checkPeer, pid, 0, due}, sizeof(MonitorRequest), {parent.get()}},
        {"no pid", true, {10, checkPeer, 0, 0, due}, sizeof(MonitorRequest), {self.get()}},
        {"a negative pid", true, {11, checkPeer, -1, 0, due}, sizeof(MonitorRequest), {self.get()}},
        {"a route on the checks' channel", true, {12, routeOn, 0, 0, due}, sizeof(MonitorRequest), {}},
        {"a check on the routes' channel", false, {13, checkPeer, pid, 0, due}, sizeof(MonitorRequest), {self.get()}},
        {"route on with a pid", false, {14, routeOn, pid, 0, due}, sizeof(MonitorRequest), {}},
        {"route on with a descriptor", false, {15, routeOn, 0, 0, due}, sizeof(MonitorRequest), {self.get()}},
        {"route off with a pid", false, {16, routeOff, pid, 0, due}, sizeof(MonitorRequest), {}},
        {"route off, reserved field set", false, {17, routeOff, 0, 7, due}, sizeof(MonitorRequest), {}},
        {"route off, short", false, {18, routeOff, 0, 0, due}, sizeof(MonitorRequest) - 4, {}},
    };
    for (const auto& c : cases) {
        const auto reply = exchange(c.onChecks ? checks_ : routes_, &c.request, c.size, c.descriptors);
        // The table runs in order on the same two channels, so each answer also shows that the
        // refusals before it did not end the serving. The empty record matters most: receiving it
        // gives zero bytes, just as a closed end does.
        EXPECT_EQ(reply.answer, answered(MonitorAnswer::refused)) << c.what;
    }
    // A record longer than any request.
    std::array<std::uint8_t, sizeof(MonitorRequest) + 8> longer{};
    // Valid in itself: the same record is sent with eight extra bytes, then with three
    // descriptors, and last as it should be. The final grant shows that only the excess was
    // refused.
    const MonitorRequest valid{19, checkPeer, pid, 0, due};
    std::memcpy(longer.data(), &valid, sizeof valid);
    EXPECT_EQ(exchange(checks_, longer.data(), longer.size(), {self.get()}).answer, answered(MonitorAnswer::refused));
    // Too many descriptors for one record.
    EXPECT_EQ(exchange(checks_, valid, {self.get(), self.get(), self.get()}).answer, answered(MonitorAnswer::refused));
    // Checked before the last exchange, which does reach the operations and would add an entry.
    EXPECT_TRUE(operations_.checked.empty());
    EXPECT_TRUE(operations_.routes.empty());
    // Still serving after all that.
    EXPECT_EQ(exchange(checks_, valid, {self.get()}).answer, answered(MonitorAnswer::granted));
}

TEST_F(MonitorChannel, RoutesOnAndOffWhenAsked) {
    EXPECT_EQ(exchange(routes_, MonitorRequest{1, routeOn, 0, 0, inTime()}, {}).answer,
              answered(MonitorAnswer::granted));
    operations_.grant = false;
    EXPECT_EQ(exchange(routes_, MonitorRequest{2, routeOff, 0, 0, inTime()}, {}).answer,
              answered(MonitorAnswer::denied));
    EXPECT_EQ(operations_.routes, (std::vector<std::string>{"on", "off"}));
}

TEST_F(MonitorChannel, ARequestPastItsDeadlineIsNeverCarriedOut) {
    const UniqueFd self = pidfdOf(::getpid());
    // A deadline equal to now has already passed: with the clock at 5,000,000,000 ns, the same
    // value expires just as one less does. Only a later one counts.
    const auto now = static_cast<std::uint64_t>(now_.load());
    EXPECT_EQ(exchange(checks_, MonitorRequest{1, checkPeer, ::getpid(), 0, now}, {self.get()}).answer,
              answered(MonitorAnswer::expired));
    EXPECT_EQ(exchange(routes_, MonitorRequest{2, routeOn, 0, 0, now - 1}, {}).answer,
              answered(MonitorAnswer::expired));
    EXPECT_EQ(exchange(routes_, MonitorRequest{3, routeOff, 0, 0, now}, {}).answer, answered(MonitorAnswer::expired));
    EXPECT_TRUE(operations_.checked.empty());
    EXPECT_TRUE(operations_.routes.empty());
}

TEST_F(MonitorChannel, ARouteOnThatEndsPastItsDeadlineIsUndoneAndALateCheckIsNoYes) {
    // The deadline is 6 s and the hook moves the clock from 5 s to 7 s, so the route-on succeeds
    // too late. The monitor then has to call routeOff itself, since nobody asked for it.
    operations_.whileWorking = [this] { now_ += 2'000'000'000; };
    EXPECT_EQ(exchange(routes_, MonitorRequest{1, routeOn, 0, 0, inTime()}, {}).answer,
              answered(MonitorAnswer::expired));
    EXPECT_EQ(operations_.routes, (std::vector<std::string>{"on", "off"}));
    // Its client has refused the peer by then; a yes now would admit it later.
    const UniqueFd self = pidfdOf(::getpid());
    // Here inTime() gives 8 s and the hook moves the clock on to 9 s. The operation says
    // satisfied, yet the answer is expired.
    EXPECT_EQ(exchange(checks_, MonitorRequest{2, checkPeer, ::getpid(), 0, inTime()}, {self.get()}).answer,
              answered(MonitorAnswer::expired));
}

TEST_F(MonitorChannel, EndsWhenEitherOfTheExtensionsEndsCloses) {
    // Only the routes' end closes and the checks' end stays open, so the join would hang if the
    // monitor waited for both. TearDown finds the thread already joined and skips it.
    routes_ = UniqueFd();
    serving_.join();
    EXPECT_TRUE(served_);
}

constexpr const char* host = "identifier \"io.example.host\"";

// The extension's client on a monitor serving on a thread of the test.
class MonitorClient : public ::testing::Test {
protected:
    // Called by each test itself, so that it can choose the timing. The client takes over its two
    // ends, while the monitor's stay in the fixture for the serving thread. Unlike in
    // MonitorChannel, no test clock is passed to serve.
    void start(PrivilegeMonitorClient::Timing timing = {}) {
        auto checks = socketPair();
        auto routes = socketPair();
        monitorEnds_.checks = std::move(checks.theirs);
        monitorEnds_.routes = std::move(routes.theirs);
        serving_ = std::thread([this] { PrivilegeMonitor::serve(monitorEnds_, operations_); });
        client_ = std::make_unique<PrivilegeMonitorClient>(
            duskway::MonitorChannels{std::move(checks.ours), std::move(routes.ours)}, UniqueFd(), host, timing);
    }
    // Ends the monitor's serving; what it was asked is final then.
    void stop() {
        operations_.setGates(true, true);
        if (client_) client_->close();
        if (serving_.joinable()) serving_.join();
    }
    void TearDown() override { stop(); }

    bool checkSelf() const {
        // Each call opens a pidfd of its own, so several threads can check at once without sharing
        // a descriptor.
        const platform::VerifiedPeer peer{::getpid(), ::getuid(), ::getgid(), pidfdOf(::getpid())};
        return client_->satisfies(peer, platform::PeerRequirement(host, platform::SecurityFramework::shared()));
    }

    RecordingOperations operations_;
    duskway::MonitorChannels monitorEnds_;
    std::thread serving_;
    std::unique_ptr<PrivilegeMonitorClient> client_;
};

TEST_F(MonitorClient, AsksOnlyForTheHostRequirementAndSaysNoOnceTheMonitorIsGone) {
    start();
    const platform::VerifiedPeer peer{::getpid(), ::getuid(), ::getgid(), pidfdOf(::getpid())};
    const auto& api = platform::SecurityFramework::shared();
    EXPECT_TRUE(checkSelf());
    // Refused by the client alone: the recorded checks stay at one, so the monitor was never asked
    // about a requirement other than its own.
    EXPECT_FALSE(client_->satisfies(peer, platform::PeerRequirement("identifier \"io.example.other\"", api)));
    EXPECT_EQ(operations_.checked.size(), 1u);

    ::shutdown(monitorEnds_.checks.get(), SHUT_RDWR);  // the monitor ends
    // The ends may be closed only after the join, since the thread still uses them until then.
    // Afterwards the client must say no, and nothing more reaches the operations.
    serving_.join();
    monitorEnds_ = duskway::MonitorChannels();
    EXPECT_FALSE(checkSelf());
    EXPECT_FALSE(client_->routeOn());
    EXPECT_EQ(operations_.checked.size(), 1u);
}

TEST_F(MonitorClient, RouteRequestsAreAnsweredWhileFourSlowChecksRun) {
    start();
    // Checks are held and routes are open, so a route request can be answered only if it does not
    // wait for a check to finish.
    operations_.setGates(false, true);
    std::atomic<int> checksDone{0};
    std::vector<std::thread> checks;
    for (int i = 0; i < 4; ++i) {
        checks.emplace_back([&] {
            checkSelf();
            ++checksDone;
        });
    }
    // One check is enough to wait for: the gate keeps it in the monitor, and the others may still
    // be on their way.
    ASSERT_TRUE(operations_.waitUntil([&] { return !operations_.checked.empty(); }));
    EXPECT_TRUE(client_->routeOn());
    EXPECT_TRUE(client_->routeOff());
    EXPECT_EQ(checksDone.load(), 0) << "the routes were answered while every check still waited";
    // The gate must open before the joins, or the checking threads would never finish.
    operations_.setGates(true, true);
    for (auto& check : checks) check.join();
    EXPECT_EQ(operations_.routes, (std::vector<std::string>{"on", "off"}));
}

TEST_F(MonitorClient, ARouteOnThatFailsIsFollowedByARouteOff) {
    start();
    operations_.grant = false;
    EXPECT_FALSE(client_->routeOn());
    // The route-off may still be on its way when routeOn returns; stopping first makes the record
    // final before it is read. It shows up although it was denied too, because the request is
    // recorded before the answer.
    stop();
    EXPECT_EQ(operations_.routes, (std::vector<std::string>{"on", "off"}));
}

// The client gives up at its deadline and the grace; the monitor, still in the
// route-on, undoes it when it ends, and drops the route-off that came too late to matter.
TEST_F(MonitorClient, ARouteOnTheClientGaveUpOnLeavesNoRedirection) {
    start({std::chrono::milliseconds(3000), std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    // Holds the monitor inside the route-on, so the client can return only by giving up. The gate
    // opens again after that, and the monitor then finishes work nobody is waiting for.
    operations_.setGates(true, false);
    EXPECT_FALSE(client_->routeOn());
    operations_.setGates(true, true);
    stop();
    ASSERT_FALSE(operations_.routes.empty());
    // Only the first and last entries are checked, so a second route-off would pass too. What
    // counts is that no route-on comes last, which would leave the redirection in place.
    EXPECT_EQ(operations_.routes.front(), "on");
    EXPECT_EQ(operations_.routes.back(), "off");
}

// The monitor's own check of a real process: a loader override refuses it before its
// executable is read, and an unsigned program fails the requirement.
TEST(RootOperations, ATamperedPeerIsRefusedForWhatItLoadedAndAnUnsignedOneForItsCode) {
    auto table = duskway::DNSRedirectTable::open(5353, 4242);
    ASSERT_TRUE(table) << table.error();
    // The table is opened but never installed here, so the test changes no redirection; the
    // operations take it over by move.
    duskway::RootOperations operations(host, platform::SecurityFramework::shared(), std::move(*table));
    // Both cases run the same unsigned program and differ only in their environment. The preloaded
    // one would fail the requirement as well, so getting loading for it shows that this is judged
    // first.
    const struct {
        const char* name;
        std::vector<std::string> environment;
        duskway::PeerVerdict expected;
    } cases[] = {
        {"preloaded", {"LD_PRELOAD=/lib/x86_64-linux-gnu/libdl.so.2"}, duskway::PeerVerdict::loading},
        {"plain", {"PATH=/usr/bin"}, duskway::PeerVerdict::requirement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sleeping for 60 seconds keeps the process alive while its pidfd is opened and it is
        // examined.
        auto peer = duskway::testing::ExecutedProcess::start("/bin/sleep", {"60"}, c.environment);
        ASSERT_GT(peer.pid(), 0);
        const UniqueFd pidfd = pidfdOf(peer.pid());
        EXPECT_EQ(operations.checkPeer(pidfd.get(), peer.pid()), c.expected);
    }
}

// Root's rights given up for good, with the port right kept; needs root and a
// service account (created when missing).
TEST(PrivilegeSplit, DropKeepsOnlyThePortRight) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can drop to another user";
    if (!duskway::test::ensureServiceAccount()) GTEST_SKIP() << "no service account _duskway and none could be made";
    auto account = duskway::PrivilegeSplit::serviceAccount();
    ASSERT_TRUE(account) << account.error();
    // The drop cannot be taken back, so it happens in a child and the test program keeps root for
    // other tests. The child leaves only by _exit, which runs none of the exit handlers copied
    // from the parent, and reports through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 as it should be, 1 the drop failed, 2 root came back, 3 a file of
        // root's was readable, 4 the capabilities are not the port right alone, 5 it
        // can be traced or dumped.
        if (!duskway::PrivilegeSplit::dropTo(*account)) ::_exit(1);
        if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(5);
        // Regaining root is really tried, since a saved user id left at 0 would allow it while the
        // real and effective ids already looked right. The ids are compared after the failed
        // attempt.
        if (::setresuid(0, 0, 0) == 0 || ::getuid() != account->uid || ::getgid() != account->gid) ::_exit(2);
        if (::access("/etc/shadow", R_OK) == 0) ::_exit(3);
        // The kernel's own view of the process. 0x400 is bit 10, CAP_NET_BIND_SERVICE, and it has
        // to be the sole bit in the permitted, effective and bounding sets. Each text includes the
        // line's end, so the complete value has to match.
        const std::string status = duskway::readFileText("/proc/self/status");
        for (const char* line :
             {"CapPrm:\t0000000000000400\n", "CapEff:\t0000000000000400\n", "CapBnd:\t0000000000000400\n",
              "CapInh:\t0000000000000000\n", "CapAmb:\t0000000000000000\n", "NoNewPrivs:\t1\n"}) {
            if (status.find(line) == std::string::npos) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace privilege_monitor_test
