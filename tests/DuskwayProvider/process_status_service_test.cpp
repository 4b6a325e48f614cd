/*
 * Tests the service that holds the process's provider status: which builds get an owner, how the
 * listener is started, how each startup failure is logged and worded, and how a stopped report
 * stays fresh between runs. The fixture scripts a fake code-signing API so that the identity
 * review passes, and hands out a passive listener in place of a real one. One helper builds a good
 * startup, which the failure cases spoil in one place before they pass it to start. Queued work
 * and time move only when a test runs a manual queue, so what depends on them is checked after
 * runReady or advance.
 */
#include "DuskwayProvider/ProcessStatusService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualDispatchQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Security/CodeSigningStatus.h"
#include "Shared/ProviderStatusActivation.h"
#include "tests/support/IdentityReviewFixtures.h"

namespace duskway {
namespace process_status_service_test {

TEST(ProcessStatusService, TheProcessOwnerCarriesTheBuildVersion) {
    // The callback fills a local by reference and the report is checked straight after, so
    // readStatus has to call back before it returns.
    auto* owner = ProcessStatusService::shared().owner();
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(&ProcessStatusService::shared(), &ProcessStatusService::shared());
    ProviderStatusSnapshotPtr report;
    owner->source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { report = s; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->build(), ProcessStatusService::buildVersion());
    EXPECT_NE(ProcessStatusService::buildVersion(), "invalid build");
}

// The owner pointer is null when the build string is refused, so a caller has to test it before
// use.
TEST(ProcessStatusService, AnInvalidBuildLeavesNoOwner) {
    EXPECT_EQ(ProcessStatusService("invalid build").owner(), nullptr);
    EXPECT_EQ(ProcessStatusService("").owner(), nullptr);
    EXPECT_NE(ProcessStatusService("2.0.1").owner(), nullptr);
}

// Drops its delegate and accepts nothing. Only resume leaves a trace, which lets a test tell one
// start from two.
class PassiveListener final : public platform::NSXPCListener {
public:
    void setDelegate(std::weak_ptr<platform::NSXPCListenerDelegate>) override {}
    void resume() override { ++resumed; }
    void invalidate() override {}
    int resumed = 0;
};

// The service started from the store, where its host is the installed location.
class StatusServiceStart : public ::testing::Test {
protected:
    // The pair is scripted at its own paths, but the service looks for the host at the installed
    // location. The host's and the embedded provider's answers are therefore copied there; the
    // store copy, which startup names as the provider, keeps its own script.
    void SetUp() override {
        testing::GenuinePair::script(api_, true);
        const auto installed = ProviderStatusActivation::installedHostLocation();
        api_.bundle(installed) = api_.bundle(testing::GenuinePair::hostPath());
        api_.bundle(ProviderStatusActivation::provider(installed)) = api_.bundle(testing::GenuinePair::embeddedPath());
    }

    // The result holds a raw pointer to api_ and a lambda over this, so it must not outlive the
    // fixture. Each call builds a new value, which a test may change without affecting the next.
    ProcessStatusService::Startup startup() {
        ProcessStatusService::Startup startup;
        startup.providerLocation = testing::GenuinePair::storePath();
        startup.bundleVersion = "2.0.1";
        startup.listener.api = &api_;
        startup.listener.queue = queue_;
        // Hands out the same listener at each call, so a second build shows in built_ and a second
        // resume in the listener's own count.
        startup.listener.makeListener = [this](const std::string&, platform::PeerRequirement)
            -> Expected<std::shared_ptr<platform::NSXPCListener>, ProviderStatusTransport::Error> {
            ++built_;
            return std::shared_ptr<platform::NSXPCListener>(platform_);
        };
        return startup;
    }

    std::vector<std::string> lines() const { return capture_.messages("ProcessStatusService"); }

    platform::LogCapture capture_;
    testing::FakeCodeSigningApi api_;
    std::shared_ptr<platform::ManualDispatchQueue> queue_ = std::make_shared<platform::ManualDispatchQueue>();
    std::shared_ptr<PassiveListener> platform_ = std::make_shared<PassiveListener>();
    int built_ = 0;
};

// The second start must leave both counts at 1 and add nothing but the "ignored" line; the log is
// compared whole, so any extra line fails.
TEST_F(StatusServiceStart, StartsTheListenerOnceAgainstTheInstalledHost) {
    ProcessStatusService service("2.0.1");
    EXPECT_EQ(service.statusChannelProblem(), "the status listener has not been started");
    service.start(startup());
    queue_->runReady();
    EXPECT_TRUE(service.hasListener());
    EXPECT_EQ(service.statusChannelProblem(), std::nullopt);
    EXPECT_EQ(platform_->resumed, 1);
    service.start(startup());
    queue_->runReady();
    EXPECT_EQ(built_, 1);
    EXPECT_EQ(platform_->resumed, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Status listener startup: build=2.0.1, host=" +
                                                     ProviderStatusActivation::installedHostLocation().string() +
                                                     ", provider=" + testing::GenuinePair::storePath().string(),
                                                 "Status listener ready; DNS interception state unchanged",
                                                 "Status listener start ignored: already started"}));
}

// Each failure is logged with its classification, then in words an administrator
// reads: why no host can read the status, while DNS goes on.
TEST_F(StatusServiceStart, FailuresAreLoggedWithTheirClassificationAndNotRetried) {
    // spoil changes an otherwise good startup. classification is the short word in the first
    // failure line; problem is the text found both in the second line and in statusChannelProblem.
    struct Case {
        const char* name;
        std::function<void(ProcessStatusService::Startup&)> spoil;
        std::string classification;
        std::string problem;
    };
    // Nothing is scripted here, so the review fails without finding an unsigned bundle: the
    // classification is the same as for the unsigned cases, the words are not.
    testing::FakeCodeSigningApi unscripted;
    // Copied after SetUp, so this API and the next differ from the passing one in a single
    // bundle's validity.
    testing::FakeCodeSigningApi unsignedHost = api_;
    unsignedHost.bundle(ProviderStatusActivation::installedHostLocation()).validity =
        platform::statusCode(platform::CodeSigningStatus::notSigned);
    testing::FakeCodeSigningApi unsignedProvider = api_;
    unsignedProvider.bundle(testing::GenuinePair::storePath()).validity =
        platform::statusCode(platform::CodeSigningStatus::notSigned);
    const std::vector<Case> cases{
        {"review", [&](ProcessStatusService::Startup& s) { s.listener.api = &unscripted; }, "security-validation",
         "the identity review failed (security-validation)"},
        {"unsigned host", [&](ProcessStatusService::Startup& s) { s.listener.api = &unsignedHost; },
         "security-validation", "this build is not signed"},
        {"unsigned extension", [&](ProcessStatusService::Startup& s) { s.listener.api = &unsignedProvider; },
         "security-validation", "this build is not signed"},
        {"socket folder",
         [](ProcessStatusService::Startup& s) {
             // Without a factory the listener opens its own socket, and the missing folder makes
             // that fail after the review has passed.
             s.listener.makeListener = nullptr;
             s.listener.socketDirectory = "/nonexistent/duskway";
         },
         "transport-or-setup-error", "the status socket could not be opened (transport-or-setup-error)"},
    };
    for (const auto& c : cases) {
        capture_.clear();
        ProcessStatusService service("2.0.1");
        auto spoilt = startup();
        c.spoil(spoilt);
        // No queue is run after this call: the failure is known, logged and readable once start
        // returns.
        service.start(spoilt);
        EXPECT_FALSE(service.hasListener()) << c.name;
        const auto all = lines();
        ASSERT_GE(all.size(), 2u) << c.name;
        EXPECT_EQ(all[all.size() - 2], "Status listener startup failed: " + c.classification) << c.name;
        EXPECT_EQ(all.back(), "No host can read the status: " + c.problem + "; DNS is served as the preference says")
            << c.name;
        EXPECT_EQ(service.statusChannelProblem(), c.problem) << c.name;
        EXPECT_EQ(std::count(all.begin(), all.end(), "Status listener ready; DNS interception state unchanged"), 0);
        // The owner still serves reports.
        EXPECT_NE(service.owner(), nullptr) << c.name;
    }
}

// Returns null if the owner does not answer inside the call.
ProviderStatusSnapshotPtr readOwner(ProviderStatusLifecycle& owner) {
    ProviderStatusSnapshotPtr report;
    owner.source()->readStatus(platform::Uuid::random(), [&](ProviderStatusSnapshotPtr s) { report = s; });
    return report;
}

TEST_F(StatusServiceStart, BetweenRunsTheServiceRenewsAStoppedReport) {
    using R = ProviderStatusSnapshot::Readiness;
    ProcessStatusService service("2.0.1");
    auto rest = std::make_shared<platform::ManualDispatchQueue>();
    auto spec = startup();
    spec.restQueue = rest;
    service.start(spec);
    auto& owner = *service.owner();
    // Neither queue has run yet, so the stopped report is there as soon as start returns.
    const auto first = readOwner(owner);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->proxy(), R::stopped);
    EXPECT_EQ(first->runtime(), R::stopped);
    EXPECT_EQ(first->tor(), R::stopped);
    EXPECT_EQ(first->mode(), ProviderStatusSnapshot::Mode::disabled);
    // The renewal is due every second, within the lifetime, and keeps the one lifecycle.
    ASSERT_TRUE(rest->nextDue());
    EXPECT_LE(*rest->nextDue(), ProcessStatusService::restRenewalSeconds);
    // Two intervals fit within one lifetime, so a report that misses one renewal is still renewed
    // before it expires.
    EXPECT_LT(ProcessStatusService::restRenewalSeconds, ProcessStatusService::statusLifetime / 2);
    // Three intervals run three jobs, one each, and the generation stays as it was: a renewal
    // refreshes the report without beginning a new lifecycle.
    EXPECT_EQ(rest->advance(3 * ProcessStatusService::restRenewalSeconds), 3u);
    EXPECT_EQ(readOwner(owner)->generation(), first->generation());

    // A run's lifecycle is its own until it ends.
    const auto run = owner.begin().value();
    // Two renewals fall due during the run and must not put "stopped" over what the run published.
    owner.publish({R::starting, R::unknown, R::unknown}, ProviderStatusSnapshot::Mode::unknown, std::nullopt, run);
    rest->advance(2 * ProcessStatusService::restRenewalSeconds);
    EXPECT_EQ(readOwner(owner)->proxy(), R::starting);
    owner.end(run);
    rest->advance(ProcessStatusService::restRenewalSeconds);
    const auto after = readOwner(owner);
    EXPECT_EQ(after->proxy(), R::stopped);
    // The run takes a generation and the return to rest takes another: if the first was 7, this
    // one is at least 9.
    EXPECT_GT(after->generation(), first->generation() + 1);
}

// start gives up before it logs the startup line or calls the factory, so these two lines are the
// whole log.
TEST_F(StatusServiceStart, WithoutABuildIdentityNothingOpens) {
    ProcessStatusService service("invalid build");
    service.start(startup());
    EXPECT_EQ(built_, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Status listener unavailable: invalid build identity",
                                                 "No host can read the status: this build has no valid version "
                                                 "(invalid-build); DNS is served as the preference says"}));
}

}  // namespace process_status_service_test
}  // namespace duskway
