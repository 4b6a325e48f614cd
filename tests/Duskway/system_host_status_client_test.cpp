// The application's production status client over the channel client on a manual
// queue, with a scripted connection: failures arrive as their classification
// words, an accepted report and its connection reach the delivery, and stop
// closes the client for good.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duskway/SystemHostStatusClient.h"
#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "tests/support/FakePeerCodeSigning.h"

namespace system_host_status_client_test {

using duskway::HostStatusClient;
using duskway::ProviderStatusSnapshot;
using duskway::ProviderStatusTransport;
using duskway::SystemHostStatusClient;
using platform::Uuid;

// The client expects this build by default and the test's report carries it, so the two ends agree
// on the build.
const std::string build = "2.0.1";

// Keeps every request's challenge and reply, so the test answers it.
class RecordingProxy final : public platform::XPCRemoteObjectProxy {
public:
    // The list belongs to the ScriptedConnection and is held by reference, so a proxy must not be
    // invoked once that connection is gone.
    explicit RecordingProxy(std::vector<std::pair<Uuid, platform::XPCRemoteReply>>& calls) : calls_(calls) {}
    // The reply is stored and not called, which leaves the request open until the test answers it
    // by hand; the method name is dropped.
    void invoke(std::string_view, const Uuid& argument, platform::XPCRemoteReply reply) override {
        calls_.emplace_back(argument, std::move(reply));
    }

private:
    std::vector<std::pair<Uuid, platform::XPCRemoteReply>>& calls_;
};

// Handlers given to this connection are discarded, so it never reports an interruption or an
// invalidation; the one thing it passes back is an answer the test gives through a stored reply.
class ScriptedConnection final : public platform::NSXPCConnection {
public:
    void setCodeSigningRequirement(platform::PeerRequirement) override {}
    void setExportedInterface(platform::NSXPCInterface) override {}
    void setExportedObject(std::shared_ptr<platform::XPCExportedObject>) override {}
    void setInterruptionHandler(std::function<void()>) override {}
    void setInvalidationHandler(std::function<void()>) override {}
    void setRemoteObjectInterface(platform::NSXPCInterface) override {}
    // Proxies are made anew on each call but share one list, so a request is found in calls
    // whichever proxy carried it. The error handler is dropped, so no request fails through it.
    std::shared_ptr<platform::XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
        platform::XPCErrorHandler) override {
        return std::make_shared<RecordingProxy>(calls);
    }
    void resume() override {}
    void invalidate() override {}
    pid_t processIdentifier() const override { return 0; }

    std::vector<std::pair<Uuid, platform::XPCRemoteReply>> calls;
};

struct Delivered {
    std::optional<Uuid> epoch;
    duskway::HostStatusLifecycle::Report report;
    std::optional<double> acceptedAt;
};

class SystemStatusClient : public ::testing::Test {
protected:
    // The connection and review hooks capture the fixture and read its flags when they run, so a
    // test can flip a flag just before make() and have it take effect. The uptime hook shares the
    // queue's manual clock.
    SystemHostStatusClient::Environment environment() {
        SystemHostStatusClient::Environment environment;
        environment.api = &peers_;
        environment.queue = queue_;
        environment.uptime = [queue = queue_] { return queue->now(); };
        environment.makeConnection = [this](const std::string&) -> std::shared_ptr<platform::NSXPCConnection> {
            if (!connects_) return nullptr;
            // Keeps the latest connection, through which the test reaches the recorded requests.
            connection_ = std::make_shared<ScriptedConnection>();
            return connection_;
        };
        environment.review =
            [this](const std::filesystem::path&,
                   const std::filesystem::path&) -> duskway::Expected<void, ProviderStatusTransport::Error> {
            if (reviewPasses_) return {};
            return duskway::unexpected(
                ProviderStatusTransport::Error(ProviderStatusTransport::Failure::ownIdentityMismatch));
        };
        return environment;
    }

    duskway::Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification> make(
        const std::string& expectedBuild = build) {
        return SystemHostStatusClient::factory(environment())("/opt/duskway/Duskway.app",
                                                              "/opt/duskway/Duskway.app/ext", expectedBuild);
    }

    // Ticks once, runs what is ready on the queue and returns a copy of what was delivered. The
    // callback shares ownership of the list, so one that ran after this returned would still write
    // to live memory, though its result would go unseen.
    std::vector<Delivered> poll(HostStatusClient& client) {
        auto delivered = std::make_shared<std::vector<Delivered>>();
        client.tick([delivered](std::optional<Uuid> epoch, duskway::HostStatusLifecycle::Report report,
                                std::optional<double> acceptedAt) {
            delivered->push_back({epoch, std::move(report), acceptedAt});
        });
        queue_->runReady();
        return *delivered;
    }

    duskway::testing::FakePeerCodeSigning peers_;
    // The clock starts at 100.0 and moves only when the test advances it, which makes acceptance
    // times exact.
    std::shared_ptr<platform::ManualDispatchQueue> queue_ = std::make_shared<platform::ManualDispatchQueue>(100.0);
    std::shared_ptr<ScriptedConnection> connection_;
    bool connects_ = true;
    bool reviewPasses_ = true;
};

TEST_F(SystemStatusClient, AFailedSetUpIsItsClassificationWord) {
    EXPECT_EQ(make("not a build").error(), "invalid-build");
    reviewPasses_ = false;
    EXPECT_EQ(make().error(), "own-identity-mismatch");
    // The review has to pass again here, or the missing connection would not be the only cause of
    // the last failure.
    reviewPasses_ = true;
    connects_ = false;
    EXPECT_EQ(make().error(), "transport-or-setup-error");
}

TEST_F(SystemStatusClient, AnAcceptedReportReachesTheDeliveryAndStopClosesForGood) {
    auto made = make();
    ASSERT_TRUE(made.has_value());
    auto client = *made;
    ASSERT_TRUE(client->start().has_value());
    queue_->runReady();

    // With the request still unanswered, a tick delivers an epoch but neither a report nor an
    // acceptance time.
    const auto waiting = poll(*client);
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_TRUE(waiting[0].epoch.has_value());
    EXPECT_EQ(waiting[0].report, nullptr);
    EXPECT_FALSE(waiting[0].acceptedAt.has_value());

    ASSERT_EQ(connection_->calls.size(), 1u);
    // Both names refer into the calls vector, so they hold only until another request is appended
    // to it.
    auto& [challenge, reply] = connection_->calls.front();
    const auto report = ProviderStatusSnapshot::make(
        ProviderStatusSnapshot::protocolVersion, build, challenge, Uuid::random(), 1, 1,
        {ProviderStatusSnapshot::Readiness::ready, ProviderStatusSnapshot::Readiness::ready,
         ProviderStatusSnapshot::Readiness::starting},
        ProviderStatusSnapshot::Mode::strict, std::nullopt);
    // Time passes between request and reply, 100.0 + 0.5 = 100.5, so the acceptance time checked
    // below can't be the time of the request.
    queue_->advance(0.5);
    ASSERT_TRUE(reply(report->archivedData()));
    queue_->runReady();

    const auto accepted = poll(*client);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].epoch, waiting[0].epoch);
    ASSERT_NE(accepted[0].report, nullptr);
    EXPECT_EQ(accepted[0].report->mode(), ProviderStatusSnapshot::Mode::strict);
    EXPECT_EQ(accepted[0].report->tor(), ProviderStatusSnapshot::Readiness::starting);
    EXPECT_EQ(accepted[0].acceptedAt, 100.5);
    EXPECT_FALSE(client->hasClosedForGood());

    // The queue runs before the closed state is read, so work that stop leaves on it is done. A
    // later tick still calls back once, with no epoch and no report.
    client->stop();
    queue_->runReady();
    EXPECT_TRUE(client->hasClosedForGood());
    const auto stopped = poll(*client);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_FALSE(stopped[0].epoch.has_value());
    EXPECT_EQ(stopped[0].report, nullptr);
}

}  // namespace system_host_status_client_test
