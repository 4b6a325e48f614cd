// The client side of an XPC connection on real sockets: against the socket listener,
// against a raw service the test speaks frames for, and against services it must
// refuse before any call is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Foundation/NSError.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCSocketClientConnection.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "tests/support/FakePeerCodeSigning.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPolling.h"
#include "tests/support/XPCTestFrames.h"

namespace xpc_socket_client_connection_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using duskway::test::eventually;
using platform::XPCErrorCode;
using platform::XPCFrame;
using platform::XPCSocketClientConnection;

// Bounds each wait for work done on other threads, so a connection that never reports fails its
// test rather than hanging it.
constexpr auto deadline = 10s;
// A user who is neither root nor the usual owner of the folder. The tests that run as root also
// use the ids just above and below it, where a third user is needed.
constexpr uid_t otherUid = 65534;
// What the client demands of the service; clientText below is what the listener demands of its
// client. The two differ so that one side's identity cannot satisfy the other side's requirement.
const std::string serviceText = "identifier \"io.example.service\"";
const std::string clientText = "identifier \"io.example.client\"";
const std::string selector = "read:reply:";

// Both ends use this one description: Serving exports it and connect() sets it as the remote
// interface. Index 0 with false names the first argument of the call itself, not of its reply.
platform::NSXPCInterface readingInterface() {
    platform::NSXPCInterface interface("Reading");
    interface.setClasses({"NSUUID"}, selector, 0, false);
    return interface;
}

// Reading the directory opens a descriptor of its own, which is counted too. That does not matter
// as long as a count is only compared with another count taken here.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// What the client's handlers saw, in order.
class Events {
public:
    // Handlers run on the connection's threads while the test thread reads, so both sides take the
    // lock.
    void add(std::string event) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so a comparison works on a fixed list even if another
    // event arrives meanwhile.
    std::vector<std::string> all() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    // Waits for at least this many events, so success does not show that no more came. Tests
    // compare all() afterwards to pin the exact list and its order.
    bool waitFor(std::size_t count) const {
        return eventually([&] { return all().size() >= count; }, deadline);
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

// Builds the same text that the error handler in call() records, so an expected list can be
// written with error codes.
std::string errorEvent(XPCErrorCode code) { return "error " + std::to_string(static_cast<int>(code)); }

// The service's object: echoes the argument's bytes, or keeps the reply.
class EchoObject final : public platform::XPCExportedObject {
public:
    // The argument is recorded before the reply goes out, so a client that has seen its reply will
    // find the call counted. The bytes go back unchanged, which lets the client rebuild the same
    // UUID and compare it.
    void invoke(std::string_view, const platform::Uuid& argument, platform::XPCReply reply) override {
        std::lock_guard guard(lock);
        arguments.push_back(argument);
        if (keepReplies) {
            // The reply is moved out so that it outlives this call; the test can answer it later,
            // or leave the call outstanding.
            kept.push_back(std::move(reply));
        } else {
            reply(std::vector<std::uint8_t>(argument.bytes().begin(), argument.bytes().end()));
        }
    }
    std::size_t calls() {
        std::lock_guard guard(lock);
        return arguments.size();
    }

    std::mutex lock;
    // Tests set this before the listener starts and without the lock, as no call can be running
    // yet.
    bool keepReplies = false;
    std::vector<platform::Uuid> arguments;
    std::vector<platform::XPCReply> kept;
};

// Accepts each connection offered, gives it the shared EchoObject and keeps it, so that a test can
// later end the server's side.
class Serving final : public platform::NSXPCListenerDelegate {
public:
    explicit Serving(std::shared_ptr<EchoObject> object) : object_(std::move(object)) {}
    bool shouldAcceptNewConnection(platform::NSXPCListener&,
                                   const std::shared_ptr<platform::NSXPCConnection>& connection) override {
        // The interface and the object are set before resume(), because calls may be delivered
        // from then on and need both.
        connection->setExportedInterface(readingInterface());
        connection->setExportedObject(object_);
        connection->resume();
        std::lock_guard guard(lock);
        connections.push_back(connection);
        return true;
    }
    // Null until a connection has been accepted.
    std::shared_ptr<platform::NSXPCConnection> first() {
        std::lock_guard guard(lock);
        return connections.empty() ? nullptr : connections.front();
    }

    std::mutex lock;
    std::vector<std::shared_ptr<platform::NSXPCConnection>> connections;

private:
    std::shared_ptr<EchoObject> object_;
};

// A listening socket the test serves by hand.
class RawService {
public:
    // Only binds. Listening is a separate step, so a test can leave a socket that exists in the
    // folder but accepts nobody. Packets of SOCK_SEQPACKET keep their boundaries, so one send is
    // one frame.
    explicit RawService(const fs::path& path) {
        socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must be shorter than sun_path, since the copy does not check its length. The
        // zeroed address supplies the terminating null.
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        // A constructor has no result to return, so a failed bind is remembered here and makes
        // listen() return false.
        bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing a bound socket does not remove its name from the folder. Tests must delete the file
    // before they bind the same path again.
    ~RawService() {
        if (peer_ >= 0) ::close(peer_);
        ::close(socket_);
    }
    bool listen() const { return bound_ && ::listen(socket_, 4) == 0; }
    // Whether a connection waits to be accepted.
    bool pending() const {
        // A listening socket polls as readable when a connection is queued. The zero timeout makes
        // this a look at the present state, without waiting or accepting.
        pollfd ready{socket_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    bool accept() {
        // Waits up to ten seconds, so a client that never connects makes this return false instead
        // of blocking in accept4.
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        peer_ = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    std::optional<XPCFrame> receive() const { return duskway::testing::receiveFrame(peer_); }
    bool send(const std::vector<std::uint8_t>& bytes) const {
        // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would end
        // the whole test program.
        return ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void closePeer() {
        ::close(peer_);
        // Marks the descriptor as gone, so the destructor does not close a number the process may
        // have reused by then.
        peer_ = -1;
    }

private:
    int socket_ = -1;
    int peer_ = -1;
    bool bound_ = false;
};

// Runs the client and the service in one process, so both sides see the same process id. Each side
// therefore has its own fake signing table: serviceApi_ answers the client's question about the
// service, hostApi_ the listener's question about the client.
class ClientConnection : public ::testing::Test {
public:
    void SetUp() override {
        serviceApi_.allow(::getpid(), serviceText);
        hostApi_.allow(::getpid(), clientText);
    }
    // Also called by hand between the cases of the refusal test, so it has to cope with a listener
    // that was never made.
    void TearDown() override {
        if (listener_) listener_->invalidate();
    }

    fs::path folder() const { return scratch_.path(); }
    fs::path socketPath() const { return folder() / "svc.sock"; }

    // The delegate is set before resume(), so the first connection already finds it. A failed
    // assertion leaves only this helper, not the test that called it.
    void listen() {
        auto made = platform::XPCSocketListener::make("svc", platform::PeerRequirement(clientText, hostApi_), folder());
        ASSERT_TRUE(made.has_value());
        listener_ = *made;
        listener_->setDelegate(serving_);
        listener_->resume();
    }

    // Returns the connection not yet resumed, so the caller can queue calls first. Passing no
    // requirement leaves it unset, which is itself one of the refused cases.
    std::shared_ptr<XPCSocketClientConnection> connect(uid_t serviceUid,
                                                       std::optional<std::string> requirement = serviceText) {
        auto connection =
            XPCSocketClientConnection::make("svc", platform::ServiceTrust{folder(), serviceUid, ::getuid()});
        if (requirement) connection->setCodeSigningRequirement(platform::PeerRequirement(*requirement, serviceApi_));
        connection->setRemoteObjectInterface(readingInterface());
        // The handlers hold the event log by value. When a test puts a new log in events_, late
        // events of an earlier connection still go to the old one and cannot disturb the next
        // case.
        connection->setInterruptionHandler([events = events_] { events->add("interrupted"); });
        connection->setInvalidationHandler([events = events_] { events->add("invalidated"); });
        return connection;
    }
    std::shared_ptr<XPCSocketClientConnection> connect() { return connect(::getuid()); }

    // One call; its reply is recorded as "reply <argument>", unless `decodes` is false.
    void call(platform::NSXPCConnection& connection, const platform::Uuid& argument, bool decodes = true) {
        // A call is meant to leave one event, either from this error handler or from the reply
        // block below.
        auto proxy = connection.remoteObjectProxyWithErrorHandler(
            [events = events_](const platform::NSError& error) { events->add("error " + std::to_string(error.code)); });
        proxy->invoke(selector, argument, [events = events_, decodes](std::span<const std::uint8_t> archive) {
            if (!decodes) return false;
            platform::Uuid::Bytes bytes{};
            // Returning false reports that the reply could not be decoded. A payload of {1, 2, 3}
            // has 3 bytes where a UUID has 16, so nothing is recorded here and the error handler
            // gets replyInvalid.
            if (archive.size() != bytes.size()) return false;
            std::copy(archive.begin(), archive.end(), bytes.begin());
            events->add("reply " + platform::Uuid(bytes).uuidString());
            return true;
        });
    }

    duskway::testing::TemporaryFolder scratch_{"xpcc"};
    duskway::testing::FakePeerCodeSigning serviceApi_;
    duskway::testing::FakePeerCodeSigning hostApi_;
    // Must stay declared before serving_, whose initializer copies this pointer; members are
    // initialized in the order of their declaration.
    std::shared_ptr<EchoObject> object_ = std::make_shared<EchoObject>();
    std::shared_ptr<Serving> serving_ = std::make_shared<Serving>(object_);
    std::shared_ptr<platform::XPCSocketListener> listener_;
    // Shared with the handlers, which may run after the test has ended.
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// The kernel's socket table answers, so the service is never connected to and
// never pays for a peer check.
TEST_F(ClientConnection, AServiceIsListeningUnlessItsSocketIsMissingOrNotListening) {
    const platform::ServiceTrust trust{folder(), ::getuid()};
    EXPECT_FALSE(XPCSocketClientConnection::serviceListening("svc", trust)) << "no socket";
    {
        RawService left(socketPath());  // bound, never listening: a socket its process left behind
        EXPECT_FALSE(XPCSocketClientConnection::serviceListening("svc", trust));
    }
    // The file outlived the socket closed above, and bind fails on a name that already exists.
    fs::remove(socketPath());
    RawService service(socketPath());
    ASSERT_TRUE(service.listen());
    EXPECT_TRUE(XPCSocketClientConnection::serviceListening("svc", trust));
    // An empty accept queue shows that the answer was found without connecting.
    EXPECT_FALSE(service.pending()) << "nothing connected";

    // The name now holds another socket, which does not listen; the listening one is unlinked.
    fs::remove(socketPath());
    // The first socket is still open and listening, and was bound under this same path. Matching
    // the path's text alone would therefore answer true for the new socket, which is not
    // listening.
    RawService replacement(socketPath());
    EXPECT_FALSE(XPCSocketClientConnection::serviceListening("svc", trust));
    fs::remove(socketPath());
    // An ordinary file under the right name must count as no service.
    std::ofstream(socketPath()) << "not a socket";
    EXPECT_FALSE(XPCSocketClientConnection::serviceListening("svc", trust));
}

TEST_F(ClientConnection, AnInactiveConnectionHoldsNoSocketAndSendsItsQueuedCallOnceTheServicePassed) {
    listen();
    // Taken after listen(), so the listener's own descriptors are in both counts and only the
    // client could change the result.
    const std::size_t before = openDescriptors();
    auto connection = connect();
    const auto argument = platform::Uuid::random();
    // Queued before resume(). The two checks that follow show that nothing was opened and no peer
    // was examined up to then.
    call(*connection, argument);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(serviceApi_.guestChecks(), 0);

    connection->resume();
    ASSERT_TRUE(events_->waitFor(1));
    EXPECT_EQ(events_->all(), std::vector<std::string>{"reply " + argument.uuidString()});
    // One connection costs one look at the service's code.
    EXPECT_EQ(serviceApi_.guestChecks(), 1);
    EXPECT_EQ(connection->processIdentifier(), ::getpid());

    connection->invalidate();
    ASSERT_TRUE(events_->waitFor(2));
    EXPECT_EQ(events_->all().back(), "invalidated");
}

// Each case spoils one thing about an otherwise working service, then expects the same outcome:
// the connection is invalidated, the queued call fails and the object is never reached.
TEST_F(ClientConnection, ServicesThatCannotBeTrustedAreRefusedBeforeAnyCall) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        // Changing a file's owner takes root, so these cases are skipped for other users.
        bool needsRoot;
        std::function<void(ClientConnection&)> arrange;
        uid_t serviceUid;
        std::optional<std::string> requirement;
    } cases[] = {
        {"no socket", false, [](ClientConnection&) {}, ::getuid(), serviceText},
        {"nobody listening", false, [](ClientConnection& t) { RawService unlistened(t.socketPath()); }, ::getuid(),
         serviceText},
        {"folder writable by others", false,
         [](ClientConnection& t) {
             // The service is already running when the folder is opened to everyone, so the
             // refusal comes from the folder's mode and not from a missing service.
             t.listen();
             ::chmod(t.folder().c_str(), 0777);
         },
         ::getuid(), serviceText},
        {"folder of another user", true,
         [](ClientConnection& t) {
             t.listen();
             ASSERT_EQ(::chown(t.folder().c_str(), otherUid, otherUid), 0);
         },
         ::getuid(), serviceText},
        {"socket of another user", true,
         [](ClientConnection& t) {
             t.listen();
             // Only the socket changes hands here; the folder keeps its rightful owner.
             ASSERT_EQ(::lchown(t.socketPath().c_str(), otherUid, otherUid), 0);
         },
         ::getuid(), serviceText},
        {"a link in the socket's place", false,
         [](ClientConnection& t) {
             t.listen();
             // The real socket keeps listening under its new name, and the link leads to it. A
             // connect that followed the link would succeed, so it is the check of the path itself
             // that has to refuse.
             fs::rename(t.socketPath(), t.folder() / "real.sock");
             fs::create_symlink(t.folder() / "real.sock", t.socketPath());
         },
         ::getuid(), serviceText},
        // The test's own uid, when it is not root, is then neither root nor the service's.
        {"peer of another user", false, [](ClientConnection& t) { t.listen(); }, ::getuid() + 1, serviceText},
        {"code failing the requirement", false, [](ClientConnection& t) { t.listen(); }, ::getuid(),
         "identifier \"io.example.other\""},
        {"code that cannot be looked up", false,
         [](ClientConnection& t) {
             t.listen();
             // This status stays set in the fixture, so the loop resets it before each case.
             t.serviceApi_.setGuestStatus(platform::statusCode(platform::CodeSigningStatus::ioFailure));
         },
         ::getuid(), serviceText},
        {"no requirement", false, [](ClientConnection& t) { t.listen(); }, ::getuid(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("skipped \"%s\": needs root\n", c.name);
            continue;
        }
        // Root is always trusted as the service's user; a child of another user stands in below.
        if (root && c.serviceUid != ::getuid()) continue;
        // The cases share one fixture, so the previous listener is ended first, and then the log,
        // the recorded calls, the folder's mode and owner, its files and the fake status are put
        // back.
        TearDown();
        listener_.reset();
        events_ = std::make_shared<Events>();
        object_->arguments.clear();
        ::chmod(folder().c_str(), 0700);
        ::chown(folder().c_str(), ::getuid(), ::getgid());
        // Removes the sockets, links and renamed files of the last case; a leftover svc.sock would
        // make the next bind fail.
        for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
        serviceApi_.setGuestStatus(platform::errSecSuccess);

        c.arrange(*this);
        auto connection = connect(c.serviceUid, c.requirement);
        call(*connection, platform::Uuid::random());
        connection->resume();
        ASSERT_TRUE(events_->waitFor(2));
        // The order matters as well: the owner hears of the end before the queued call gets its
        // error.
        EXPECT_EQ(events_->all(),
                  (std::vector<std::string>{"invalidated", errorEvent(XPCErrorCode::connectionInvalid)}));
        EXPECT_EQ(object_->calls(), 0u);
        connection->invalidate();
    }
}

// The installed service's socket and folder are root's alone: a folder of the
// service's own user, which a program running as that user could fill, is refused.
TEST_F(ClientConnection, TheDefaultTrustWantsTheFolderAndTheSocketToBeRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder or the socket to another user";
    EXPECT_EQ(XPCSocketClientConnection::defaultTrust().pathOwner, 0u);
    // The middle value is the user the service may run as, the last one the owner its folder and
    // socket must have. Here they differ on purpose.
    const platform::ServiceTrust trust{folder(), otherUid, 0};
    listen();
    // Passes although the service's user is otherUid, since the path is judged by its owner, root.
    EXPECT_TRUE(platform::checkServicePath(trust, socketPath()));
    ASSERT_EQ(::lchown(socketPath().c_str(), otherUid, otherUid), 0);
    EXPECT_EQ(platform::checkServicePath(trust, socketPath()).error(), platform::PeerCheckFailure::servicePath);
    // The socket goes back to root, so that the next check can fail only because of the folder.
    ASSERT_EQ(::lchown(socketPath().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(folder().c_str(), otherUid, otherUid), 0);
    EXPECT_EQ(platform::checkServicePath(trust, socketPath()).error(), platform::PeerCheckFailure::servicePath);
}

TEST_F(ClientConnection, AServiceRunningAsAnotherUserIsRefusedBeforeAnyCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
    // The child binds as root, so the folder and socket are root's, and listens as
    // another user, whose credentials the connecting client then sees.
    int report[2];
    // One pipe carries two messages from the child: a byte once it listens, then its verdict on
    // what the client sent.
    ASSERT_EQ(::pipe(report), 0);
    const fs::path path = socketPath();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps to plain system calls and leaves through _exit, so it never runs the
        // test framework's or the fixture's cleanup, which belongs to the parent.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        // The group is changed before the user, because a process that has given up root may no
        // longer change its group. listen() comes last, since Linux records at that point the
        // credentials a connecting client is shown.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setresgid(otherUid, otherUid, otherUid) != 0 || ::setresuid(otherUid, otherUid, otherUid) != 0 ||
            ::listen(fd, 1) != 0) {
            ::_exit(2);
        }
        // Written only after listen() succeeded, so the parent cannot try to connect too early.
        [[maybe_unused]] auto ready = ::write(report[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char bytes[64];
        // What the client sent before it closed: nothing.
        const ssize_t n = peer < 0 ? -1 : ::recv(peer, bytes, sizeof bytes, 0);
        // A recv of 0 means the client closed without sending; data or an error is reported as
        // "x".
        [[maybe_unused]] auto sent = ::write(report[1], n == 0 ? "0" : "x", 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    // The parent has closed its own write end, so if the child exits early this read returns 0 and
    // the test fails instead of waiting forever.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);

    // The service runs as otherUid while the client expects the next id, so the peer is neither
    // root nor the expected user.
    auto connection = connect(otherUid + 1);
    call(*connection, platform::Uuid::random());
    connection->resume();
    ASSERT_TRUE(events_->waitFor(2));
    EXPECT_EQ(events_->all(), (std::vector<std::string>{"invalidated", errorEvent(XPCErrorCode::connectionInvalid)}));
    char received = 0;
    // Blocks until the child has seen the client's end, which makes the verdict final.
    EXPECT_EQ(::read(report[0], &received, 1), 1);
    EXPECT_EQ(received, '0');
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// An unprivileged client cannot read a root service's running code: its uid and the
// path it listens on are then what proves it, and nothing else is let through.
TEST_F(ClientConnection, AnUnprivilegedClientTrustsARootServiceByItsUidAndPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a client of another user";
    // The client is a separate process whose id is not known beforehand, so the listener's fake
    // table has to accept any of them.
    hostApi_.allowEveryProcess(clientText);
    ::chmod(folder().c_str(), 0755);
    listen();
    // Starts the client fixture as another user, with its supplementary groups cleared, and
    // returns the first line it prints.
    const auto runClient = [&](uid_t serviceUid) {
        return duskway::test::firstOutputLine("setpriv --reuid=" + std::to_string(otherUid) +
                                              " --regid=" + std::to_string(otherUid) +
                                              " --clear-groups " DUSKWAY_XPC_CLIENT_FIXTURE " " + folder().string() +
                                              " " + std::to_string(serviceUid) + " svc");
    };
    EXPECT_EQ(runClient(0), "reply");
    EXPECT_EQ(object_->calls(), 1u);

    // The same service behind a socket its user did not make is refused.
    ASSERT_EQ(::lchown(socketPath().c_str(), otherUid - 1, otherUid - 1), 0);
    EXPECT_EQ(runClient(0), "invalidated");
    // Still one call, the one from the first run: the second client was refused before it sent
    // anything.
    EXPECT_EQ(object_->calls(), 1u);
}

// Queues two calls, lets the service act once both have arrived, and compares the events. An end
// of stream only interrupts the connection, while a breach of the protocol or an undecodable reply
// invalidates it.
TEST_F(ClientConnection, HowTheServiceEndsDecidesBetweenInterruptionAndInvalidation) {
    const struct {
        const char* name;
        std::function<void(RawService&, const XPCFrame& firstCall)> act;
        std::vector<std::string> events;
    } cases[] = {
        {"end of stream",
         [](RawService& s, const XPCFrame&) { s.closePeer(); },
         {"interrupted", errorEvent(XPCErrorCode::connectionInterrupted),
          errorEvent(XPCErrorCode::connectionInterrupted)}},
        {"a call from the service",
         [](RawService& s, const XPCFrame&) { s.send(*XPCFrame::call(1, platform::Uuid::random()).encoded()); },
         {"invalidated", errorEvent(XPCErrorCode::connectionInvalid), errorEvent(XPCErrorCode::connectionInvalid)}},
        {"a reply to no call",
         [](RawService& s, const XPCFrame& first) { s.send(*XPCFrame::reply(first.requestId + 100, {1}).encoded()); },
         {"invalidated", errorEvent(XPCErrorCode::connectionInvalid), errorEvent(XPCErrorCode::connectionInvalid)}},
        {"a packet beyond a frame",
         [](RawService& s, const XPCFrame&) { s.send(std::vector<std::uint8_t>(XPCFrame::maximumBytes + 1, 2)); },
         {"invalidated", errorEvent(XPCErrorCode::connectionInvalid), errorEvent(XPCErrorCode::connectionInvalid)}},
        {"a reply that does not decode",
         [](RawService& s, const XPCFrame& first) {
             // The id belongs to the first call, but its payload cannot be a UUID. That call gets
             // replyInvalid, the connection is then invalidated, and the second call fails with
             // connectionInvalid.
             s.send(*XPCFrame::reply(first.requestId, {1, 2, 3}).encoded());
         },
         {errorEvent(XPCErrorCode::replyInvalid), "invalidated", errorEvent(XPCErrorCode::connectionInvalid)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_ = std::make_shared<Events>();
        // Clears the socket file left by the previous case; on the first pass there is nothing to
        // remove, which is not an error.
        fs::remove(socketPath());
        RawService service(socketPath());
        ASSERT_TRUE(service.listen());
        auto connection = connect();
        call(*connection, platform::Uuid::random());
        call(*connection, platform::Uuid::random());
        connection->resume();
        ASSERT_TRUE(service.accept());
        const auto first = service.receive();
        ASSERT_TRUE(first.has_value());
        // Both calls must have been received before the service acts, so that each is outstanding
        // when the connection ends.
        ASSERT_TRUE(service.receive().has_value());
        c.act(service, *first);
        ASSERT_TRUE(events_->waitFor(c.events.size()));
        EXPECT_EQ(events_->all(), c.events);

        // A later call fails at once; the owner's invalidate() ends it exactly once.
        call(*connection, platform::Uuid::random());
        // Waiting for the error here fixes its place in the list before invalidate() can add its
        // own event.
        ASSERT_TRUE(events_->waitFor(c.events.size() + 1));
        connection->invalidate();
        connection->invalidate();
        const bool interrupted = c.events.front() == "interrupted";
        // After an interruption the invalidation handler has yet to run: 3 events, plus the late
        // call's error, plus "invalidated", make 5. In the other cases it has already run, so the
        // total stays at 3 + 1 = 4 despite two invalidate() calls.
        ASSERT_TRUE(events_->waitFor(c.events.size() + (interrupted ? 2 : 1)));
        auto expected = c.events;
        expected.push_back(
            errorEvent(interrupted ? XPCErrorCode::connectionInterrupted : XPCErrorCode::connectionInvalid));
        if (interrupted) expected.push_back("invalidated");
        EXPECT_EQ(events_->all(), expected);
    }
}

TEST_F(ClientConnection, AfterInvalidateOnlyTheInvalidationHandlerRuns) {
    object_->keepReplies = true;
    listen();
    auto connection = connect();
    call(*connection, platform::Uuid::random());
    connection->resume();
    // The call has to be in the service's hands first; otherwise there would be no late reply to
    // test.
    ASSERT_TRUE(eventually([&] { return object_->calls() == 1; }, deadline));
    connection->invalidate();
    // A call made after the owner's own invalidate() leaves no event, not even an error.
    call(*connection, platform::Uuid::random());
    {
        std::lock_guard guard(object_->lock);
        // Sixteen bytes would decode as a UUID, so a reply handler that was still alive would
        // record a "reply" event.
        object_->kept.front()(std::vector<std::uint8_t>(16, 1));
    }
    ASSERT_TRUE(events_->waitFor(1));
    serving_->first()->invalidate();
    // Nothing else arrives: the server's end and the late reply find no handler.
    EXPECT_FALSE(eventually([&] { return events_->all().size() > 1; }, 200ms));
    EXPECT_EQ(events_->all(), std::vector<std::string>{"invalidated"});
}

TEST_F(ClientConnection, CallsBeyondTheCapFailWithoutBeingSent) {
    object_->keepReplies = true;
    listen();
    auto connection = connect();
    const auto cap = XPCSocketClientConnection::maximumOutstandingCalls;
    // Makes one call more than the cap, all before resume(), so none can be answered and free its
    // place. Only the last one fails, and it does so without a connection.
    for (std::size_t i = 0; i <= cap; ++i) call(*connection, platform::Uuid::random());
    ASSERT_TRUE(events_->waitFor(1));
    EXPECT_EQ(events_->all(), std::vector<std::string>{errorEvent(XPCErrorCode::callLimitExceeded)});
    connection->resume();
    // Exactly the capped number arrives: the queued calls are sent on resume and the refused one
    // is not among them.
    ASSERT_TRUE(eventually([&] { return object_->calls() == cap; }, deadline));
    connection->invalidate();
    ASSERT_TRUE(events_->waitFor(2));
    EXPECT_EQ(events_->all().back(), "invalidated");
}

}  // namespace xpc_socket_client_connection_test
