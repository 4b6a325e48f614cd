// The socket listener: where it may bind, what it leaves behind, and that a peer
// failing the requirement never reaches the delegate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

class ListenerAdmission : public SocketListener {
protected:
    void listen(double idleSeconds = 10.0) {
        platform::XPCListenerOptions options;
        options.idleSeconds = idleSeconds;
        options.uptime = [this] { return now_.load(); };
        auto made =
            XPCSocketListener::make("svc", platform::PeerRequirement("identifier \"io.example.host\"", api_, gate_),
                                    scratch_.path(), std::move(options));
        ASSERT_TRUE(made.has_value());
        listener_ = *made;
        listener_->setDelegate(serving_);
        listener_->resume();
        ::chmod(scratch_.path().c_str(), 0755);  // other users' clients reach the socket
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
    std::atomic<double> now_{0.0};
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

}  // namespace xpc_socket_listener_test
