// The one-shot status query: which replies count, what the window and the deadline
// decide, that only the first result counts, and that an operation the caller
// dropped still completes and is then released.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Duskway/ProviderStatusOnce.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/XPC/NSXPCConnection.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestPolling.h"

namespace duskway {
namespace provider_status_once_test {

using Kind = ProviderStatusOnce::Result::Kind;
using platform::Uuid;
using testing::ManualClock;
using testing::ManualScheduler;
using namespace std::chrono_literals;

constexpr std::string_view kBuild = "0.1.0";

// Builds a ready-made reply in which only the challenge and the build can be chosen, the two
// values the driver compares with its own. A random identifier goes into each one, so two
// snapshots for the same challenge still differ.
ProviderStatusSnapshotPtr snapshot(const Uuid& challenge, std::string build = std::string(kBuild)) {
    return ProviderStatusSnapshot::make(
        ProviderStatusSnapshot::protocolVersion, std::move(build), challenge, Uuid::random(), 1, 1,
        {ProviderStatusSnapshot::Readiness::ready, ProviderStatusSnapshot::Readiness::ready,
         ProviderStatusSnapshot::Readiness::starting},
        ProviderStatusSnapshot::Mode::enabled, std::nullopt);
}

// Records what the driver asks of it; the test plays the extension's side.
class FakeEndpoint final : public ProviderStatusOnce::Endpoint {
public:
    // Keeps both callbacks so that the test can answer later and as often as it likes. The hook
    // runs while the mutex is held, so it must not call reply, fail or challenge on the same
    // thread, which would lock the mutex twice.
    void start(const Uuid& challenge, Reply reply, Failure failure) override {
        std::lock_guard lock(mutex_);
        ++starts;
        challenge_ = challenge;
        reply_ = std::move(reply);
        failure_ = std::move(failure);
        if (onStart) onStart(challenge_, reply_, failure_);
    }
    void invalidate() override {
        std::lock_guard lock(mutex_);
        ++invalidations;
    }
    // Must follow start, since calling an empty std::function throws. The callback is copied under
    // the lock and called after it is released, so a driver that reacts by calling invalidate can
    // take the mutex again.
    void reply(ProviderStatusSnapshotPtr snapshot) {
        Reply copy;
        {
            std::lock_guard lock(mutex_);
            copy = reply_;
        }
        copy(std::move(snapshot));
    }
    // May be called repeatedly, which lets a test play an interruption followed by an
    // invalidation.
    void fail() {
        Failure copy;
        {
            std::lock_guard lock(mutex_);
            copy = failure_;
        }
        copy();
    }
    Uuid challenge() const {
        std::lock_guard lock(mutex_);
        return challenge_;
    }

    // The counters are atomic because the operation tests read them on the test thread while the
    // query's queue may change them.
    std::atomic<int> starts{0};
    std::atomic<int> invalidations{0};
    // Set this before the query starts; it is read there without a check for later changes. Left
    // empty, the endpoint never answers by itself.
    std::function<void(const Uuid&, const Reply&, const Failure&)> onStart;

private:
    mutable std::mutex mutex_;
    Uuid challenge_;
    Reply reply_;
    Failure failure_;
};

// One driver on a manual queue, a manual clock and a manual scheduler.
class ProviderStatusOnceDriver : public ::testing::Test {
protected:
    // Replaces driver_, which releases the previous driver unless a test still holds it. The
    // callbacks capture the fixture and read endpoint_ and reviewFails_ when they are called, so a
    // test can change either one up to the moment it calls start.
    std::shared_ptr<ProviderStatusOnce::Driver> make(std::string build = std::string(kBuild)) {
        driver_ = std::make_shared<ProviderStatusOnce::Driver>(
            std::move(build), clock_.function(), scheduler_.scheduler(),
            [this](std::function<void()> work) { queue_.async(std::move(work)); },
            [this]() -> Expected<std::shared_ptr<ProviderStatusOnce::Endpoint>, ProviderStatusTransport::Error> {
                // Counted before the failure branch, so a refused attempt still shows that the
                // driver got as far as asking for an endpoint.
                ++factoryCalls_;
                if (reviewFails_)
                    return unexpected(ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{"review"}));
                return std::shared_ptr<ProviderStatusOnce::Endpoint>(endpoint_);
            },
            [this](const ProviderStatusOnce::Result& result) { results_.push_back(result); });
        return driver_;
    }

    // Start runs on the calling thread, so on return the endpoint has been started or an early
    // result is already recorded. Replies and failures wait for queue_.runReady().
    std::shared_ptr<ProviderStatusOnce::Driver> started() {
        make()->start();
        return driver_;
    }

    ManualClock clock_{100.0};
    ManualScheduler scheduler_;
    platform::ManualDispatchQueue queue_;
    std::shared_ptr<FakeEndpoint> endpoint_ = std::make_shared<FakeEndpoint>();
    bool reviewFails_ = false;
    int factoryCalls_ = 0;
    // Outside the local copies in tests this is the owning reference, so resetting it destroys the
    // driver.
    std::shared_ptr<ProviderStatusOnce::Driver> driver_;
    std::vector<ProviderStatusOnce::Result> results_;
};

// Each row changes one property of an otherwise matching reply. A wrong challenge, a wrong build
// and a null snapshot all end as invalidReply, and each ends the query for good: the endpoint is
// invalidated once and the deadline cancelled.
TEST_F(ProviderStatusOnceDriver, AcceptsOnlyAReplyWithTheBuildAndTheChallengeSent) {
    struct Case {
        const char* name;
        bool sameChallenge;
        std::string build;
        bool present;
        Kind expected;
    };
    const Case cases[] = {
        {"matching", true, std::string(kBuild), true, Kind::snapshot},
        {"other challenge", false, std::string(kBuild), true, Kind::invalidReply},
        {"other build", true, "0.1.1", true, Kind::invalidReply},
        {"no snapshot", true, std::string(kBuild), false, Kind::invalidReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results_.clear();
        // A fresh endpoint brings the counters back to zero, so the checks for exactly one start
        // and one invalidation hold in each round.
        endpoint_ = std::make_shared<FakeEndpoint>();
        const auto driver = started();
        ASSERT_EQ(endpoint_->starts, 1);
        EXPECT_EQ(endpoint_->challenge(), driver->challenge());
        const auto reply = snapshot(c.sameChallenge ? driver->challenge() : Uuid::random(), c.build);
        endpoint_->reply(c.present ? reply : nullptr);
        EXPECT_TRUE(results_.empty()) << "a reply is judged on the queue, not on the endpoint's thread";
        queue_.runReady();
        ASSERT_EQ(results_.size(), 1u);
        EXPECT_EQ(results_[0].kind, c.expected);
        if (c.expected == Kind::snapshot) {
            EXPECT_EQ(results_[0].snapshot, reply);
        }
        EXPECT_EQ(endpoint_->invalidations, 1);
        // The scheduler is shared by all rounds and gains one item in each, so the last item is
        // the deadline of the current query.
        EXPECT_EQ(scheduler_.item(scheduler_.size() - 1).cancelCalls, 1) << "the deadline outlived the query";
    }
}

// Neither driver is started: the challenge is fixed when the driver is made, which is why tests
// can read it before any reply.
TEST_F(ProviderStatusOnceDriver, ChallengesAreFreshForEveryQuery) {
    EXPECT_NE(make()->challenge(), make()->challenge());
}

// Two failures and a valid reply are queued before any of them is judged. The first failure
// decides, and the reply, the deadline and the cancel that follow change neither the result nor
// the number of invalidations.
TEST_F(ProviderStatusOnceDriver, OnlyTheFirstResultCounts) {
    started();
    endpoint_->fail();  // interruption
    endpoint_->fail();  // then invalidation
    endpoint_->reply(snapshot(driver_->challenge()));
    queue_.runReady();
    scheduler_.run(0);
    driver_->cancel();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].kind, Kind::transportFailure);
    EXPECT_EQ(endpoint_->invalidations, 1);
}

// The window is measured when the queue judges the event, not when the endpoint calls back. With a
// start at 100, a reading of 103 is already outside. An expired window also outranks the kind of
// event, so a failure judged at 103 gives timedOut and not transportFailure.
TEST_F(ProviderStatusOnceDriver, AReplyOrFailureOutsideTheWindowTimesOut) {
    struct Case {
        const char* name;
        double at;  // clock reading when the queue judges it, start at 100
        bool failure;
    };
    const Case cases[] = {
        {"reply at the end", 103.0, false},
        {"reply after the end", 150.0, false},
        {"reply with the clock gone back", 99.0, false},
        {"reply with an unusable clock", std::nan(""), false},
        {"failure after the end", 103.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results_.clear();
        // The previous round may have left a late reading or NaN, and a start with NaN would time
        // out before the endpoint is made.
        clock_.set(100.0);
        started();
        if (c.failure) {
            endpoint_->fail();
        } else {
            endpoint_->reply(snapshot(driver_->challenge()));
        }
        // Moved after the callback and before the queue runs, so the reading of the judging step
        // is the one under test.
        clock_.set(c.at);
        queue_.runReady();
        ASSERT_EQ(results_.size(), 1u);
        EXPECT_EQ(results_[0].kind, Kind::timedOut);
    }
}

// The armed delay equals the reply window. Once the deadline has ended the query, a matching reply
// is still dropped, so the result count stays at one.
TEST_F(ProviderStatusOnceDriver, TheDeadlineEndsAQueryWithoutAnswer) {
    started();
    ASSERT_EQ(scheduler_.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduler_.item(0).delay, ProviderStatusOnce::replyWindowSeconds);
    clock_.set(103.0);
    scheduler_.run(0);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].kind, Kind::timedOut);
    EXPECT_EQ(endpoint_->invalidations, 1);
    endpoint_->reply(snapshot(driver_->challenge()));
    queue_.runReady();
    EXPECT_EQ(results_.size(), 1u);
}

// The build is checked before anything else happens. The rows are a string of 65 characters, two
// builds with a space in them and an empty one, and the result arrives within start itself,
// without running the queue.
TEST_F(ProviderStatusOnceDriver, AnInvalidBuildContactsNothingAndArmsNoDeadline) {
    for (const std::string& build :
         {std::string(65, 'a'), std::string("0.1 0"), std::string("invalid build"), std::string()}) {
        SCOPED_TRACE(build);
        results_.clear();
        make(build)->start();
        ASSERT_EQ(results_.size(), 1u);
        EXPECT_EQ(results_[0].kind, Kind::invalidBuild);
    }
    // These totals cover all four builds, since nothing is reset between the rounds.
    EXPECT_EQ(scheduler_.size(), 0u);
    EXPECT_EQ(factoryCalls_, 0);
    EXPECT_EQ(endpoint_->starts, 0);
}

// The deadline is armed before the factory is called, so a factory error has to cancel it.
// Otherwise item 0 would stay armed after the query had ended.
TEST_F(ProviderStatusOnceDriver, AFailedReviewIsUnavailableWithoutAConnection) {
    reviewFails_ = true;
    started();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].kind, Kind::unavailable);
    EXPECT_EQ(factoryCalls_, 1);
    EXPECT_EQ(endpoint_->starts, 0);
    EXPECT_EQ(scheduler_.item(0).cancelCalls, 1);
}

// The clock is read again after the factory returns, because making an endpoint can take time. If
// that reading falls outside the window, the new endpoint is invalidated without being started, so
// it is not left open.
TEST_F(ProviderStatusOnceDriver, AnUnusableClockTimesOutBeforeOrRightAfterTheEndpointIsMade) {
    struct Case {
        const char* name;
        std::initializer_list<double> readings;
        int factoryCalls;
        int invalidations;  // of an endpoint that was never started
    };
    // In the last two rows, two readings of 100 let the query reach the factory. The third is then
    // 103.5, more than 3 after the start, or 96, which lies before it.
    const Case cases[] = {
        {"not finite at the start", {std::nan("")}, 0, 0},
        {"infinite at the start", {INFINITY}, 0, 0},
        {"past the window once the endpoint is made", {100.0, 100.0, 103.5}, 1, 1},
        {"gone back once the endpoint is made", {100.0, 100.0, 96.0}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results_.clear();
        factoryCalls_ = 0;
        endpoint_ = std::make_shared<FakeEndpoint>();
        clock_.set(100.0);
        // The script must be set after the plain reading and before the start, whose first clock
        // reading fixes the beginning of the window.
        clock_.script(c.readings);
        started();
        ASSERT_EQ(results_.size(), 1u);
        EXPECT_EQ(results_[0].kind, Kind::timedOut);
        EXPECT_EQ(factoryCalls_, c.factoryCalls);
        EXPECT_EQ(endpoint_->starts, 0);
        EXPECT_EQ(endpoint_->invalidations, c.invalidations);
    }
}

// Running the deadline inline makes it fire inside the scheduling call, before the driver has gone
// on. The driver must notice on return that the query has ended and not ask for an endpoint.
TEST_F(ProviderStatusOnceDriver, ADeadlineThatFiresWhileArmingEndsTheQueryThere) {
    scheduler_.runInline = true;
    started();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].kind, Kind::timedOut);
    EXPECT_EQ(factoryCalls_, 0);
}

// Cancelling delivers its result at once, without the queue. The reply is then a matching one, so
// only the ended state of the query can keep it from being recorded.
TEST_F(ProviderStatusOnceDriver, CancelEndsTheQueryAndALaterReplyDoesNothing) {
    started();
    driver_->cancel();
    endpoint_->reply(snapshot(driver_->challenge()));
    queue_.runReady();
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].kind, Kind::cancelled);
    EXPECT_EQ(endpoint_->invalidations, 1);
}

TEST_F(ProviderStatusOnceDriver, CallbacksOfAGoneDriverDoNothing) {
    started();
    // Drops the last owner while the endpoint and the scheduler still hold callbacks, so these
    // must not keep the driver alive or touch it afterwards.
    driver_.reset();
    endpoint_->reply(nullptr);
    endpoint_->fail();
    scheduler_.run(0);
    // Zero means that the reply and the failure did not even queue work. Destroying the driver
    // also produces no result of its own, not even cancelled.
    EXPECT_EQ(queue_.runReady(), 0u);
    EXPECT_TRUE(results_.empty());
}

// The texts are compared in full, so changing one of them means changing this table too.
TEST_F(ProviderStatusOnceDriver, ResultMessages) {
    const std::pair<Kind, std::string_view> table[] = {
        {Kind::snapshot, "Provider status received."},
        {Kind::unavailable, "Provider status is unavailable."},
        {Kind::invalidBuild, "Invalid expected provider build."},
        {Kind::invalidReply, "Invalid provider status reply."},
        {Kind::transportFailure, "Provider status connection failed."},
        {Kind::timedOut, "Provider status request timed out."},
        {Kind::cancelled, "Provider status request cancelled."},
    };
    for (const auto& [kind, text] : table) EXPECT_EQ(ProviderStatusOnce::Result::of(kind).message(), text);
}

// The operation on its real queue.
struct Outcome {
    // Guards both vectors, because the completion writes them on the query's queue while the test
    // thread reads them.
    std::mutex mutex;
    std::vector<ProviderStatusOnce::Result> results;
    // Holds one entry for each result, at the same index, telling whether the completion ran on a
    // thread other than the caller's.
    std::vector<bool> onOwnThread;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }
};

// The lambda holds the endpoint by shared pointer, since the factory may run after the calling
// function has returned. The explicit conversion to the base pointer is what the Expected return
// type takes.
ProviderStatusOnce::EndpointFactory factoryOf(std::shared_ptr<FakeEndpoint> endpoint) {
    return [endpoint]() -> Expected<std::shared_ptr<ProviderStatusOnce::Endpoint>, ProviderStatusTransport::Error> {
        return std::shared_ptr<ProviderStatusOnce::Endpoint>(endpoint);
    };
}

// Must be called on the test thread, because the thread id taken here is what the completion later
// compares itself with. The outcome is shared, so a late completion still has somewhere to write.
ProviderStatusOnce::Completion recordInto(const std::shared_ptr<Outcome>& outcome) {
    const auto caller = std::this_thread::get_id();
    return [outcome, caller](const ProviderStatusOnce::Result& result) {
        std::lock_guard lock(outcome->mutex);
        outcome->results.push_back(result);
        outcome->onOwnThread.push_back(std::this_thread::get_id() != caller);
    };
}

TEST(ProviderStatusOnceOperation, ADroppedOperationCompletesAndIsThenReleased) {
    const auto endpoint = std::make_shared<FakeEndpoint>();
    // The extension answers at once, from a thread of its own.
    endpoint->onStart = [](const Uuid& challenge, const auto& reply, const auto&) {
        // The thread gets copies of the callback and the challenge, as it may run after start has
        // returned. It uses the callback directly and so does not wait for the endpoint's mutex.
        std::thread([reply, challenge] { reply(snapshot(challenge)); }).detach();
    };
    const auto outcome = std::make_shared<Outcome>();
    // Only a weak pointer is kept, so the caller's reference is gone as soon as this statement
    // ends. The operation has to keep itself alive until it completes.
    std::weak_ptr<ProviderStatusOnce::Operation> weak =
        ProviderStatusOnce::run(std::string(kBuild), factoryOf(endpoint), recordInto(outcome));
    ASSERT_TRUE(test::eventually([&] { return outcome->count() == 1; }, 10s));
    // Release is polled separately because it may come a little after the completion has recorded
    // its result.
    EXPECT_TRUE(test::eventually([&] { return weak.expired(); }, 10s));
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->results[0].kind, Kind::snapshot);
    EXPECT_TRUE(outcome->onOwnThread[0]) << "the completion runs on the query's queue";
}

// The endpoint has no hook and stays silent, so the cancel is what ends the query. One
// invalidation after two cancels shows that the second did not end it again.
TEST(ProviderStatusOnceOperation, CancelBeforeTheReplyIsCancelled) {
    const auto endpoint = std::make_shared<FakeEndpoint>();
    const auto outcome = std::make_shared<Outcome>();
    const auto operation = ProviderStatusOnce::run(std::string(kBuild), factoryOf(endpoint), recordInto(outcome));
    operation->cancel();
    ASSERT_TRUE(test::eventually([&] { return outcome->count() == 1; }, 10s));
    operation->cancel();  // after the end: nothing more
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->results[0].kind, Kind::cancelled);
    EXPECT_EQ(endpoint->invalidations, 1);
}

// The client side of a connection as the status channel's endpoint drives it: the
// test plays the layer, calling back what the endpoint handed over.
class FakeClientConnection final : public platform::NSXPCConnection {
public:
    // Hands the reply callback to the connection instead of answering, so the test decides when
    // and with which bytes it is called. The reference means that a proxy must not outlive its
    // connection.
    struct Proxy final : platform::XPCRemoteObjectProxy {
        explicit Proxy(FakeClientConnection& connection) : owner(connection) {}
        void invoke(std::string_view selector, const Uuid& argument, platform::XPCRemoteReply reply) override {
            owner.events.push_back("invoke " + std::string(selector));
            owner.argument = argument;
            owner.reply = std::move(reply);
        }
        FakeClientConnection& owner;
    };

    void setCodeSigningRequirement(platform::PeerRequirement) override {}
    void setExportedInterface(platform::NSXPCInterface) override {}
    void setExportedObject(std::shared_ptr<platform::XPCExportedObject>) override {}
    // An empty function clears the handler and is logged under another name, which lets a test
    // check the order of clearing as well as of setting. The invalidation handler works the same
    // way.
    void setInterruptionHandler(std::function<void()> handler) override {
        events.push_back(handler ? "interruption handler" : "interruption handler cleared");
        interruption = std::move(handler);
    }
    void setInvalidationHandler(std::function<void()> handler) override {
        events.push_back(handler ? "invalidation handler" : "invalidation handler cleared");
        invalidation = std::move(handler);
    }
    // Not logged, so the expected event lists say nothing about when the interface is set.
    void setRemoteObjectInterface(platform::NSXPCInterface) override {}
    std::shared_ptr<platform::XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
        platform::XPCErrorHandler handler) override {
        events.push_back("proxy");
        error = std::move(handler);
        return std::make_shared<Proxy>(*this);
    }
    void resume() override { events.push_back("resume"); }
    void invalidate() override { events.push_back("invalidate"); }
    pid_t processIdentifier() const override { return 0; }

    std::vector<std::string> events;
    Uuid argument;
    platform::XPCRemoteReply reply;
    platform::XPCErrorHandler error;
    std::function<void()> interruption;
    std::function<void()> invalidation;
};

// Both handlers must be in place before resume, so that no early loss of the connection is missed,
// and the request goes out last. Unlike the driver, the endpoint does not filter repeats: whatever
// decodes is passed on.
TEST(ProviderStatusOnceConnection, AsksOnceAndPassesOnOnlyADecodedSnapshot) {
    const auto connection = std::make_shared<FakeClientConnection>();
    const auto endpoint = ProviderStatusOnce::connectionEndpoint(connection);
    EXPECT_TRUE(connection->events.empty()) << "a connection is contacted only once the query starts";

    std::vector<ProviderStatusSnapshotPtr> replies;
    int failures = 0;
    const auto challenge = Uuid::random();
    endpoint->start(
        challenge, [&](ProviderStatusSnapshotPtr s) { replies.push_back(std::move(s)); }, [&] { ++failures; });
    EXPECT_EQ(connection->events, (std::vector<std::string>{"interruption handler", "invalidation handler", "resume",
                                                            "proxy", "invoke readStatus:reply:"}));
    EXPECT_EQ(connection->argument, challenge);

    const std::vector<std::uint8_t> garbage{1, 2, 3};
    // False tells the layer that the bytes were rejected. Neither callback runs: replies stays
    // empty here, and the final count of failures leaves no room for one from this reply.
    EXPECT_FALSE(connection->reply(garbage)) << "an undecodable reply is the layer's protocol violation";
    EXPECT_TRUE(replies.empty());
    const auto sent = snapshot(challenge);
    const auto archive = sent->archivedData();
    EXPECT_TRUE(connection->reply(archive));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0]->sameFields(*sent));

    // The proxy error, the interruption and the invalidation all lead to the same failure
    // callback, once each, which makes three. Reducing them to one result is left to the driver.
    connection->error(platform::xpcError(platform::XPCErrorCode::connectionInterrupted));
    connection->interruption();
    connection->invalidation();
    EXPECT_EQ(failures, 3);
}

// With the handlers cleared first, the invalidation that the endpoint causes itself cannot come
// back as a connection failure.
TEST(ProviderStatusOnceConnection, InvalidateDropsTheHandlersBeforeTheConnectionEnds) {
    const auto connection = std::make_shared<FakeClientConnection>();
    const auto endpoint = ProviderStatusOnce::connectionEndpoint(connection);
    endpoint->invalidate();  // never started: harmless
    endpoint->start(
        Uuid::random(), [](ProviderStatusSnapshotPtr) {}, [] {});
    // Removes the events of the first invalidate and of start, so the list below holds just the
    // second invalidate.
    connection->events.clear();
    endpoint->invalidate();
    EXPECT_EQ(connection->events,
              (std::vector<std::string>{"interruption handler cleared", "invalidation handler cleared", "invalidate"}));
    // Checks the stored functions as well as the log: a connection that drops now has nothing left
    // to call.
    EXPECT_FALSE(connection->interruption);
    EXPECT_FALSE(connection->invalidation);
}

}  // namespace provider_status_once_test
}  // namespace duskway
