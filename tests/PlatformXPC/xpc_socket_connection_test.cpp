// A listener-side connection on one end of a socket pair, the test speaking frames on
// the other: resume discipline, exactly-once invalidation, protocol violations and
// the caps on unanswered calls and queued replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCSocketConnection.h"
#include "tests/support/FakeCodeSigningApi.h"
#include "tests/support/TestPolling.h"
#include "tests/support/XPCTestFrames.h"

namespace xpc_socket_connection_test {

using namespace std::chrono_literals;
using duskway::test::eventually;
using platform::XPCFrame;

constexpr auto deadline = 10s;
const std::string requirementText = "identifier \"io.example.peer\"";

// Records each call; answers at once with `replyBytes` bytes, or keeps the reply.
class RecordingObject final : public platform::XPCExportedObject {
public:
    // Holds the lock while it answers, so callCount() and the test's changes to the kept replies
    // wait until the call has been handled.
    void invoke(std::string_view selector, const platform::Uuid& argument, platform::XPCReply reply) override {
        std::lock_guard guard(lock);
        selectors.emplace_back(selector);
        arguments.push_back(argument);
        if (keepReplies) {
            kept.push_back(std::move(reply));
        } else {
            reply(std::vector<std::uint8_t>(replyBytes, 0x5a));
        }
    }
    std::size_t callCount() {
        std::lock_guard guard(lock);
        return arguments.size();
    }

    std::mutex lock;
    bool keepReplies = false;
    std::size_t replyBytes = 3;
    std::vector<std::string> selectors;
    std::vector<platform::Uuid> arguments;
    std::vector<platform::XPCReply> kept;
};

// Plays the peer by hand on one end of a socket pair while the connection owns the other. SetUp
// and TearDown can be run again inside a test to get a fresh connection; the exported object and
// its recorded calls carry over.
class SocketConnection : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        peer_ = pair[1];
        // The test process stands in for the peer, described by its own ids and a pidfd. The
        // connection receives it as already verified.
        platform::VerifiedPeer verified{::getpid(), ::getuid(), ::getgid(),
                                        platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)))};
        connection_ = platform::XPCSocketConnection::make(platform::UniqueFd(pair[0]), std::move(verified),
                                                          platform::PeerRequirement(requirementText, api_), lifetime_);
        ASSERT_NE(connection_, nullptr);
        platform::NSXPCInterface interface("Reading");
        interface.setClasses({"NSUUID"}, "read:reply:", 0, false);
        connection_->setExportedInterface(interface);
        connection_->setExportedObject(object_);
        // The handler uses the fixture itself, so TearDown has to wait until the connection is
        // gone before the fixture may be destroyed.
        connection_->setInvalidationHandler([this] {
            // Stored before the atomic count goes up, so a test that has seen the count reach 1
            // can read the thread id without a lock.
            invalidatedOn_ = std::this_thread::get_id();
            ++invalidations_;
        });
    }
    void TearDown() override {
        if (!connection_) return;
        // Watches the connection without keeping it alive. It expires once the last owner has let
        // go.
        std::weak_ptr<platform::XPCSocketConnection> weak = connection_;
        connection_->invalidate();
        connection_.reset();
        // Its thread ends and lets go of it.
        EXPECT_TRUE(eventually([&] { return weak.expired(); }, deadline));
        // Holds for every test here, whether the connection was ended by the test, by the peer or
        // only by the invalidate() above.
        EXPECT_EQ(invalidations_, 1);
        ::close(peer_);
        connection_.reset();
    }
    // A connection of its own in place of the fixture's, with `lifetime`.
    void reopen(platform::XPCSocketConnection::Lifetime lifetime) {
        // TearDown expects exactly one invalidation, so the count is cleared only after it. The
        // new lifetime must be stored before SetUp, which passes it to make().
        TearDown();
        invalidations_ = 0;
        lifetime_ = std::move(lifetime);
        SetUp();
    }

    bool send(const std::vector<std::uint8_t>& bytes) const {
        // MSG_DONTWAIT makes a full queue return false instead of blocking, which the test of a
        // peer that stops reading depends on.
        return ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool call(std::uint64_t id, const platform::Uuid& argument = platform::Uuid::random()) const {
        return send(*XPCFrame::call(id, argument).encoded());
    }
    // The next frame from the connection; nothing when it closed or the deadline passed.
    std::optional<XPCFrame> receive() const { return duskway::testing::receiveFrame(peer_); }
    // True only if the next thing to read is the end of the stream. An unread reply would give 1
    // byte instead of 0, so tests take their replies before asking.
    bool peerSeesEnd() const {
        pollfd ready{peer_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        char byte;
        return ::recv(peer_, &byte, 1, MSG_DONTWAIT) == 0;
    }

    duskway::testing::FakeCodeSigningApi api_;
    std::shared_ptr<RecordingObject> object_ = std::make_shared<RecordingObject>();
    platform::XPCSocketConnection::Lifetime lifetime_;
    std::shared_ptr<platform::XPCSocketConnection> connection_;
    int peer_ = -1;
    std::atomic<int> invalidations_{0};
    std::thread::id invalidatedOn_;
};

TEST_F(SocketConnection, NothingIsReadBeforeResumeAndInvalidationRunsOnceOffTheCaller) {
    // The frame waits in the socket, as the connection has not been resumed. It must be dropped
    // and never reach the object, even though it arrived before the end.
    ASSERT_TRUE(call(1));
    connection_->invalidate();
    connection_->invalidate();
    EXPECT_TRUE(peerSeesEnd());
    ASSERT_TRUE(eventually([&] { return invalidations_ == 1; }, deadline));
    // The handler runs on another thread, so an owner may hold its own lock while calling
    // invalidate().
    EXPECT_NE(invalidatedOn_, std::this_thread::get_id());
    EXPECT_EQ(object_->callCount(), 0u);
}

TEST_F(SocketConnection, ResumedCallsReachTheObjectAndTheirRepliesComeBack) {
    connection_->resume();
    const auto argument = platform::Uuid::random();
    // The id is arbitrary; the reply must carry the same one, as that is how a peer matches
    // replies to calls.
    ASSERT_TRUE(call(41, argument));
    auto reply = receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, platform::XPCFrameKind::reply);
    EXPECT_EQ(reply->requestId, 41u);
    EXPECT_EQ(reply->payload, std::vector<std::uint8_t>(3, 0x5a));
    // call() names no selector, so the object should see the one the exported interface was set up
    // with.
    EXPECT_EQ(object_->selectors, std::vector<std::string>{"read:reply:"});
    EXPECT_EQ(object_->arguments, std::vector<platform::Uuid>{argument});
}

TEST_F(SocketConnection, AMalformedFrameEndsTheConnection) {
    const std::vector<std::vector<std::uint8_t>> violations{
        {9, 0, 0, 0, 0, 0, 0, 0, 1},                               // unknown kind
        *XPCFrame::reply(1, {1, 2}).encoded(),                     // a reply sent to the listener
        std::vector<std::uint8_t>(XPCFrame::maximumBytes + 1, 1),  // over a frame
    };
    // Each violation on a connection of its own.
    for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i > 0) {
            // The violation has ended the old connection, so a fresh one is made. The count is
            // reset in between, since TearDown checks the old value.
            TearDown();
            invalidations_ = 0;
            SetUp();
        }
        connection_->resume();
        ASSERT_TRUE(send(violations[i])) << i;
        EXPECT_TRUE(peerSeesEnd()) << i;
        EXPECT_TRUE(eventually([&] { return invalidations_ == 1; }, deadline)) << i;
        EXPECT_EQ(object_->callCount(), 0u) << i;
    }
}

TEST_F(SocketConnection, AChangedRequirementIsCheckedBeforeTheFirstCall) {
    // The fake layer knows no such process, so the new requirement fails.
    connection_->setCodeSigningRequirement(platform::PeerRequirement("identifier \"io.example.other\"", api_));
    // Sent before resume(), so the call is already waiting when the new requirement is checked and
    // would reach the object if the check came later.
    ASSERT_TRUE(call(1));
    connection_->resume();
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_EQ(object_->callCount(), 0u);
}

TEST_F(SocketConnection, UnansweredCallsBeyondTheCapWaitUntilOneIsAnswered) {
    object_->keepReplies = true;
    connection_->resume();
    const auto cap = platform::XPCSocketConnection::maximumOutstandingCalls;
    // Sends two calls too many. The object first sees as many as the cap, then one more after an
    // answer, and the last one after a reply is destroyed unused.
    for (std::uint64_t id = 0; id < cap + 2; ++id) ASSERT_TRUE(call(id));
    ASSERT_TRUE(eventually([&] { return object_->callCount() == cap; }, deadline));
    {
        std::lock_guard guard(object_->lock);
        // Even an answer without a result frees the call's slot.
        object_->kept.front()(std::nullopt);  // answered without a result
        object_->kept.erase(object_->kept.begin());
    }
    ASSERT_TRUE(eventually([&] { return object_->callCount() == cap + 1; }, deadline));
    {
        std::lock_guard guard(object_->lock);
        object_->kept.pop_back();  // a reply dropped uncalled frees its slot too
    }
    EXPECT_TRUE(eventually([&] { return object_->callCount() == cap + 2; }, deadline));
}

TEST_F(SocketConnection, APeerThatStopsReadingIsCutOff) {
    // The largest payload fills the socket and the queue of replies soonest.
    object_->replyBytes = XPCFrame::maximumPayloadBytes;
    connection_->resume();
    // Calls until the connection ends; the replies are never read.
    std::uint64_t id = 0;
    EXPECT_TRUE(eventually(
        [&] {
            while (call(id)) ++id;
            // The inner loop stops when a send fails, either because the queue is full for the
            // moment or because the connection has closed. The count tells the two apart, and
            // until it is 1 the sending is tried again.
            return invalidations_ == 1;
        },
        deadline));
}

TEST_F(SocketConnection, AHandlerSetAfterTheEndStillRunsOnce) {
    connection_->invalidate();
    ASSERT_TRUE(eventually([&] { return invalidations_ == 1; }, deadline));
    std::atomic<int> late{0};
    // Takes the place of the fixture's handler, which has already run, so the count checked in
    // TearDown stays at 1.
    connection_->setInvalidationHandler([&late] { ++late; });
    EXPECT_TRUE(eventually([&] { return late == 1; }, deadline));
}

TEST_F(SocketConnection, APeerSilentPastTheIdleLimitIsCutOffAndItsOwnerHearsOfItFirst) {
    // The limit has to apply to a connection that nobody ever resumed as well, or a silent peer
    // could hold it open.
    for (const bool resumed : {true, false}) {
        SCOPED_TRACE(resumed ? "resumed" : "never resumed");
        // Shared with both callbacks, which may outlive this pass of the loop.
        auto order = std::make_shared<std::vector<std::string>>();
        auto orderLock = std::make_shared<std::mutex>();
        // An idle limit of 0.2 seconds, with a callback that records when the connection reports
        // its end.
        reopen({0.2,
                [order, orderLock] {
                    std::lock_guard guard(*orderLock);
                    order->push_back("ended");
                },
                std::nullopt, nullptr});
        // Replaces the handler from SetUp, so it must raise the count itself for the check in
        // TearDown.
        connection_->setInvalidationHandler([this, order, orderLock] {
            {
                std::lock_guard guard(*orderLock);
                order->push_back("invalidated");
            }
            ++invalidations_;
        });
        if (resumed) connection_->resume();
        EXPECT_TRUE(peerSeesEnd());
        ASSERT_TRUE(eventually([&] { return invalidations_ == 1; }, deadline));
        std::lock_guard guard(*orderLock);
        EXPECT_EQ(*order, (std::vector<std::string>{"ended", "invalidated"}));
    }
}

TEST_F(SocketConnection, EachCallRestartsTheIdleTime) {
    // With a limit of 1.0 second and pauses of 0.3, the fifth call goes out about 1.2 seconds
    // after the first, which is too late unless the earlier calls restarted the time.
    reopen({1.0, nullptr, std::nullopt, nullptr});
    connection_->resume();
    // Five calls 0.3 s apart outlast the limit only if each one restarts it.
    for (std::uint64_t id = 1; id <= 5; ++id) {
        ASSERT_TRUE(call(id)) << id;
        auto reply = receive();
        ASSERT_TRUE(reply.has_value()) << id;
        EXPECT_EQ(reply->requestId, id);
        std::this_thread::sleep_for(300ms);
    }
    // Once the calls stop, the limit runs out and ends the connection. All replies were read in
    // the loop, so the end is the next thing the peer sees.
    EXPECT_TRUE(peerSeesEnd());
    EXPECT_EQ(object_->callCount(), 5u);
}

}  // namespace xpc_socket_connection_test
