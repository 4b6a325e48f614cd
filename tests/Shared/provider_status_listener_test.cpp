// The status listener on a manual queue with a scripted platform listener and
// connections: admission limits, stop and teardown, retirement and peer diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Log/Log.h"
#include "Shared/ProviderStatusListener.h"
#include "tests/support/IdentityReviewFixtures.h"

namespace provider_status_listener_test {

using duskway::ProviderStatusTransport;
using duskway::testing::GenuinePair;
using Listener = ProviderStatusTransport::Listener;

// Records what the listener sets on a connection and counts its calls. Nothing happens by itself:
// invalidate() does not run the invalidation handler, so a test that wants the layer's answer has
// to call end() or interrupt().
class FakeConnection final : public platform::NSXPCConnection {
public:
    void setCodeSigningRequirement(platform::PeerRequirement requirement) override { requirement_ = requirement.text; }
    void setExportedInterface(platform::NSXPCInterface interface) override { interface_ = interface.protocolName(); }
    void setExportedObject(std::shared_ptr<platform::XPCExportedObject> object) override {
        object_ = std::move(object);
    }
    void setInterruptionHandler(std::function<void()> handler) override { interruption_ = std::move(handler); }
    void setInvalidationHandler(std::function<void()> handler) override { invalidation_ = std::move(handler); }
    void setRemoteObjectInterface(platform::NSXPCInterface) override {}
    std::shared_ptr<platform::XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
        platform::XPCErrorHandler) override {
        return nullptr;
    }
    void resume() override { ++resumed_; }
    void invalidate() override { ++invalidated_; }
    pid_t processIdentifier() const override { return 1; }

    // What the layer does later, on a thread of its own.
    void interrupt() const {
        // The handler may be unset, as on a connection that was refused before it was set up; the
        // call then does nothing.
        if (interruption_) interruption_();
    }
    void end() const {
        if (invalidation_) invalidation_();
    }

    std::string requirement_;
    std::string interface_;
    std::shared_ptr<platform::XPCExportedObject> object_;
    std::function<void()> interruption_;
    std::function<void()> invalidation_;
    // Counters and not flags, so that a second resume or invalidate of the same connection shows
    // up.
    int resumed_ = 0;
    int invalidated_ = 0;
};

// Stands in for the system's listener: the test plays an arriving peer through connect() and reads
// the counters to see what the status listener asked for.
class FakePlatformListener final : public platform::NSXPCListener {
public:
    void setDelegate(std::weak_ptr<platform::NSXPCListenerDelegate> delegate) override { delegate_ = delegate; }
    void resume() override { ++resumed_; }
    void invalidate() override { ++invalidated_; }

    // A verified peer arriving; false when the delegate is gone or refuses it.
    bool connect(const std::shared_ptr<FakeConnection>& connection) {
        // The weak pointer leaves the status listener's lifetime to the test. After a teardown the
        // lock fails and connect() gives false, as a refusal does.
        auto delegate = delegate_.lock();
        // True means only that a slot is reserved. The connection is admitted or turned away
        // later, when the queue runs.
        return delegate && delegate->shouldAcceptNewConnection(*this, connection);
    }

    std::weak_ptr<platform::NSXPCListenerDelegate> delegate_;
    std::string service_;
    int resumed_ = 0;
    int invalidated_ = 0;
};

// Drops the reply unanswered. The tests here send no request; they need a source only because the
// listener is made with one.
class NoReplySource final : public duskway::ProviderStatusReading {
public:
    void readStatus(const platform::Uuid&, Reply) override {}
};

// Holds the listener with everything around it under the test's control: work runs only when the
// queue is told to, and time moves only when uptime_ is changed. SetUp makes the listener but does
// not start it.
class StatusListener : public ::testing::Test {
protected:
    void SetUp() override {
        GenuinePair::script(api_, true);
        Listener::Environment environment;
        environment.api = &api_;
        environment.queue = queue_;
        // Reads the member at each call, so adding to uptime_ in a test takes effect at once.
        environment.uptime = [this] { return uptime_; };
        environment.makeListener = [this](const std::string& service, platform::PeerRequirement requirement)
            -> duskway::Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
            platform_->service_ = service;
            requirementText_ = requirement.text;
            // Hands out the fixture's own object, which lets the tests deliver connections to the
            // listener and see its calls.
            return std::shared_ptr<platform::NSXPCListener>(platform_);
        };
        auto made = Listener::make(GenuinePair::hostPath(), GenuinePair::storePath(), std::make_shared<NoReplySource>(),
                                   environment);
        ASSERT_TRUE(made.has_value());
        listener_ = std::move(*made);
    }

    // start() only queues the work; without runReady() the listener would still refuse connections
    // at admission.
    void startListener() {
        ASSERT_TRUE(listener_->start().has_value());
        queue_->runReady();
    }

    // Takes both steps: connect() reserves the slot, runReady() performs the admission. Only the
    // reservation is checked here, so a test that cares about the admission looks at resumed_
    // itself.
    std::shared_ptr<FakeConnection> admitOne() {
        auto connection = std::make_shared<FakeConnection>();
        EXPECT_TRUE(platform_->connect(connection));
        queue_->runReady();
        return connection;
    }

    std::vector<std::string> lines() const { return capture_.messages("StatusTransport"); }
    long count(const std::string& line) const {
        const auto all = lines();
        // Compares whole lines. A peer line that also carries held-back counts has a longer text
        // and is not counted.
        return std::count(all.begin(), all.end(), line);
    }
    static std::string peerLine(const std::string& event) {
        return "Listener peer event: " + event + "; peer diagnostics limited to one per 30s";
    }

    platform::LogCapture capture_;
    duskway::testing::FakeCodeSigningApi api_;
    std::shared_ptr<platform::ManualDispatchQueue> queue_ = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<FakePlatformListener> platform_ = std::make_shared<FakePlatformListener>();
    std::string requirementText_;
    double uptime_ = 100.0;
    // Declared last and so destroyed first: its teardown still needs the queue, the platform
    // listener and the signing API above.
    std::shared_ptr<Listener> listener_;
};

TEST_F(StatusListener, ListensOnTheChannelServiceWithTheHostPinAndStartsOnce) {
    EXPECT_EQ(platform_->service_, duskway::ProviderStatusChannel::machService());
    EXPECT_EQ(requirementText_, duskway::ProviderStatusChannel::hostRequirement());
    ASSERT_TRUE(listener_->start().has_value());
    // The second start also reports success but adds nothing: after the queue has run there is one
    // resume and one log line.
    ASSERT_TRUE(listener_->start().has_value());
    EXPECT_EQ(platform_->resumed_, 0);  // the start runs on the queue, never inline
    queue_->runReady();
    EXPECT_EQ(platform_->resumed_, 1);
    EXPECT_EQ(count("Status listener started; host peer pin enforced"), 1);
}

TEST_F(StatusListener, AFailedReviewCreatesNoListener) {
    // Has no scripted answers, so the review in make() fails. The fixture's own listener is left
    // alone.
    duskway::testing::FakeCodeSigningApi unscripted;
    Listener::Environment environment;
    environment.api = &unscripted;
    environment.queue = queue_;
    bool built = false;
    environment.makeListener = [&built](const std::string&, platform::PeerRequirement)
        -> duskway::Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
        built = true;
        return std::shared_ptr<platform::NSXPCListener>(std::make_shared<FakePlatformListener>());
    };
    auto made = Listener::make(GenuinePair::hostPath(), GenuinePair::storePath(), std::make_shared<NoReplySource>(),
                               environment);
    ASSERT_FALSE(made.has_value());
    EXPECT_FALSE(built);
    // Running the same review directly gives the expected error, which shows that make() passes it
    // on unchanged.
    EXPECT_EQ(
        made.error(),
        ProviderStatusTransport::review(GenuinePair::hostPath(), GenuinePair::storePath(), true, unscripted).error());
}

TEST_F(StatusListener, AdmittedConnectionIsPinnedExportedAndResumed) {
    startListener();
    auto connection = admitOne();
    EXPECT_EQ(connection->requirement_, duskway::ProviderStatusChannel::hostRequirement());
    EXPECT_EQ(connection->interface_, duskway::ProviderStatusReading::protocolName);
    EXPECT_NE(connection->object_, nullptr);
    EXPECT_EQ(connection->resumed_, 1);
    EXPECT_EQ(connection->invalidated_, 0);
    EXPECT_EQ(count(peerLine("first-admitted-and-resumed")), 1);
}

TEST_F(StatusListener, NinthConnectionIsRefusedUntilASlotIsReleased) {
    startListener();
    std::vector<std::shared_ptr<FakeConnection>> admitted;
    for (int i = 0; i < 8; ++i) admitted.push_back(admitOne());
    // The first admission took the log line at 100. At 160 the 30 s are over, so the refusal below
    // can be written.
    uptime_ += 60;
    auto ninth = std::make_shared<FakeConnection>();
    EXPECT_FALSE(platform_->connect(ninth));
    // Refused on the spot, without a run of the queue, and invalidated by the listener itself.
    EXPECT_EQ(ninth->invalidated_, 1);
    EXPECT_EQ(count(peerLine("rejected-capacity-or-closed")), 1);

    // The handler only queues the release, as it may be called on another thread; the slot stays
    // taken until the queue runs.
    admitted[3]->end();
    auto tenth = std::make_shared<FakeConnection>();
    EXPECT_FALSE(platform_->connect(tenth));  // the release has not run on the queue yet
    queue_->runReady();
    // The listener invalidates a connection even when the other side ended it, and does so once.
    EXPECT_EQ(admitted[3]->invalidated_, 1);
    auto eleventh = admitOne();
    EXPECT_EQ(eleventh->resumed_, 1);
}

TEST_F(StatusListener, InterruptionThenInvalidationReleasesOnceAndWritesOneLine) {
    startListener();
    std::vector<std::shared_ptr<FakeConnection>> admitted;
    for (int i = 0; i < 8; ++i) admitted.push_back(admitOne());
    uptime_ += 60;
    // Both handlers fire before the queue runs, so two retirements wait for one token. The first
    // to run wins and names the event; the other finds the token already retiring or gone.
    admitted[0]->interrupt();
    admitted[0]->end();
    queue_->runReady();
    // With the 30 s over again, a recorded event would get its line. The repeated end stays silent
    // because the token is retired, not because of the limiter.
    uptime_ += 60;
    admitted[0]->end();
    queue_->runReady();
    EXPECT_EQ(count(peerLine("interrupted")), 1);
    EXPECT_EQ(count(peerLine("invalidated")), 0);
    // Exactly one slot came free.
    admitOne();
    // Seven left plus the one just admitted make eight. Had the double ending freed two slots,
    // this connection would get in.
    EXPECT_FALSE(platform_->connect(std::make_shared<FakeConnection>()));
}

TEST_F(StatusListener, ConnectionReservedBeforeStopIsRefusedAtAdmissionAndReleased) {
    startListener();
    auto early = std::make_shared<FakeConnection>();
    EXPECT_TRUE(platform_->connect(early));
    // The admission is already queued at this point and must still find the listener stopped when
    // it runs, so that it never resumes a connection nobody would end.
    listener_->stop();
    queue_->runReady();
    EXPECT_EQ(early->resumed_, 0);
    EXPECT_EQ(early->invalidated_, 1);
    EXPECT_EQ(count(peerLine("rejected-not-running")), 1);
}

TEST_F(StatusListener, ConnectionBeforeStartIsRefusedAtAdmission) {
    auto early = std::make_shared<FakeConnection>();
    // The delegate is set when the listener is made, so a slot can be reserved before start; the
    // refusal comes only when the admission runs.
    EXPECT_TRUE(platform_->connect(early));
    queue_->runReady();
    EXPECT_EQ(early->resumed_, 0);
    EXPECT_EQ(early->invalidated_, 1);
    EXPECT_EQ(count(peerLine("rejected-not-running")), 1);
    // Its token went back: eight still fit once started.
    startListener();
    // A token that was not given back would leave seven slots, and the eighth connect() inside
    // admitOne() would fail.
    for (int i = 0; i < 8; ++i) admitOne();
}

TEST_F(StatusListener, StopInvalidatesEverythingAndTheirHandlersRetireNothing) {
    startListener();
    auto first = admitOne();
    auto second = admitOne();
    listener_->stop();
    queue_->runReady();
    EXPECT_EQ(platform_->invalidated_, 1);
    EXPECT_EQ(first->invalidated_, 1);
    EXPECT_EQ(second->invalidated_, 1);

    // Moving the clock on and clearing the log rules out the limiter: a line written by the late
    // handlers would show.
    uptime_ += 60;
    capture_.clear();
    first->end();
    second->interrupt();
    queue_->runReady();
    EXPECT_TRUE(lines().empty());

    auto late = std::make_shared<FakeConnection>();
    // After a stop the refusal comes already at the reservation, hence the immediate invalidation
    // and another event than for a connection reserved earlier.
    EXPECT_FALSE(platform_->connect(late));
    EXPECT_EQ(late->invalidated_, 1);
    EXPECT_EQ(count(peerLine("rejected-capacity-or-closed")), 1);
    // A start after the stop does nothing.
    ASSERT_TRUE(listener_->start().has_value());
    queue_->runReady();
    EXPECT_EQ(platform_->resumed_, 1);
}

TEST_F(StatusListener, PeerEventsWithinThirtySecondsWriteOneLine) {
    // A limiter of its own on the fixture's clock, so no event of the listener can take its line.
    ProviderStatusTransport::PeerDiagnostics diagnostics([this] { return uptime_; });
    capture_.clear();
    diagnostics.record("interrupted");
    uptime_ += 29.9;
    diagnostics.record("invalidated");
    diagnostics.record("rejected-capacity-or-closed");
    diagnostics.record("invalidated");
    // Now exactly 30 s after the line at 100. The limit counts as over at that moment, so this
    // event is written and takes along the three held back at 129.9.
    uptime_ += 0.1;
    diagnostics.record("rejected-not-running");
    // At 160 the next line is due. It has no addition, since the counts were reset when they were
    // written.
    uptime_ += 30;
    diagnostics.record("interrupted");
    // What was held back is counted in the next line, and only there.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           peerLine("interrupted"),
                           peerLine("rejected-not-running") +
                               "; also since the last line: invalidated=2, rejected-capacity-or-closed=1",
                           peerLine("interrupted"),
                       }));
}

TEST_F(StatusListener, FirstAdmissionLineDroppedByTheLimiterIsNeverWrittenLater) {
    auto early = std::make_shared<FakeConnection>();
    EXPECT_TRUE(platform_->connect(early));
    queue_->runReady();  // "rejected-not-running" takes the line for 30 s
    startListener();
    admitOne();
    // Only the very first admission has an event. It happened at 100 and was held back, so this
    // later one has nothing to write although the limiter would let it through.
    uptime_ += 60;
    admitOne();
    EXPECT_EQ(count(peerLine("rejected-not-running")), 1);
    EXPECT_EQ(count(peerLine("first-admitted-and-resumed")), 0);
}

TEST_F(StatusListener, TeardownOnItsOwnQueueDoesNotDeadlockAndInvalidatesConnections) {
    startListener();
    auto connection = admitOne();
    // The last reference goes inside a queued block, so the destructor runs on the queue itself.
    // Waiting there for the same queue would never end; it has to clean up directly.
    queue_->async([this] { listener_.reset(); });
    queue_->runReady();
    EXPECT_EQ(listener_, nullptr);
    EXPECT_EQ(platform_->invalidated_, 1);
    EXPECT_EQ(connection->invalidated_, 1);
    // Handlers of a listener that is gone do nothing.
    connection->end();
    // The handlers outlive the listener inside the connection, so they must notice that it is gone
    // and queue nothing.
    EXPECT_EQ(queue_->pendingCount(), 0u);
}

TEST_F(StatusListener, TeardownOffTheQueueRunsThroughIt) {
    startListener();
    auto connection = admitOne();
    // No runReady() follows: the destructor returns only when the cleanup has been done on the
    // queue, so the counters are final on the next line.
    listener_.reset();
    EXPECT_EQ(platform_->invalidated_, 1);
    EXPECT_EQ(connection->invalidated_, 1);
    EXPECT_FALSE(platform_->connect(std::make_shared<FakeConnection>()));
}

// Checks the slot book without a listener. A token goes through reserve, beginRetirement and
// release, and close() ends the whole book.
TEST(StatusAdmission, BookHoldsEightRetiresOnceAndStaysEmptyWhenClosed) {
    ProviderStatusTransport::Admission book;
    std::vector<platform::Uuid> tokens;
    for (int i = 0; i < 8; ++i) {
        auto token = book.reserve();
        ASSERT_TRUE(token.has_value());
        tokens.push_back(*token);
    }
    EXPECT_FALSE(book.reserve().has_value());
    EXPECT_TRUE(book.beginRetirement(tokens[0]));
    // Only the first call gets true. This is what lets one of two competing handlers do the
    // cleanup.
    EXPECT_FALSE(book.beginRetirement(tokens[0]));
    EXPECT_FALSE(book.reserve().has_value());  // a retiring token still holds its slot
    book.release(tokens[0]);
    EXPECT_FALSE(book.contains(tokens[0]));
    EXPECT_FALSE(book.beginRetirement(tokens[0]));
    EXPECT_TRUE(book.reserve().has_value());
    book.close();
    EXPECT_FALSE(book.contains(tokens[1]));
    EXPECT_FALSE(book.beginRetirement(tokens[1]));
    // Closing has emptied the book, yet no slot is given: closed is a state of its own and not the
    // same as having room.
    EXPECT_FALSE(book.reserve().has_value());
}

}  // namespace provider_status_listener_test
