// The privileged monitor on a real socket pair: only requests of its set reach
// what it does with root's rights; everything else is refused and done nothing with.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DuskwayProvider/PrivilegeMonitor.h"
#include "DuskwayProvider/PrivilegeSplit.h"
#include "Platform/Security/CodeSigningApi.h"
#include "base/file_text.h"
#include "tests/support/ServiceAccount.h"

namespace PrivilegeMonitor_test {

using duskway::MonitorAnswer;
using duskway::MonitorReply;
using duskway::MonitorRequest;
using duskway::MonitorRequestKind;
using duskway::PrivilegeMonitor;
using duskway::PrivilegeMonitorClient;
using platform::UniqueFd;

// Kinds are kept as plain numbers because the request record holds a number, which lets the tests
// below also send kinds such as 99 or 0.
constexpr auto checkPeer = static_cast<std::uint32_t>(MonitorRequestKind::checkPeer);
constexpr auto routeOn = static_cast<std::uint32_t>(MonitorRequestKind::routeOn);
constexpr auto routeOff = static_cast<std::uint32_t>(MonitorRequestKind::routeOff);

// Written on the serving thread and read on the test thread without a lock. That works because the
// tests look at it, or change grant, only between exchanges: a reply has come back, so the
// operation is over, and the next request is not yet sent.
class RecordingOperations final : public duskway::PrivilegedOperations {
public:
    // The pid is recorded before the answer is given, so checked counts the calls made and not the
    // ones granted.
    bool checkPeer(int, pid_t pid) override {
        checked.push_back(pid);
        return grant;
    }
    bool routeOn() override {
        routes.push_back("on");
        return grant;
    }
    bool routeOff() override {
        routes.push_back("off");
        return grant;
    }
    std::vector<pid_t> checked;
    std::vector<std::string> routes;
    bool grant = true;
};

// A failed call gives -1, which is wrapped without a check.
UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// The monitor serving one end of a socket pair on its own thread; the test holds the other end.
class MonitorChannel : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        // SOCK_SEQPACKET keeps record boundaries, so a short, empty or overlong record reaches the
        // monitor as just that; a byte stream would run records together.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        ours_ = UniqueFd(ends[0]);
        monitorEnd_ = UniqueFd(ends[1]);
        // The thread uses the fixture's members, so it has to be joined before the fixture is
        // destroyed. The flag is set only after serve has returned.
        serving_ = std::thread([this] {
            PrivilegeMonitor::serve(monitorEnd_, operations_);
            served_ = true;
        });
    }
    // Our end closes first because that is what makes serve return; joining before it would wait
    // forever.
    void TearDown() override {
        ours_ = UniqueFd();
        serving_.join();
    }

    // Sends raw bytes with these descriptors and gives the reply.
    MonitorReply exchange(const void* bytes, std::size_t size, const std::vector<int>& descriptors) {
        iovec vector{const_cast<void*>(bytes), size};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        // There is room for four descriptors and the size is not checked; the largest case in
        // these tests passes three.
        std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
        if (!descriptors.empty()) {
            message.msg_control = control.data();
            // The buffer length counts the padding after the data, while cmsg_len below leaves it
            // out. For one descriptor on 64-bit Linux that is 24 bytes here and 20 there.
            message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
        }
        // MSG_NOSIGNAL turns a closed peer into a failed expectation instead of a SIGPIPE that
        // ends the test program.
        EXPECT_EQ(::sendmsg(ours_.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(size));
        MonitorReply reply{};
        // Blocks until the monitor has replied, so when exchange returns the operation behind the
        // request has finished.
        EXPECT_EQ(::recv(ours_.get(), &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
        return reply;
    }

    MonitorReply exchange(const MonitorRequest& request, const std::vector<int>& descriptors) {
        return exchange(&request, sizeof request, descriptors);
    }

    RecordingOperations operations_;
    UniqueFd ours_;
    UniqueFd monitorEnd_;
    std::atomic<bool> served_{false};
    std::thread serving_;
};

TEST_F(MonitorChannel, ChecksAPeerGivenItsPidfdAndAnswersWithTheSequence) {
    const UniqueFd self = pidfdOf(::getpid());
    auto reply = exchange(MonitorRequest{41, checkPeer, ::getpid(), 0}, {self.get()});
    EXPECT_EQ(reply.sequence, 41u);
    EXPECT_EQ(reply.answer, static_cast<std::uint32_t>(MonitorAnswer::granted));
    // The second request is the same but for its sequence number, so the changed answer comes from
    // the operation. Both pids end up in checked, as a denial too is reached by asking.
    operations_.grant = false;
    reply = exchange(MonitorRequest{42, checkPeer, ::getpid(), 0}, {self.get()});
    EXPECT_EQ(reply.answer, static_cast<std::uint32_t>(MonitorAnswer::denied));
    EXPECT_EQ(operations_.checked, (std::vector<pid_t>{::getpid(), ::getpid()}));
}

TEST_F(MonitorChannel, RefusesEveryRecordOutsideItsSet) {
    const UniqueFd self = pidfdOf(::getpid());
    // A real pidfd, but not of the process whose pid the request names.
    const UniqueFd parent = pidfdOf(::getppid());
    const UniqueFd notAPidfd(::eventfd(0, EFD_CLOEXEC));
    const pid_t pid = ::getpid();
    // Request fields are in the order sequence, kind, pid, reserved. The size is how many bytes
    // are really sent, so sizeof(MonitorRequest) - 1 cuts the last byte off an otherwise valid
    // record.
    const struct {
        const char* what;
        MonitorRequest request;
        std::size_t size;
        std::vector<int> descriptors;
    } cases[] = {
        {"an unknown kind", {1, 99, pid, 0}, sizeof(MonitorRequest), {self.get()}},
        {"kind zero", {2, 0, 0, 0}, sizeof(MonitorRequest), {}},
        {"a short record", {3, checkPeer, pid, 0}, sizeof(MonitorRequest) - 1, {self.get()}},
        {"an empty record", {4, checkPeer, pid, 0}, 0, {}},
        {"a reserved field set", {5, checkPeer, pid, 1}, sizeof(MonitorRequest), {self.get()}},
        {"no pidfd", {6, checkPeer, pid, 0}, sizeof(MonitorRequest), {}},
        {"two descriptors", {7, checkPeer, pid, 0}, sizeof(MonitorRequest), {self.get(), self.get()}},
        {"a descriptor that is no pidfd", {8, checkPeer, pid, 0}, sizeof(MonitorRequest), {notAPidfd.get()}},
        {"the pidfd of another process", {9, checkPeer, pid, 0}, sizeof(MonitorRequest), {parent.get()}},
        {"no pid", {10, checkPeer, 0, 0}, sizeof(MonitorRequest), {self.get()}},
        {"a negative pid", {11, checkPeer, -1, 0}, sizeof(MonitorRequest), {self.get()}},
        {"route on with a pid", {12, routeOn, pid, 0}, sizeof(MonitorRequest), {}},
        {"route on with a descriptor", {13, routeOn, 0, 0}, sizeof(MonitorRequest), {self.get()}},
        {"route off with a pid", {14, routeOff, pid, 0}, sizeof(MonitorRequest), {}},
        {"route off, reserved field set", {15, routeOff, 0, 7}, sizeof(MonitorRequest), {}},
        {"route off, short", {16, routeOff, 0, 0}, sizeof(MonitorRequest) - 4, {}},
    };
    // One channel serves all the cases, so each also shows that the refusal before it did not end
    // the monitor. That matters for the empty record, since a receive of zero bytes is also what a
    // closed end gives.
    for (const auto& c : cases) {
        const auto reply = exchange(&c.request, c.size, c.descriptors);
        EXPECT_EQ(reply.answer, static_cast<std::uint32_t>(MonitorAnswer::refused)) << c.what;
    }
    // A record longer than any request.
    std::array<std::uint8_t, sizeof(MonitorRequest) + 8> longer{};
    const MonitorRequest valid{12, checkPeer, pid, 0};
    // The longer record starts with a complete valid request followed by eight zero bytes, so its
    // length is the only thing to refuse it for.
    std::memcpy(longer.data(), &valid, sizeof valid);
    EXPECT_EQ(exchange(longer.data(), longer.size(), {self.get()}).answer,
              static_cast<std::uint32_t>(MonitorAnswer::refused));
    // Too many descriptors for one record.
    EXPECT_EQ(exchange(valid, {self.get(), self.get(), self.get()}).answer,
              static_cast<std::uint32_t>(MonitorAnswer::refused));
    // Checked before the last exchange, because that one is granted and adds a pid to the list.
    EXPECT_TRUE(operations_.checked.empty());
    EXPECT_TRUE(operations_.routes.empty());
    // Still serving after all that.
    EXPECT_EQ(exchange(valid, {self.get()}).answer, static_cast<std::uint32_t>(MonitorAnswer::granted));
}

TEST_F(MonitorChannel, RoutesOnAndOffWhenAsked) {
    EXPECT_EQ(exchange(MonitorRequest{1, routeOn, 0, 0}, {}).answer,
              static_cast<std::uint32_t>(MonitorAnswer::granted));
    operations_.grant = false;
    EXPECT_EQ(exchange(MonitorRequest{2, routeOff, 0, 0}, {}).answer,
              static_cast<std::uint32_t>(MonitorAnswer::denied));
    EXPECT_EQ(operations_.routes, (std::vector<std::string>{"on", "off"}));
}

TEST_F(MonitorChannel, EndsWhenTheExtensionsEndCloses) {
    ours_ = UniqueFd();
    serving_.join();
    EXPECT_TRUE(served_);
    // TearDown joins serving_ again, and joining a thread that was already joined throws, so an
    // empty one takes its place.
    serving_ = std::thread([] {});
}

TEST(PrivilegeMonitorClient, AsksOnlyForTheHostRequirementAndSaysNoOnceTheMonitorIsGone) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd monitorEnd(ends[1]);
    RecordingOperations operations;
    std::thread serving([&] { PrivilegeMonitor::serve(monitorEnd, operations); });
    const PrivilegeMonitorClient client(UniqueFd(ends[0]), UniqueFd(), "identifier \"io.example.host\"");

    platform::VerifiedPeer peer{::getpid(), ::getuid(), ::getgid(), pidfdOf(::getpid())};
    const auto& api = platform::SecurityFramework::shared();
    EXPECT_TRUE(client.satisfies(peer, platform::PeerRequirement("identifier \"io.example.host\"", api)));
    EXPECT_FALSE(client.satisfies(peer, platform::PeerRequirement("identifier \"io.example.other\"", api)));
    // Two questions were put but only one reached the monitor: the client turned down the other
    // requirement by itself.
    EXPECT_EQ(operations.checked.size(), 1u);

    ::shutdown(monitorEnd.get(), SHUT_RDWR);  // the monitor ends
    // Shutting down wakes a blocked receive while the descriptor stays open under the serving
    // thread. The join makes sure that nobody is serving when the next question is put.
    serving.join();
    EXPECT_FALSE(client.satisfies(peer, platform::PeerRequirement("identifier \"io.example.host\"", api)));
    EXPECT_EQ(operations.checked.size(), 1u);
}

// Root's rights given up for good, with the port right kept; needs root and a
// service account (created when missing).
TEST(PrivilegeSplit, DropKeepsOnlyThePortRight) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can drop to another user";
    if (!duskway::test::ensureServiceAccount()) GTEST_SKIP() << "no service account _duskway and none could be made";
    auto account = duskway::PrivilegeSplit::serviceAccount();
    ASSERT_TRUE(account) << account.error();
    // The drop can't be undone, so it happens in a child and the test process keeps its rights.
    // The child leaves through _exit, which skips the exit handlers and buffers it inherited from
    // the test program.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 as it should be, 1 the drop failed, 2 root came back, 3 a file of
        // root's was readable, 4 the capabilities are not the port right alone.
        if (!duskway::PrivilegeSplit::dropTo(*account)) ::_exit(1);
        // Getting root back must fail; it would succeed if the drop had left root in the real,
        // effective or saved user id.
        if (::setresuid(0, 0, 0) == 0 || ::getuid() != account->uid || ::getgid() != account->gid) ::_exit(2);
        if (::access("/etc/shadow", R_OK) == 0) ::_exit(3);
        const std::string status = duskway::readFileText("/proc/self/status");
        // 0x400 is a single bit, 1 << 10, so the first three sets hold one capability and the
        // other two hold none. The tab and the newline make each text match a whole value.
        for (const char* line :
             {"CapPrm:\t0000000000000400\n", "CapEff:\t0000000000000400\n", "CapBnd:\t0000000000000400\n",
              "CapInh:\t0000000000000000\n", "CapAmb:\t0000000000000000\n", "NoNewPrivs:\t1\n"}) {
            if (status.find(line) == std::string::npos) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace PrivilegeMonitor_test
