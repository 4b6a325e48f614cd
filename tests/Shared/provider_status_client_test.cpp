// The status client on a manual queue (virtual time for its clock and deadlines)
// with scripted connections and reviews: construction, the start/stop/poll rules,
// the four connections and their back-off, delivery by object, stale replies,
// expiry, and what stop and release write.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Log/Log.h"
#include "Shared/ProviderStatusClient.h"
#include "Shared/ProviderStatusReading.h"
#include "tests/support/FakePeerCodeSigning.h"

namespace provider_status_client_test {

using duskway::ProviderStatusChannel;
using duskway::ProviderStatusModel;
using duskway::ProviderStatusSnapshot;
using duskway::ProviderStatusTransport;
using Client = ProviderStatusTransport::Client;
using Report = ProviderStatusModel::Report;
using platform::Uuid;

const std::string build = "2.0.1";
// Virtual time begins here, not at zero, and expected times are worked out from it: a first
// back-off after an end at 100.0 is over at 101.0.
constexpr double start = 100.0;

// One call made through a proxy: its challenge and what the layer would do with it.
struct SentCall {
    // Must be echoed in the report for the client to accept it; snapshot() takes it as its first
    // argument for that reason.
    Uuid challenge;
    platform::XPCRemoteReply reply;
    platform::XPCErrorHandler error;
};

// Answers nothing by itself. Every call is put aside with its reply and error handlers, and the
// test decides when, whether and in which order they run.
class FakeProxy final : public platform::XPCRemoteObjectProxy {
public:
    FakeProxy(std::vector<SentCall>& calls, platform::XPCErrorHandler error)
        : calls_(calls), error_(std::move(error)) {}
    void invoke(std::string_view, const Uuid& argument, platform::XPCRemoteReply reply) override {
        // The error handler is copied into each call, so a test can fail one request even after
        // the proxy itself is gone.
        calls_.push_back({argument, std::move(reply), error_});
    }

private:
    // Refers to the connection's own list, so the connection has to outlive any proxy it hands
    // out.
    std::vector<SentCall>& calls_;
    platform::XPCErrorHandler error_;
};

// Stands in for the platform connection by storing what the client sets and counting what it
// calls. Handlers run only when the test calls interrupt() or end().
class FakeClientConnection final : public platform::NSXPCConnection {
public:
    void setCodeSigningRequirement(platform::PeerRequirement requirement) override { requirement_ = requirement.text; }
    void setExportedInterface(platform::NSXPCInterface) override {}
    void setExportedObject(std::shared_ptr<platform::XPCExportedObject>) override {}
    void setInterruptionHandler(std::function<void()> handler) override { interruption_ = std::move(handler); }
    void setInvalidationHandler(std::function<void()> handler) override { invalidation_ = std::move(handler); }
    void setRemoteObjectInterface(platform::NSXPCInterface interface) override {
        interface_ = interface.protocolName();
    }
    std::shared_ptr<platform::XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
        platform::XPCErrorHandler handler) override {
        // Null stands for a remote side without the expected interface; the client has to end such
        // a connection instead of calling through it.
        if (withoutProxy) return nullptr;
        return std::make_shared<FakeProxy>(calls, std::move(handler));
    }
    void resume() override { ++resumed; }
    // Only counts. It does not run the invalidation handler, so a test that wants the layer's
    // answer calls end() itself.
    void invalidate() override { ++invalidated; }
    pid_t processIdentifier() const override { return 0; }

    // What the layer does later, on a thread of its own.
    void interrupt() const { interruption_(); }
    void end() const { invalidation_(); }

    std::string requirement_;
    std::string interface_;
    std::function<void()> interruption_;
    std::function<void()> invalidation_;
    // Grows by one for each request on this connection. Appending may move the entries, so a
    // reference to one is good only until the next request.
    std::vector<SentCall> calls;
    bool withoutProxy = false;
    int resumed = 0;
    int invalidated = 0;
};

// A delivery with a null report says there is no valid status. That differs from no delivery at
// all, which says nothing changed since the last one.
struct Delivery {
    std::optional<Uuid> transport;
    Report report;
    std::optional<double> acceptedAt;
};

class StatusClient : public ::testing::Test {
protected:
    // Each call builds a fresh environment over the same fixture, so several clients made in one
    // test share its queue, counters and connection list.
    Client::Environment environment() {
        Client::Environment environment;
        environment.api = &peers_;
        environment.queue = queue_;
        // The clock is the queue's virtual time, so one advance moves the back-off and the request
        // and expiry deadlines together.
        environment.uptime = [queue = queue_] { return queue->now(); };
        environment.makeConnection = [this](const std::string& service) {
            services_.push_back(service);
            connections_.push_back(std::make_shared<FakeClientConnection>());
            // Read when the connection is made: changing withoutProxy_ affects later connections,
            // not those already open.
            connections_.back()->withoutProxy = withoutProxy_;
            return connections_.back();
        };
        environment.review =
            [this](const std::filesystem::path&,
                   const std::filesystem::path&) -> duskway::Expected<void, ProviderStatusTransport::Error> {
            ++reviews_;
            // An empty list or a false entry passes the review, a true entry fails it, and an
            // entry is used up either way. With {false, true, false} the next three reviews pass,
            // fail and pass, and later ones pass.
            if (reviewFailures_.empty() || !reviewFailures_.front()) {
                if (!reviewFailures_.empty()) reviewFailures_.pop_front();
                return {};
            }
            reviewFailures_.pop_front();
            return duskway::unexpected(
                ProviderStatusTransport::Error(ProviderStatusTransport::Failure::ownIdentityMismatch));
        };
        return environment;
    }

    // The two paths go to the review callback, which ignores them here, so nothing has to exist
    // there.
    void make() {
        auto made = Client::make("/opt/duskway/Duskway.app", "/opt/duskway/Duskway.app/ext", build, environment());
        ASSERT_TRUE(made.has_value());
        client_ = *made;
    }
    // start() only queues its work. Running the queue is what resumes the connection and sends the
    // first request.
    void startClient() {
        ASSERT_TRUE(client_->start().has_value());
        queue_->runReady();
    }

    FakeClientConnection& connection(std::size_t index = 0) { return *connections_.at(index); }
    // Refers into the newest connection's list. Copy the result if it has to survive another
    // request.
    SentCall& lastCall() { return connections_.back()->calls.back(); }

    // Runs one tick to its end and returns what it delivered: empty when there is nothing new, one
    // entry otherwise. The list is shared with the callback, so a callback that outlived this call
    // would still have somewhere to write.
    std::vector<Delivery> poll() {
        auto delivered = std::make_shared<std::vector<Delivery>>();
        client_->tick([delivered](std::optional<Uuid> transport, Report report, std::optional<double> acceptedAt) {
            delivered->push_back({transport, std::move(report), acceptedAt});
        });
        queue_->runReady();
        return *delivered;
    }

    // Everything but challenge, sequence and tor is the same from call to call, session included,
    // so two reports differ in health only if the caller asks for it.
    Report snapshot(const Uuid& challenge, std::int64_t sequence,
                    ProviderStatusSnapshot::Readiness tor = ProviderStatusSnapshot::Readiness::ready) {
        return ProviderStatusSnapshot::make(
            ProviderStatusSnapshot::protocolVersion, build, challenge, session_, 1, sequence,
            {ProviderStatusSnapshot::Readiness::ready, ProviderStatusSnapshot::Readiness::ready, tor},
            ProviderStatusSnapshot::Mode::enabled, std::nullopt);
    }
    // The layer handing over the reply to `call`, then the client's queue running.
    void answer(SentCall& call, const Report& report) {
        // True means only that the bytes were taken. Whether the client accepts the report is
        // decided afterwards on its queue, so this also holds for replies that turn out stale or
        // are rejected.
        ASSERT_TRUE(call.reply(report->archivedData()));
        queue_->runReady();
    }
    void answer(SentCall& call, std::int64_t sequence) { answer(call, snapshot(call.challenge, sequence)); }

    std::vector<std::string> lines() const { return capture_.messages("StatusTransport"); }
    long count(const std::string& line) const {
        const auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }
    // For lines whose ending varies, such as the reason of a disconnect, when the total matters.
    long countPrefix(const std::string& prefix) const {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    platform::LogCapture capture_;
    duskway::testing::FakePeerCodeSigning peers_;
    std::shared_ptr<platform::ManualDispatchQueue> queue_ = std::make_shared<platform::ManualDispatchQueue>(start);
    std::vector<std::shared_ptr<FakeClientConnection>> connections_;
    std::vector<std::string> services_;
    bool withoutProxy_ = false;
    int reviews_ = 0;
    // The first review after this is filled takes the first entry. Filled before make() that is
    // the construction's review, filled after make() it is the first reconnection's.
    std::deque<bool> reviewFailures_;  // one entry per review from the next on; true fails it
    Uuid session_ = Uuid::random();
    std::shared_ptr<Client> client_;
};

TEST_F(StatusClient, ARefusedBuildFailsBeforeAnyReviewOrConnection) {
    auto made = Client::make("/h", "/p", "not a build", environment());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), ProviderStatusTransport::Error(ProviderStatusTransport::Failure::invalidBuild));
    // The build is checked first, so a bad one costs neither a review nor a connection.
    EXPECT_EQ(reviews_, 0);
    EXPECT_TRUE(connections_.empty());
    EXPECT_EQ(lines(), std::vector<std::string>{"Client construction failed; classification=invalid-build"});
}

TEST_F(StatusClient, AFailedReviewMakesNoClient) {
    // Filled before construction, so it is the construction's own review that fails.
    reviewFailures_ = {true};
    auto made = Client::make("/h", "/p", build, environment());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), ProviderStatusTransport::Error(ProviderStatusTransport::Failure::ownIdentityMismatch));
    EXPECT_TRUE(connections_.empty());
}

TEST_F(StatusClient, TheFirstConnectionIsThePinnedOneMadeAtConstructionAndStartDrivesOnce) {
    make();
    ASSERT_EQ(connections_.size(), 1u);
    EXPECT_EQ(services_, std::vector<std::string>{ProviderStatusChannel::machService()});
    EXPECT_EQ(connection().requirement_, ProviderStatusChannel::providerRequirement());
    EXPECT_EQ(connection().interface_, duskway::providerStatusInterface().protocolName());
    EXPECT_EQ(connection().resumed, 0);
    EXPECT_EQ(reviews_, 1);

    ASSERT_TRUE(client_->start().has_value());
    // The second start succeeds too but adds nothing: after the queue has run there is still one
    // resume and one request.
    ASSERT_TRUE(client_->start().has_value());
    EXPECT_EQ(connection().resumed, 0);  // on the queue, never inline
    queue_->runReady();
    EXPECT_EQ(connection().resumed, 1);
    EXPECT_EQ(connection().calls.size(), 1u);
    EXPECT_EQ(connections_.size(), 1u);
    EXPECT_EQ(reviews_, 1);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "Client constructed; inactive and peer-pinned", "Client connect attempt=1; reconnect=false",
                  "Client connection resumed; awaiting validated status", "Client first status request sent"}));
}

TEST_F(StatusClient, PollsAndStopBeforeStart) {
    make();
    // Not started yet: the poll still answers, with an empty delivery, and does not open the
    // connection.
    const auto before = poll();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_FALSE(before[0].transport.has_value());
    EXPECT_EQ(before[0].report, nullptr);
    EXPECT_FALSE(before[0].acceptedAt.has_value());
    EXPECT_EQ(connection().resumed, 0);

    client_->stop();
    // Returns success because it only queues the work; the stop ahead of it has taken effect by
    // the time it runs.
    ASSERT_TRUE(client_->start().has_value());  // queued behind the stop
    queue_->runReady();
    // Longer than all the back-off waits together, so a reconnection would show in the counts
    // below.
    queue_->advance(60.0);
    EXPECT_EQ(poll().size(), 1u);
    EXPECT_EQ(connection().resumed, 0);
    EXPECT_EQ(connections_.size(), 1u);
}

TEST_F(StatusClient, FourConnectionsWithWaitsOfOneTwoAndFourSecondsAndAFailedReviewSpendsOne) {
    make();
    // Set after make(), whose review has already run, so the first entry belongs to the second
    // connection and the true one to the third.
    reviewFailures_ = {false, true, false};  // the third connection's review fails
    startClient();
    connection(0).end();
    queue_->runReady();
    EXPECT_EQ(count("Client disconnected; reason=invalidated"), 1);

    const struct {
        double wait;
        const char* attemptLine;
    } steps[] = {
        {1.0, "Client connect attempt=2; reconnect=true"},
        {2.0, "Client connect attempt=3; reconnect=true"},
        {4.0, "Client connect attempt=4; reconnect=true"},
    };
    std::size_t made = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.attemptLine);
        // The previous connection ended or failed at this very time, as the clock has not moved
        // since. The attempts therefore fall at 101.0, 103.0 and 107.0: 100 + 1, 101 + 2, 103 + 4.
        const double endedAt = queue_->now();
        // A poll one millisecond early must not connect. Both sides of the limit are tried,
        // because it is polls that drive reconnection, not a timer.
        queue_->advanceTo(endedAt + step.wait - 0.001);
        poll();
        EXPECT_EQ(count(step.attemptLine), 0);
        queue_->advanceTo(endedAt + step.wait);
        poll();
        EXPECT_EQ(count(step.attemptLine), 1);
        // No new connection although the attempt line was written, which happens only for the
        // attempt at 103.0.
        if (connections_.size() == made) {
            // The review failed: the attempt is spent without a connection.
            EXPECT_EQ(count("Client disconnected; reason=reconnect-failed"), 1);
            EXPECT_EQ(count("Client reconnect failed; stage=review-and-construct classification=own-identity-mismatch"),
                      1);
            // There is nothing to interrupt here. The failed attempt itself starts the next wait,
            // of four seconds.
            continue;
        }
        made = connections_.size();
        EXPECT_EQ(connections_.back()->resumed, 1);
        EXPECT_FALSE(client_->hasClosedForGood());
        // Ends this connection at once, so the next wait starts at the time of its attempt.
        connections_.back()->interrupt();
        queue_->runReady();
    }
    // One review at construction and three for the reconnections; the failed one left no
    // connection, which is why there are three connections for four attempts.
    EXPECT_EQ(reviews_, 4);
    EXPECT_EQ(connections_.size(), 3u);
    // Ended, but no connection has been refused yet.
    EXPECT_FALSE(client_->hasClosedForGood());
    // The first poll past the limit is what closes the client for good. The others show that it
    // stays closed and still answers each poll with an empty delivery.
    for (int second = 0; second < 120; ++second) {
        queue_->advance(1.0);
        const auto delivered = poll();
        EXPECT_TRUE(client_->hasClosedForGood());
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_FALSE(delivered[0].transport.has_value());
        EXPECT_EQ(delivered[0].report, nullptr);
    }
    EXPECT_EQ(connections_.size(), 3u);
    EXPECT_EQ(countPrefix("Client connect attempt="), 4);
}

TEST_F(StatusClient, EachAcceptedReportIsDeliveredOnceWithItsAcceptanceTime) {
    make();
    startClient();
    // The reply is accepted at 100.25 and polled at 100.75, so the delivered time can be told from
    // the time of the poll. A quarter is exact in binary, which allows the comparison for
    // equality.
    const double acceptedAt = start + 0.25;
    queue_->advanceTo(acceptedAt);
    answer(lastCall(), 1);

    queue_->advance(0.5);
    const auto first = poll();  // also sends the next request
    ASSERT_EQ(first.size(), 1u);
    ASSERT_NE(first[0].report, nullptr);
    EXPECT_EQ(first[0].report->sequence(), 1);
    EXPECT_EQ(first[0].acceptedAt, acceptedAt);
    EXPECT_TRUE(first[0].transport.has_value());
    // The report has been handed over and nothing has changed since, so there is no delivery at
    // all, not an empty one.
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(poll().empty());

    // The first request and the one sent by the first poll; the two polls after it added none.
    ASSERT_EQ(connection().calls.size(), 2u);
    // A higher sequence with tor back at starting. The change of health is what earns a second
    // accepted line, with tor=2 in place of tor=3.
    answer(lastCall(), snapshot(lastCall().challenge, 2, ProviderStatusSnapshot::Readiness::starting));
    const auto second = poll();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].report->sequence(), 2);
    // The identifier belongs to the connection, so it stays the same from one report to the next.
    EXPECT_EQ(second[0].transport, first[0].transport);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(count("Client status reply accepted (first or health changed): mode=2 proxy=3 runtime=3 tor=3"), 1);
    EXPECT_EQ(count("Client status reply accepted (first or health changed): mode=2 proxy=3 runtime=3 tor=2"), 1);
    EXPECT_EQ(count("Client first status reply received"), 1);
}

TEST_F(StatusClient, AReplyToARequestThatTimedOutIsDroppedAndLoggedOnce) {
    make();
    startClient();
    // A copy, so the request can still be answered after the client has given it up.
    SentCall late = lastCall();
    // The deadline is work on the manual queue, so advancing is enough to end the request; no poll
    // is needed.
    queue_->advance(ProviderStatusModel::timeout);
    EXPECT_EQ(count("Client disconnected; reason=request-timeout"), 1);
    answer(late, 1);
    EXPECT_EQ(count("Client status reply ignored; stale pending request (first occurrence)"), 1);

    // The first back-off; the poll then opens the second connection and sends its request.
    queue_->advance(1.0);
    poll();
    ASSERT_EQ(connections_.size(), 2u);
    SentCall secondLate = lastCall();
    queue_->advance(ProviderStatusModel::timeout);
    answer(secondLate, 2);
    // Still one: the note is written once for the client's lifetime, not once for each connection.
    EXPECT_EQ(count("Client status reply ignored; stale pending request (first occurrence)"), 1);
    // The line tells that a reply arrived, not that it was usable, so a stale one is enough to
    // write it.
    EXPECT_EQ(count("Client first status reply received"), 1);
    EXPECT_EQ(countPrefix("Client status reply accepted"), 0);
}

TEST_F(StatusClient, HandlersAndErrorsOfAnEarlierConnectionHaveNoEffect) {
    make();
    startClient();
    SentCall earlier = lastCall();
    connection(0).interrupt();
    queue_->runReady();
    queue_->advance(1.0);
    poll();
    ASSERT_EQ(connections_.size(), 2u);
    // Taken once the second connection is up. Signals from the first must add no line after this.
    const auto lineCount = lines().size();

    connection(0).interrupt();
    connection(0).end();
    // The old request's error handler arrives late as well; it must not end the connection that
    // has taken over.
    earlier.error(platform::xpcError(platform::XPCErrorCode::connectionInterrupted));
    queue_->runReady();
    EXPECT_EQ(lines().size(), lineCount);
    // The second connection still takes a reply, so the late signals have not damaged its state
    // either.
    answer(lastCall(), 1);
    EXPECT_NE(poll().at(0).report, nullptr);
}

TEST_F(StatusClient, ARequestErrorAndAnInterruptionEndTheConnectionOnceInEitherOrder) {
    const struct {
        const char* name;
        bool errorFirst;
        const char* reason;
    } cases[] = {{"error handler first", true, "proxy-error"}, {"interruption first", false, "interrupted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.clear();
        // Lets connection() mean this case's first connection and not the one left by the case
        // before.
        connections_.clear();
        make();
        startClient();
        auto& call = lastCall();
        const auto error = platform::xpcError(platform::XPCErrorCode::connectionInterrupted);
        // Both signals are raised before the queue runs, so the client handles them in this order.
        // The first ends the connection and gives the reason; the second finds it already ended.
        if (c.errorFirst) {
            call.error(error);
            connection().interrupt();
        } else {
            connection().interrupt();
            call.error(error);
        }
        queue_->runReady();
        EXPECT_EQ(countPrefix("Client disconnected; reason="), 1);
        EXPECT_EQ(count(std::string("Client disconnected; reason=") + c.reason), 1);
        // The request's failure is logged only while its connection is still current, so it is
        // absent when the interruption came first.
        EXPECT_EQ(count("Client request failed; stage=remote-proxy classification=transport-or-setup-error"),
                  c.errorFirst ? 1 : 0);
        EXPECT_EQ(connection().invalidated, 1);
        // Released before the next case clears the log and the connections, so nothing from this
        // client can enter the next counts.
        client_.reset();
    }
}

TEST_F(StatusClient, AReplyThatFailsValidationOrAConnectionWithoutProxyEndsTheConnection) {
    make();
    startClient();
    // A well-formed report that answers a challenge never sent: it is decoded but fails
    // validation, and that ends the connection.
    answer(lastCall(), snapshot(Uuid::random(), 1));  // another challenge
    EXPECT_EQ(count("Client disconnected; reason=report-rejected"), 1);

    // Set before the reconnection, so only the second connection comes without a proxy.
    withoutProxy_ = true;
    queue_->advance(1.0);
    poll();
    EXPECT_EQ(count("Client disconnected; reason=proxy-interface-mismatch"), 1);
}

TEST_F(StatusClient, AReportExpiresFiveSecondsAfterTheLastAcceptedReply) {
    make();
    startClient();
    answer(lastCall(), 1);
    // Acceptance happens at 100.0 here, so the report is good until just before 105.0 and is gone
    // at 105.0 itself.
    const double acceptedAt = queue_->now();
    // No poll in between: a poll could send another request, and then its timeout and not the
    // expiry might end the connection.
    queue_->advanceTo(acceptedAt + ProviderStatusModel::lifetime - 0.001);
    EXPECT_EQ(countPrefix("Client disconnected"), 0);
    queue_->advanceTo(acceptedAt + ProviderStatusModel::lifetime);
    EXPECT_EQ(count("Client disconnected; reason=report-expired"), 1);
    // Without a valid report every poll delivers an empty one, unlike the silence that follows a
    // report already delivered.
    for (int i = 0; i < 2; ++i) {
        const auto delivered = poll();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].report, nullptr);
        EXPECT_FALSE(delivered[0].acceptedAt.has_value());
    }
}

TEST_F(StatusClient, StopWritesOneLineAndReleaseWritesNone) {
    make();
    startClient();
    client_->stop();
    EXPECT_FALSE(client_->hasClosedForGood());  // not before the stop has run on the queue
    queue_->runReady();
    EXPECT_TRUE(client_->hasClosedForGood());
    // The stop has already ended the connection, so this handler must not write a second line with
    // another reason.
    connection().end();  // the layer's answer to the invalidation
    queue_->runReady();
    EXPECT_EQ(countPrefix("Client disconnected"), 1);
    EXPECT_EQ(count("Client disconnected; reason=stopped"), 1);
    EXPECT_EQ(connection().invalidated, 1);
    // Well past the first wait of one second: after a stop the poll must not reconnect.
    queue_->advance(10.0);
    const auto delivered = poll();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(delivered[0].transport.has_value());
    EXPECT_EQ(connections_.size(), 1u);

    // The second half starts afresh with a new client, so its counts do not include the stop
    // above.
    capture_.clear();
    connections_.clear();
    make();
    startClient();
    // Keeps the connection alive after the client is gone, so that its handlers can still be
    // called.
    auto released = connections_.back();
    client_.reset();
    // Releasing invalidates at once, without the queue having to run.
    EXPECT_EQ(released->invalidated, 1);
    // The handler now outlives its client. It must find the client gone and do nothing.
    released->end();
    queue_->runReady();
    EXPECT_EQ(countPrefix("Client disconnected"), 0);
}

TEST_F(StatusClient, APollKeepsTheClientUntilItHasRun) {
    make();
    int calls = 0;
    client_->tick([&calls](std::optional<Uuid>, Report, std::optional<double>) { ++calls; });
    // From here only the queued poll keeps the client alive; without that the callback would never
    // run.
    client_.reset();
    queue_->runReady();
    EXPECT_EQ(calls, 1);
}

}  // namespace provider_status_client_test
