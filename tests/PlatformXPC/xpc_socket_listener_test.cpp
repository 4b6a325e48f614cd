// The socket listener: where it may bind, what it leaves behind, and that a peer
// failing the requirement never reaches the delegate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCPeerCheck.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "tests/support/FakeCodeSigningApi.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPolling.h"
#include "tests/support/XPCTestFrames.h"

namespace xpc_socket_listener_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::XPCSocketListener;

class CountingDelegate final : public platform::NSXPCListenerDelegate {
public:
    bool shouldAcceptNewConnection(platform::NSXPCListener&,
                                   const std::shared_ptr<platform::NSXPCConnection>&) override {
        ++calls;
        return false;
    }
    std::atomic<int> calls{0};
};

class SocketListener : public ::testing::Test {
protected:
    platform::PeerRequirement requirement() const { return {"identifier \"io.example.host\"", api_}; }

    duskway::testing::FakeCodeSigningApi api_;
    duskway::testing::TemporaryFolder scratch_{"xpcl"};
};

TEST_F(SocketListener, RefusesFoldersAndNamesOthersCouldControl) {
    const fs::path open = scratch_.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path link = scratch_.path() / "link";
    fs::create_directory_symlink(scratch_.path(), link);
    std::ofstream(scratch_.path() / "taken.sock") << "not a socket";
    const struct {
        const char* name;
        std::string service;
        fs::path folder;
    } cases[] = {
        {"missing folder", "svc", scratch_.path() / "missing"},
        {"writable by others", "svc", open},
        {"a link as folder", "svc", link},
        {"a file in the socket's place", "taken", scratch_.path()},
        {"a path beyond sun_path", std::string(100, 's'), scratch_.path()},
        {"a service name with a slash", "a/b", scratch_.path()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(XPCSocketListener::make(c.service, requirement(), c.folder).has_value()) << c.name;
    }
    EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "taken.sock"));
}

TEST_F(SocketListener, ReplacesAStaleSocketAndRemovesItsOwnWhenInvalidated) {
    auto first = XPCSocketListener::make("svc", requirement(), scratch_.path());
    ASSERT_TRUE(first.has_value());
    const fs::path path = (*first)->socketPath();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0666));
    auto second = XPCSocketListener::make("svc", requirement(), scratch_.path());
    ASSERT_TRUE(second.has_value());
    (*first)->invalidate();  // the name now belongs to the second listener
    EXPECT_TRUE(fs::is_socket(path));
    (*second)->resume();
    (*second)->invalidate();
    // Gone when invalidate() returns, not later from the accept loop's thread, where it
    // could remove a successor's socket that reused the inode number (ext4 reuses them).
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SocketListener, APeerFailingTheRequirementNeverReachesTheDelegate) {
    platform::LogCapture capture;
    auto listener = XPCSocketListener::make("svc", requirement(), scratch_.path());
    ASSERT_TRUE(listener.has_value());
    auto delegate = std::make_shared<CountingDelegate>();
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (*listener)->socketPath().string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed by the listener after the check
    ::close(fd);
    EXPECT_EQ(delegate->calls, 0);
    EXPECT_EQ(capture.messages("XPC"),
              std::vector<std::string>{"Refused peers since the last line: peer-requirement-failed=1"});
    (*listener)->invalidate();
}

// The peer check as the test drives it: each check waits until the gate opens (at
// most ten seconds), then passes or fails as the test says.
class GatedCheck final : public platform::PeerCodeCheck {
public:
    bool satisfies(const platform::VerifiedPeer&, const platform::PeerRequirement&) const override {
        std::unique_lock guard(lock_);
        ++inCheck_;
        changed_.notify_all();
        changed_.wait_for(guard, 10s, [this] { return open_; });
        --inCheck_;
        return passes_;
    }
    void set(bool open, bool passes) {
        std::lock_guard guard(lock_);
        open_ = open;
        passes_ = passes;
        changed_.notify_all();
    }
    // Whether `count` checks are waiting at the gate within ten seconds.
    bool waitForChecks(int count) const {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] { return inCheck_ == count; });
    }
    int inCheck() const {
        std::lock_guard guard(lock_);
        return inCheck_;
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    mutable int inCheck_ = 0;
    bool open_ = true;
    bool passes_ = true;
};

// Exports an object that answers every call with one byte, and keeps each connection.
class ServingDelegate final : public platform::NSXPCListenerDelegate {
public:
    class Answer final : public platform::XPCExportedObject {
    public:
        void invoke(std::string_view, const platform::Uuid&, platform::XPCReply reply) override {
            reply(std::vector<std::uint8_t>{1});
        }
    };
    bool shouldAcceptNewConnection(platform::NSXPCListener&,
                                   const std::shared_ptr<platform::NSXPCConnection>& connection) override {
        platform::NSXPCInterface interface("Reading");
        interface.setClasses({"NSUUID"}, "read:reply:", 0, false);
        connection->setExportedInterface(interface);
        connection->setExportedObject(std::make_shared<Answer>());
        connection->resume();
        std::lock_guard guard(lock);
        kept.push_back(connection);
        return true;
    }
    std::mutex lock;
    std::vector<std::shared_ptr<platform::NSXPCConnection>> kept;
};

sockaddr_un addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

// What a client saw of its one call: a reply, the listener's close, or neither in time.
enum class Outcome : char { reply = 'r', closed = 'c', timeout = 't', noConnection = 'n' };

// Sends one call on a connected socket and waits up to ten seconds; only system
// calls, so a forked child may run it.
Outcome sendOnce(int fd, const std::vector<std::uint8_t>& frame) {
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return Outcome::closed;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) return Outcome::timeout;
    std::uint8_t packet[platform::XPCFrame::maximumBytes];
    return ::recv(fd, packet, sizeof packet, 0) > 0 ? Outcome::reply : Outcome::closed;
}

bool connectTo(int fd, const sockaddr_un& address) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Outcome callOnce(int fd, const sockaddr_un& address, const std::vector<std::uint8_t>& frame) {
    return connectTo(fd, address) ? sendOnce(fd, frame) : Outcome::noConnection;
}

// A client in a child process of another user, which keeps its connection until
// the object goes (and kills it: a pipe would be shared by later children). The
// constructor returns once the child's connection is in the listener's queue, so
// clients made one after another are accepted in that order.
class ForeignClient {
public:
    ForeignClient(uid_t uid, const fs::path& socket) {
        const auto address = addressOf(socket);
        const auto frame = *platform::XPCFrame::call(1, platform::Uuid::random()).encoded();
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            const bool connected = connectTo(fd, address);
            const char first = connected ? connectedMark : static_cast<char>(Outcome::noConnection);
            [[maybe_unused]] auto told = ::write(report[1], &first, 1);
            if (connected) {
                const char outcome = static_cast<char>(sendOnce(fd, frame));
                [[maybe_unused]] auto sent = ::write(report[1], &outcome, 1);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        report_ = report[0];
        const auto first = readReport();
        connected_ = first == connectedMark;
        if (!connected_) early_ = first;
    }
    ~ForeignClient() {
        ::close(report_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::optional<Outcome> outcome() const {
        const auto byte = connected_ ? readReport() : early_;
        if (!byte) return std::nullopt;
        return static_cast<Outcome>(*byte);
    }

private:
    static constexpr char connectedMark = 'k';

    std::optional<char> readReport() const {
        pollfd ready{report_, POLLIN, 0};
        char byte = 0;
        if (::poll(&ready, 1, 20000) <= 0 || ::read(report_, &byte, 1) != 1) return std::nullopt;
        return byte;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    bool connected_ = false;
    // What the child reported instead of its connection (a failure), if anything.
    std::optional<char> early_;
};

// A client in a child process of another user that connects, sends one call, waits
// for its reply or close and connects again, until the object goes.
class LoopingClient {
public:
    LoopingClient(uid_t uid, const fs::path& socket) {
        const auto address = addressOf(socket);
        const auto frame = *platform::XPCFrame::call(1, platform::Uuid::random()).encoded();
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            callOnce(fd, address, frame);
            ::close(fd);
        }
    }
    ~LoopingClient() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// What a check of a bundle's whole executable costs, one at a time as the
// privileged monitor checks: only the genuine host's uid passes.
class CostlyCheck final : public platform::PeerCodeCheck {
public:
    explicit CostlyCheck(uid_t genuine) : genuine_(genuine) {}
    bool satisfies(const platform::VerifiedPeer& peer, const platform::PeerRequirement&) const override {
        std::lock_guard guard(lock_);
        std::this_thread::sleep_for(100ms);
        return peer.uid == genuine_;
    }

private:
    const uid_t genuine_;
    mutable std::mutex lock_;
};

class ListenerAdmission : public SocketListener {
protected:
    struct Setup {
        double idleSeconds = 10.0;
        std::shared_ptr<const platform::PeerCodeCheck> check;  // the gate when none
        bool resume = true;
        std::function<void(int)> acceptObserved;
    };
    void listen(double idleSeconds = 10.0) { listen(Setup{idleSeconds, nullptr, true, nullptr}); }
    void listen(Setup setup) {
        platform::XPCListenerOptions options;
        options.idleSeconds = setup.idleSeconds;
        // Shared, not the fixture's: a check that outlives the test may still log.
        options.uptime = [clock = clock_] { return clock->load(); };
        options.subordinateUsers = platform::SubordinateUsers(subordinateIds_);
        options.acceptObserved = std::move(setup.acceptObserved);
        std::shared_ptr<const platform::PeerCodeCheck> check = setup.check;
        if (!check) check = gate_;
        auto made =
            XPCSocketListener::make("svc", platform::PeerRequirement("identifier \"io.example.host\"", api_, check),
                                    scratch_.path(), std::move(options));
        ASSERT_TRUE(made.has_value());
        listener_ = *made;
        listener_->setDelegate(serving_);
        if (setup.resume) listener_->resume();
        ::chmod(scratch_.path().c_str(), 0755);  // other users' clients reach the socket
    }
    bool logged(std::string_view text) const {
        for (const auto& line : refusalLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void TearDown() override {
        gate_->set(true, true);
        if (listener_) listener_->invalidate();
    }
    // A connection of this process that has sent one call, and what came of it.
    std::pair<int, Outcome> call() const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        return {fd, callOnce(fd, addressOf(listener_->socketPath()), frame_)};
    }
    // Starts a connection whose check the gate holds.
    int connectOnly() const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const auto address = addressOf(listener_->socketPath());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(fd, frame_.data(), frame_.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame_.size()));
        return fd;
    }
    std::vector<std::string> refusalLines() const { return capture_.messages("XPC"); }

    platform::LogCapture capture_;
    // The test's own subordinate ranges: none unless a test writes them.
    const fs::path subordinateIds_ = scratch_.path() / "subuid";
    std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(0.0);
    std::atomic<double>& now_ = *clock_;
    std::shared_ptr<GatedCheck> gate_ = std::make_shared<GatedCheck>();
    std::shared_ptr<ServingDelegate> serving_ = std::make_shared<ServingDelegate>();
    std::shared_ptr<XPCSocketListener> listener_;
    const std::vector<std::uint8_t> frame_ = *platform::XPCFrame::call(1, platform::Uuid::random()).encoded();
};

TEST_F(ListenerAdmission, AUserHoldsAtMostThreeConnectionsAndGetsAPlaceBackWhenOneEnds) {
    listen();
    std::vector<int> held;
    for (std::size_t i = 0; i < XPCSocketListener::maximumConnectionsPerUser; ++i) {
        auto [fd, outcome] = call();
        EXPECT_EQ(outcome, Outcome::reply) << i;
        held.push_back(fd);
    }
    auto [beyond, refused] = call();
    EXPECT_EQ(refused, Outcome::closed);
    ::close(beyond);
    EXPECT_EQ(gate_->inCheck(), 0);

    ::close(held.back());
    held.pop_back();
    EXPECT_TRUE(duskway::test::eventually(
        [&] {
            auto [fd, outcome] = call();
            const bool answered = outcome == Outcome::reply;
            answered ? held.push_back(fd) : static_cast<void>(::close(fd));
            return answered;
        },
        10s));
    for (const int fd : held) ::close(fd);
}

TEST_F(ListenerAdmission, AUsersSecondConnectionIsClosedWhileItsFirstIsChecked) {
    listen();
    gate_->set(false, true);
    const int first = connectOnly();
    ASSERT_TRUE(gate_->waitForChecks(1));
    auto [second, outcome] = call();
    EXPECT_EQ(outcome, Outcome::closed);
    EXPECT_EQ(gate_->inCheck(), 1);
    gate_->set(true, true);
    auto reply = duskway::testing::receiveFrame(first);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, platform::XPCFrameKind::reply);
    ::close(first);
    ::close(second);
}

TEST_F(ListenerAdmission, AVerifiedConnectionWithoutCallsIsClosedAfterTheIdleLimit) {
    listen(0.2);
    auto [fd, outcome] = call();
    ASSERT_EQ(outcome, Outcome::reply);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
}

// Each refused-peer line carries what was refused since the line before, by
// classification, and refusals after a line are written once its interval is over.
TEST_F(ListenerAdmission, RefusalsAreCountedByClassificationInOneLinePerInterval) {
    listen();
    gate_->set(true, false);
    auto refuse = [this] {
        auto [fd, outcome] = call();
        EXPECT_EQ(outcome, Outcome::closed);
        ::close(fd);
    };
    refuse();
    EXPECT_EQ(refusalLines(), std::vector<std::string>{"Refused peers since the last line: peer-requirement-failed=1"});
    now_ = 1.0;
    refuse();
    refuse();
    gate_->set(true, true);
    std::vector<int> held;
    for (std::size_t i = 0; i <= XPCSocketListener::maximumConnectionsPerUser; ++i) held.push_back(call().first);
    now_ = 29.0;
    refuse();  // past the user's limit now
    EXPECT_EQ(refusalLines().size(), 1u);

    now_ = 31.0;
    EXPECT_TRUE(duskway::test::eventually([&] { return refusalLines().size() == 2; }, 10s));
    EXPECT_EQ(refusalLines().back(),
              "Refused peers since the last line: peer-requirement-failed=2, user-connection-limit=2");
    for (const int fd : held) ::close(fd);
}

// Other users' clients, from children that run as them: the kernel's credentials
// decide whose booking a connection is, and one user's pending check or held
// connections cost another user nothing.
TEST_F(ListenerAdmission, EachUserIsBookedOnItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
    listen();
    std::vector<int> held;
    for (std::size_t i = 0; i + 1 < XPCSocketListener::maximumConnectionsPerUser; ++i) held.push_back(call().first);
    gate_->set(false, true);
    held.push_back(connectOnly());
    ASSERT_TRUE(gate_->waitForChecks(1));
    // This user has a check pending and all its places taken; another user's check starts at once.
    ForeignClient other(65534, listener_->socketPath());
    ASSERT_TRUE(gate_->waitForChecks(2));
    gate_->set(true, true);
    EXPECT_EQ(other.outcome(), Outcome::reply);
    for (const int fd : held) ::close(fd);
}

// With every verification thread busy, further users wait in the order they came
// and each is served; a waiting user's second connection is closed.
TEST_F(ListenerAdmission, UsersBeyondTheCheckThreadsWaitTheirTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
    listen();
    gate_->set(false, true);
    const std::size_t users = XPCSocketListener::maximumPendingChecks + 2;
    std::vector<std::unique_ptr<ForeignClient>> clients;
    for (std::size_t i = 0; i < users; ++i) {
        clients.push_back(std::make_unique<ForeignClient>(static_cast<uid_t>(65500 + i), listener_->socketPath()));
    }
    ASSERT_TRUE(gate_->waitForChecks(static_cast<int>(XPCSocketListener::maximumPendingChecks)));
    ForeignClient again(65500 + users - 1, listener_->socketPath());
    EXPECT_TRUE(duskway::test::eventually(
        [&] {
            for (const auto& line : refusalLines()) {
                if (line.find("user-check-pending=1") != std::string::npos) return true;
            }
            return false;
        },
        10s));
    gate_->set(true, true);
    for (std::size_t i = 0; i < users; ++i) EXPECT_EQ(clients[i]->outcome(), Outcome::reply) << i;
}

// A user's subordinate uids count as the user: one check pending and three
// connections for all of them together, the owner's own uid included; a uid past
// the range is a person of its own.
TEST_F(ListenerAdmission, SubordinateUidsCountAsTheirOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
    std::ofstream(subordinateIds_) << "65000:200000:100\n";
    listen();
    gate_->set(false, true);
    ForeignClient first(200001, listener_->socketPath());
    ASSERT_TRUE(gate_->waitForChecks(1));
    // One after the other: a child forked while the listener holds a refused
    // connection would keep that connection open.
    ForeignClient sibling(200002, listener_->socketPath());
    EXPECT_EQ(sibling.outcome(), Outcome::closed);
    ForeignClient owner(65000, listener_->socketPath());
    EXPECT_EQ(owner.outcome(), Outcome::closed);
    ForeignClient outside(200100, listener_->socketPath());
    EXPECT_TRUE(gate_->waitForChecks(2));
    gate_->set(true, true);
    EXPECT_EQ(first.outcome(), Outcome::reply);
    EXPECT_EQ(outside.outcome(), Outcome::reply);

    ForeignClient second(200003, listener_->socketPath());
    EXPECT_EQ(second.outcome(), Outcome::reply);
    ForeignClient third(65000, listener_->socketPath());
    EXPECT_EQ(third.outcome(), Outcome::reply);
    ForeignClient fourth(200099, listener_->socketPath());
    EXPECT_EQ(fourth.outcome(), Outcome::closed);
    now_ = 31.0;
    EXPECT_TRUE(duskway::test::eventually([&] { return refusalLines().size() == 2; }, 10s));
    EXPECT_EQ(refusalLines(), (std::vector<std::string>{
                                  "Refused peers since the last line: user-check-pending=1",
                                  "Refused peers since the last line: user-check-pending=1, user-connection-limit=1"}));
}

// Forty uids of one subordinate range, one of them twice, reconnect as fast as they
// are refused while each check costs a tenth of a second: another user's host still
// has each of its eight connections answered within its three-second deadline.
TEST_F(ListenerAdmission, OnePersonsManyUidsCostAnotherUserAtMostOneCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
    std::ofstream(subordinateIds_) << "65000:200000:65536\n";
    constexpr uid_t host = 65534;
    listen(Setup{10.0, std::make_shared<CostlyCheck>(host), true, nullptr});
    std::vector<std::unique_ptr<LoopingClient>> flood;
    for (uid_t i = 0; i < 40; ++i)
        flood.push_back(std::make_unique<LoopingClient>(200000 + i, listener_->socketPath()));
    flood.push_back(std::make_unique<LoopingClient>(200000, listener_->socketPath()));
    ASSERT_TRUE(duskway::test::eventually(
        [&] {
            now_ = now_ + 31.0;
            return logged("user-check-pending=");
        },
        10s, 100ms));
    for (int i = 0; i < 8; ++i) {
        const auto started = std::chrono::steady_clock::now();
        ForeignClient client(host, listener_->socketPath());
        EXPECT_EQ(client.outcome(), Outcome::reply) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << i;
    }
}

// With no descriptor left, the connection waiting in the backlog keeps the listening
// socket readable; the listener rests between attempts instead of retrying at once,
// and takes the connection once a descriptor is free. Run in a child, whose limit
// alone is lowered.
TEST_F(ListenerAdmission, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    struct Report {
        int failedAccepts = -1;
        Outcome outcome = Outcome::timeout;
    };
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        auto failed = std::make_shared<std::atomic<int>>(0);
        listen(Setup{10.0, nullptr, true, [failed](int error) {
                         if (error == EMFILE) ++*failed;
                     }});
        const int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        std::vector<int> filler;
        for (int fd = ::dup(client); fd >= 0; fd = ::dup(client)) filler.push_back(fd);
        const auto address = addressOf(listener_->socketPath());
        if (!connectTo(client, address) || ::send(client, frame_.data(), frame_.size(), MSG_NOSIGNAL) < 0) ::_exit(4);
        // A measuring window, not a wait for a result: a loop that retries at once
        // tries thousands of times in it.
        std::this_thread::sleep_for(1s);
        Report result{failed->load(), Outcome::timeout};
        for (const int fd : filler) ::close(fd);
        pollfd ready{client, POLLIN, 0};
        std::uint8_t packet[platform::XPCFrame::maximumBytes];
        if (::poll(&ready, 1, 10000) == 1) {
            result.outcome = ::recv(client, packet, sizeof packet, 0) > 0 ? Outcome::reply : Outcome::closed;
        }
        [[maybe_unused]] const auto written = ::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    Report result;
    pollfd ready{report[0], POLLIN, 0};
    const bool reported = ::poll(&ready, 1, 30000) == 1 && ::read(report[0], &result, sizeof result) == sizeof result;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reported) << "child status " << status;
    EXPECT_GE(result.failedAccepts, 1) << "the listener never ran out";
    EXPECT_LE(result.failedAccepts, 100) << "about one attempt per pause";
    EXPECT_EQ(result.outcome, Outcome::reply) << "served once a descriptor was free";
}

// A verified connection serves its verified process only: a child that shares its
// socket, a copy taken with pidfd_getfd (while the process lives or after it was
// killed) and a program the process exec'd with the socket kept are each refused at
// their first request, which closes the connection.
class PeerContinuity : public ListenerAdmission {
protected:
    // A child that connects (without close-on-exec, so a program it execs keeps the
    // socket), sends one call, reports its descriptor and outcome, then runs `then`.
    struct Host {
        pid_t pid = -1;
        int fd = -1;
        Outcome outcome = Outcome::timeout;
    };
    Host startHost(const std::function<void(int fd)>& then) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return {};
        Host host;
        host.pid = ::fork();
        if (host.pid == 0) {
            ::close(report[0]);
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            const std::pair<int, Outcome> result{fd, callOnce(fd, addressOf(listener_->socketPath()), frame_)};
            [[maybe_unused]] const auto written = ::write(report[1], &result, sizeof result);
            ::close(report[1]);
            then(fd);
            ::_exit(0);
        }
        ::close(report[1]);
        std::pair<int, Outcome> result{-1, Outcome::timeout};
        pollfd ready{report[0], POLLIN, 0};
        if (::poll(&ready, 1, 20000) == 1 && ::read(report[0], &result, sizeof result) == sizeof result) {
            host.fd = result.first;
            host.outcome = result.second;
        }
        ::close(report[0]);
        children_.push_back(host.pid);
        return host;
    }
    void TearDown() override {
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ListenerAdmission::TearDown();
    }
    // Whether the refusal line names `classification` once, within ten seconds.
    bool refusedAs(std::string_view classification) {
        const std::string text = std::string(classification) + "=1";
        return duskway::test::eventually([&] { return logged(text); }, 10s);
    }

    std::vector<pid_t> children_;
};

TEST_F(PeerContinuity, AChildHoldingTheSocketOfAProcessThatExecdTheHostIsRefused) {
    listen(Setup{10.0, nullptr, false, nullptr});  // accepts only once the host runs
    int go[2];
    int report[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t connecting = ::fork();
    ASSERT_GE(connecting, 0);
    if (connecting == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (!connectTo(fd, addressOf(listener_->socketPath()))) ::_exit(2);
        if (::fork() == 0) {
            char byte = 0;
            pollfd ready{go[0], POLLIN, 0};
            if (::poll(&ready, 1, 20000) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
            const char outcome = static_cast<char>(sendOnce(fd, frame_));
            [[maybe_unused]] const auto written = ::write(report[1], &outcome, 1);
            ::_exit(0);
        }
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));  // the "genuine host"
        ::_exit(4);
    }
    children_.push_back(connecting);
    ::close(go[0]);
    ::close(report[1]);
    const fs::path sleep = fs::canonical("/bin/sleep");
    ASSERT_TRUE(duskway::test::eventually(
        [&] {
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(connecting) + "/exe", error) == sleep;
        },
        10s));
    listener_->resume();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char outcome = 0;
    pollfd ready{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    ASSERT_EQ(::read(report[0], &outcome, 1), 1);
    EXPECT_EQ(static_cast<Outcome>(outcome), Outcome::closed);
    EXPECT_TRUE(refusedAs("request-from-another-process"));
    EXPECT_EQ(refusalLines().size(), 1u) << "the check itself passed";
    ::close(go[1]);
    ::close(report[0]);
}

TEST_F(PeerContinuity, ACopyTakenWithPidfdGetfdIsRefusedWhileTheHostLivesAndAfterItWasKilled) {
    listen();
    const struct {
        bool killFirst;
        std::string_view classification;
    } cases[] = {{false, "request-from-another-process"}, {true, "request-after-peer-ended"}};
    for (const auto& c : cases) {
        const Host host = startHost([](int) { ::pause(); });
        ASSERT_EQ(host.outcome, Outcome::reply);
        const duskway::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, host.pid, 0)));
        ASSERT_TRUE(pidfd);
        const duskway::UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), host.fd, 0)));
        if (!copy && errno == EPERM) GTEST_SKIP() << "pidfd_getfd of a child is not permitted here";
        ASSERT_TRUE(copy);
        if (c.killFirst) {
            ::kill(host.pid, SIGKILL);
            ASSERT_TRUE(duskway::test::eventually([&] { return duskway::test::processGone(host.pid); }, 10s));
        }
        now_ = now_ + 31.0;
        EXPECT_EQ(sendOnce(copy.get(), frame_), Outcome::closed) << c.classification;
        EXPECT_TRUE(refusedAs(c.classification));
    }
}

TEST_F(PeerContinuity, AProgramTheVerifiedProcessExecdIsRefused) {
    listen();
    const Host host = startHost([](int fd) {
        const std::string script = "printf x >&" + std::to_string(fd) + "; exec sleep 60";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    });
    ASSERT_EQ(host.outcome, Outcome::reply);
    EXPECT_TRUE(refusedAs("request-after-peer-exec"));
}

}  // namespace xpc_socket_listener_test
