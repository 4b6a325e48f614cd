// The status client against the extension's real listener on a real socket: a report
// arrives end to end for the client's own challenge; an absent service means
// invalidation and back-off until it is back; a service in an untrusted folder or
// running as the wrong user is refused before any request reaches it. The client's
// clock is the test's, so back-off is shown without waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Dispatch/DispatchSerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCSocketClientConnection.h"
#include "Platform/XPC/XPCSocketListener.h"
#include "Shared/ProviderStatusClient.h"
#include "Shared/ProviderStatusListener.h"
#include "Shared/ProviderStatusSource.h"
#include "tests/support/FakePeerCodeSigning.h"
#include "tests/support/IdentityReviewFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPolling.h"

namespace provider_status_client_socket_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using duskway::ProviderStatusChannel;
using duskway::ProviderStatusTransport;
using duskway::test::eventually;
using duskway::testing::GenuinePair;
using Client = ProviderStatusTransport::Client;

const std::string build = "2.0.1";
constexpr auto deadline = 10s;

// The extension's source, keeping every challenge it was asked for.
class RecordingReader final : public duskway::ProviderStatusReading {
public:
    // The challenge is recorded before the request is passed on, so by the time a reply can reach
    // the client its challenge is already in the list. The guard's block ends first, so the source
    // and the reply run without the lock held.
    void readStatus(const platform::Uuid& challenge, Reply reply) override {
        {
            std::lock_guard guard(lock);
            challenges.push_back(challenge);
        }
        source->readStatus(challenge, std::move(reply));
    }
    std::size_t calls() {
        std::lock_guard guard(lock);
        return challenges.size();
    }

    // Built with the same build string as the client, which the first test then expects to find in
    // the delivered report.
    std::shared_ptr<duskway::ProviderStatusSource> source = duskway::ProviderStatusSource::make(build, 5.0);
    // Public because the first test takes it directly while it looks at challenges; calls() takes
    // it itself and would deadlock under a caller that already holds it.
    std::mutex lock;
    std::vector<platform::Uuid> challenges;
};

// The last delivery of the client's polls, read by the test's thread.
class Deliveries {
public:
    // Runs on the client's queue. Each delivery replaces the last one, so a delivery without a
    // report sets last() back to null.
    void add(duskway::ProviderStatusModel::Report report) {
        std::lock_guard guard(lock_);
        ++count_;
        last_ = std::move(report);
    }
    duskway::ProviderStatusModel::Report last() const {
        std::lock_guard guard(lock_);
        return last_;
    }

private:
    mutable std::mutex lock_;
    int count_ = 0;
    duskway::ProviderStatusModel::Report last_;
};

// Both ends live in this one process and meet at a socket in the scratch folder. Tests call
// listen() and makeClient() in the order the case needs; makeClient() alone gives a client whose
// service is absent.
class ClientOverSockets : public ::testing::Test {
protected:
    // Client and service share one process id, so each side gets its own fake: the client checks
    // the service through servicePeers_, the listener checks the client through hostPeers_.
    // Keeping them apart lets a test count the client's checks alone.
    void SetUp() override {
        GenuinePair::script(review_, true);
        servicePeers_.allow(::getpid(), ProviderStatusChannel::providerRequirement());
        hostPeers_.allow(::getpid(), ProviderStatusChannel::hostRequirement());
    }
    // The client goes before the listener, so it never sees its service vanish during clean-up.
    // The table test also calls this between cases; resetting an empty pointer does nothing, so
    // the second call by the framework is harmless.
    void TearDown() override {
        client_.reset();
        listener_.reset();
    }

    void listen() {
        ProviderStatusTransport::Listener::Environment environment;
        environment.api = &review_;
        environment.makeListener = [this](const std::string& service, platform::PeerRequirement requirement)
            -> duskway::Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
            // Only the text of the requirement is kept. It is bound again to hostPeers_, so the
            // fake answers for the connecting process instead of the system's code signing.
            auto made = platform::XPCSocketListener::make(
                service, platform::PeerRequirement(requirement.text, hostPeers_), scratch_.path());
            if (!made)
                return duskway::unexpected(ProviderStatusTransport::Error(ProviderStatusTransport::OtherError{}));
            return std::shared_ptr<platform::NSXPCListener>(*made);
        };
        auto made = ProviderStatusTransport::Listener::make(GenuinePair::hostPath(), GenuinePair::storePath(), reader_,
                                                            environment);
        // A fatal assertion here leaves only this helper; the test that called it goes on with
        // listener_ still empty.
        ASSERT_TRUE(made.has_value());
        listener_ = *made;
        ASSERT_TRUE(listener_->start().has_value());
    }

    // The uid is the user the client expects the service to run as. Passing a different one makes
    // this same process count as the wrong peer.
    void makeClient(uid_t serviceUid) {
        Client::Environment environment;
        environment.api = &servicePeers_;
        // The closure shares ownership of the clock value, so it stays readable for as long as the
        // client keeps the closure, whatever happens to the fixture.
        environment.uptime = [now = now_] { return now->load(); };
        environment.queue = queue_;
        environment.makeConnection = [this, serviceUid](const std::string& service) {
            return platform::XPCSocketClientConnection::make(
                service, platform::ServiceTrust{scratch_.path(), serviceUid, ::getuid()});
        };
        environment.review = [this](const fs::path&,
                                    const fs::path&) -> duskway::Expected<void, ProviderStatusTransport::Error> {
            // Passes every time and only counts. Reconnections run this on the client's queue
            // while the test's thread reads the number, hence the atomic.
            ++reviews_;
            return {};
        };
        auto made = Client::make(GenuinePair::hostPath(), GenuinePair::embeddedPath(), build, environment);
        ASSERT_TRUE(made.has_value());
        client_ = *made;
    }

    // One poll, waited for: the client's queue has run it once work queued after it runs.
    void poll() {
        // The delivery holds its own reference to the store, so one that ran late would still
        // write to a live object.
        client_->tick([deliveries = deliveries_](std::optional<platform::Uuid>,
                                                 duskway::ProviderStatusModel::Report report,
                                                 std::optional<double>) { deliveries->add(std::move(report)); });
        ASSERT_TRUE(queue_->sync([] {}));
    }
    // Matches the whole message, not a part of it, so attempt numbers and health values in the
    // text must agree exactly.
    bool logged(const std::string& line) const {
        const auto all = capture_.messages("StatusTransport");
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool eventuallyLogged(const std::string& line) const {
        return eventually([&] { return logged(line); }, deadline);
    }

    // Declared first and so destroyed last: lines written while the later members are released
    // still have a capture to go to. The same order keeps the scratch folder until the listener
    // and client are gone.
    platform::LogCapture capture_;
    duskway::testing::TemporaryFolder scratch_{"sclient"};
    duskway::testing::FakeCodeSigningApi review_;
    duskway::testing::FakePeerCodeSigning servicePeers_;
    duskway::testing::FakePeerCodeSigning hostPeers_;
    // Moved by the test's thread, read on the client's queue.
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(50.0);
    std::shared_ptr<platform::DispatchQueue> queue_ =
        std::make_shared<platform::DispatchSerialQueue>(std::string(Client::queueLabel));
    std::shared_ptr<RecordingReader> reader_ = std::make_shared<RecordingReader>();
    std::shared_ptr<Deliveries> deliveries_ = std::make_shared<Deliveries>();
    std::atomic<int> reviews_{0};
    std::shared_ptr<ProviderStatusTransport::Listener> listener_;
    std::shared_ptr<Client> client_;
};

TEST_F(ClientOverSockets, AReportArrivesForTheClientsOwnChallenge) {
    listen();
    makeClient(::getuid());
    ASSERT_TRUE(client_->start().has_value());
    // The reply crosses a real socket on other threads. Polling before this line appears could
    // deliver an empty report and fail the check below.
    ASSERT_TRUE(
        eventuallyLogged("Client status reply accepted (first or health changed): mode=0 proxy=0 runtime=0 tor=0"));
    poll();
    const auto report = deliveries_->last();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->build(), build);
    std::lock_guard guard(reader_->lock);
    ASSERT_FALSE(reader_->challenges.empty());
    // The front entry belongs to the first request. A poll may send another request, whose
    // challenge would be appended behind it, so the back entry could be the wrong one.
    EXPECT_EQ(report->challenge(), reader_->challenges.front());
}

TEST_F(ClientOverSockets, AnAbsentServiceMeansBackOffUntilItIsBack) {
    makeClient(::getuid());
    ASSERT_TRUE(client_->start().has_value());
    ASSERT_TRUE(eventuallyLogged("Client disconnected; reason=invalidated"));

    *now_ = *now_ + 0.5;
    // The connection ended at 50.0 and the first wait is one second, so at 50.5 this poll must not
    // try again.
    poll();
    EXPECT_FALSE(logged("Client connect attempt=2; reconnect=true"));
    // The service comes up while the client is still waiting; the attempt at 51.0 is the first
    // that can find it.
    listen();
    *now_ = *now_ + 0.5;
    poll();
    EXPECT_TRUE(logged("Client connect attempt=2; reconnect=true"));
    // One review at construction and one for the reconnection.
    EXPECT_EQ(reviews_, 2);
    ASSERT_TRUE(
        eventuallyLogged("Client status reply accepted (first or health changed): mode=0 proxy=0 runtime=0 tor=0"));
    poll();
    EXPECT_NE(deliveries_->last(), nullptr);
}

TEST_F(ClientOverSockets, AnUntrustedServiceIsRefusedBeforeAnyRequestReachesIt) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool runs;
        // Spoils the folder after the listener is already up in it.
        std::function<void(const fs::path&)> arrange;
        uid_t serviceUid;
    } cases[] = {
        {"folder of another user", root,
         [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }, ::getuid()},
        {"folder writable by others", true, [](const fs::path& folder) { ::chmod(folder.c_str(), 0777); }, ::getuid()},
        // Root is always the service's user; an unprivileged test is then the wrong one.
        {"peer of another user", !root, [](const fs::path&) {}, ::getuid() + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.runs) {
            // Only this case is passed over; skipping through the framework would end the whole
            // test and lose the remaining cases.
            std::printf("skipped \"%s\" for this user\n", c.name);
            continue;
        }
        // Ends the previous case's client and listener before the log is cleared and the folder
        // gets its normal owner and mode back.
        TearDown();
        capture_.clear();
        ::chmod(scratch_.path().c_str(), 0700);
        ::chown(scratch_.path().c_str(), ::getuid(), ::getgid());
        listen();
        // Done after listen(), so the service starts in a good folder and the refusal has to come
        // from the client's own check.
        c.arrange(scratch_.path());
        makeClient(c.serviceUid);
        // Starting succeeds even for a service that will be refused; the refusal shows up later as
        // an invalidated connection.
        ASSERT_TRUE(client_->start().has_value());
        ASSERT_TRUE(eventuallyLogged("Client disconnected; reason=invalidated"));
        // The reader and the fake are shared by all cases, so these zeros cover the earlier cases
        // too.
        EXPECT_EQ(reader_->calls(), 0u);
        // No code-signing check was made either: folder and user are judged before the peer's
        // identity.
        EXPECT_EQ(servicePeers_.guestChecks(), 0);
    }
}

}  // namespace provider_status_client_socket_test
