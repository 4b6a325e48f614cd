#pragma once
// One fixture for every test of the menu-bar application: a DuskwayApp on the
// headless desktop (manual loop on virtual time), with doubles for everything
// it reaches outside the process.
//
// - Clock: the loop's virtual time plus an offset the test may move (a clock
//   that jumps back, or runs ahead of the timers).
// - Preference store: InMemoryHostPreferenceManager behind a guard that fails
//   the test on any save or removal while the saved preference belongs to
//   another provider, and on any enabling save not preceded by an approved
//   confirmation.
// - Confirmations: answered from the test's script (no alert), each recorded;
//   one that comes with an empty script fails the test. With `alerts` set the
//   application shows real alerts instead, matched by the desktop's script.
// - Extension requests: every submitted request is recorded; the test answers
//   it through the request's delegate as the system would, on the loop.
// - Updater: the real one on a fake controller; the predicate it was given is kept.
// - Termination replies are recorded and reach the shared application, which
//   ends on a yes (closing any open alert); each must answer a pending
//   request; the host log is recorded.
//
// Invariants checked after every step the test takes through the fixture and
// when the test ends: the busy state, its heartbeat and the monitor's operation
// exist together; and, once the test's I/O is
// released at the end, the application is idle (every admitted operation was
// ended).
//
// Main thread only; one harness per case.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duskway/DuskwayApp.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Log/Log.h"
#include "tests/Duskway/FakeUpdaterController.h"
#include "tests/Duskway/InMemoryHostPreferenceManager.h"
#include "tests/support/HeadlessDesktop.h"
#include "tests/support/TemporaryFolder.h"

namespace duskway::testing {

// The saved DNS-proxy preferences the tests start from.
platform::DNSProxyPreference ownedPreference(bool enabled);
platform::DNSProxyPreference foreignPreference(bool enabled);

class GuardedPreferenceStore;

// A status client whose answers the test gives: each poll keeps the delivery
// callback, and deliver() calls it as the client's queue would.
class ScriptedStatusClient final : public HostStatusClient {
public:
    Expected<void, Classification> start() override;
    void tick(Delivery delivery) override;
    void stop() override { stopped = true; }
    bool hasClosedForGood() const override { return closedForGood; }

    // Answers the last poll; false when the client was never polled.
    bool deliver(std::optional<platform::Uuid> epoch, HostStatusLifecycle::Report report,
                 std::optional<double> acceptedAt);

    std::optional<Classification> startFailure;
    bool closedForGood = false;
    bool stopped = false;
    int starts = 0;
    int ticks = 0;
    platform::Uuid epoch = platform::Uuid::random();

private:
    Delivery delivery_;
};

// A report of the extension run `session`, built for the harness's build.
HostStatusLifecycle::Report statusReport(ProviderStatusSnapshot::Mode mode,
                                         ProviderStatusSnapshot::ComponentReadiness readiness,
                                         std::optional<ProviderDNSStatistics> statistics = std::nullopt,
                                         platform::Uuid session = platform::Uuid::random(), std::int64_t generation = 1,
                                         std::int64_t sequence = 1);

class DuskwayAppHarness {
public:
    static constexpr std::string_view build = "100";
    static constexpr std::string_view requiredLocation = "/opt/duskway/Duskway.app";

    struct Launch {
        std::vector<std::string> arguments{"Duskway"};
        std::optional<std::string> version{std::string(build)};
        std::filesystem::path bundlePath{std::string(requiredLocation)};
        // User defaults before launch.
        std::optional<std::string> approvedBuild{std::string(build)};
        std::optional<std::string> pendingBuild;
        std::optional<platform::DNSProxyPreference> saved;
        // Confirmations as modal alerts (the desktop's script) instead of the script below.
        bool alerts = false;
    };

    DuskwayAppHarness();
    virtual ~DuskwayAppHarness();
    DuskwayAppHarness(const DuskwayAppHarness&) = delete;
    DuskwayAppHarness& operator=(const DuskwayAppHarness&) = delete;

    // Creates the application and runs its launch (and the loop until idle).
    void launch(Launch options);
    void launch() { launch(Launch{}); }

    // Runs what is due now / advances virtual time, then checks the invariants.
    void run();
    void advance(double seconds);

    // The answer of the next confirmation, given after the user took
    // `seconds` (the clock moves on by that much; the loop does not run).
    void answerConfirmation(bool approve, double seconds = 0) { confirmAnswers_.push_back({approve, seconds}); }

    // How the next status clients are made: a construction failure's
    // classification, or a client whose start fails with this one.
    struct StatusClientScript {
        std::optional<std::string> constructionFailure;
        std::optional<std::string> startFailure;
    };
    void scriptStatusClient(StatusClientScript script) { statusClientScripts_.push_back(std::move(script)); }
    // Every client made (constructed, whether or not it started), oldest first.
    const std::vector<std::shared_ptr<ScriptedStatusClient>>& statusClients() const { return statusClients_; }
    int statusClientConstructions() const { return statusClientConstructions_; }
    // The newest client answers its last poll with this report, accepted now, on its epoch.
    void deliverReport(HostStatusLifecycle::Report report);

    // The system's answers to the last submitted request, delivered on the loop.
    void requestNeedsApproval();
    void finishRequest(std::int64_t result = platform::OSSystemExtensionRequestResult::completed);
    void failRequest();

    // What the tests read.
    DuskwayApp& app() { return *app_; }
    std::shared_ptr<DuskwayApp>& appHandle() { return app_; }
    platform::HeadlessToolkit& toolkit() { return desktop_.toolkit; }
    platform::ManualMainLoop& loop() { return desktop_.loop; }
    platform::NSApplication& application() { return *application_; }
    InMemoryHostPreferenceManager& store();
    platform::UserDefaults& defaults() { return *defaults_; }
    platform::HeadlessStatusItem& statusItem();
    platform::HeadlessMenu& statusMenu();
    platform::HeadlessWindow& window();
    const std::vector<platform::OSSystemExtensionRequestRef>& requests() const { return requests_; }
    const std::vector<std::string>& confirmations() const { return confirmations_; }
    const std::vector<bool>& terminationReplies() const { return terminationReplies_; }
    std::vector<std::string> hostLog() const { return log_.messages("ExtensionHost"); }
    std::vector<std::string> updaterLog() const { return log_.messages("HostUpdater"); }
    // The updater's controller; fails the test when the updater made none.
    FakeUpdaterController& updaterController() const { return updaterControllers_.last(); }
    // What the application handed its updater.
    const std::function<bool()>& updatePredicate() const { return updatePredicate_; }
    // The clock runs this far from the loop's time.
    double clockOffset = 0.0;
    // Whether the extension's status socket has a listener (false: the extension is not running).
    bool statusServiceListening = true;
    int statusServiceProbes = 0;

protected:
    void checkInvariants();

private:
    void deliver(
        std::function<void(platform::OSSystemExtensionRequestDelegate&, const platform::OSSystemExtensionRequestRef&)>
            answer);
    void settle();

    platform::LogCapture log_;
    HeadlessDesktop desktop_;
    TemporaryFolder folder_{"app"};
    std::optional<platform::UserDefaults> defaults_;
    std::unique_ptr<platform::NSApplication> application_;
    std::shared_ptr<GuardedPreferenceStore> store_;
    std::shared_ptr<DuskwayApp> app_;
    struct ConfirmAnswer {
        bool approve;
        double seconds;
    };
    std::deque<ConfirmAnswer> confirmAnswers_;
    std::vector<std::string> confirmations_;
    int approvedConfirmations_ = 0;
    std::vector<platform::OSSystemExtensionRequestRef> requests_;
    std::vector<bool> terminationReplies_;
    std::function<bool()> updatePredicate_;
    FakeUpdaterControllers updaterControllers_;
    std::deque<StatusClientScript> statusClientScripts_;
    std::vector<std::shared_ptr<ScriptedStatusClient>> statusClients_;
    int statusClientConstructions_ = 0;
};

// The fixture of a test that uses one harness; tables of cases make one
// harness per case.
class DuskwayAppFixture : public ::testing::Test, public DuskwayAppHarness {};

}  // namespace duskway::testing
