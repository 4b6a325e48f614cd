/*
 * Runs the Duskway application headless for tests, with a desktop whose loop and clock the test
 * drives, an in-memory preference store, scripted confirmations and status clients, and recorded
 * extension requests. launch creates the application from collaborators that report back to the
 * harness, and the test then answers through deliver, deliverReport and the request helpers. These
 * run the loop until idle and check that the busy state, its timer and the operation monitor
 * agree. The guarded store turns forbidden saves and removals into test failures, and destruction
 * releases outstanding work to reveal an operation that was never ended.
 */
#include "tests/Duskway/DuskwayAppHarness.h"

#include <algorithm>
#include <functional>

#include "Shared/DuskwayProxyOwnership.h"
#include "Shared/ProviderStatusActivation.h"

namespace duskway::testing {

namespace {

constexpr std::string_view extensionIdentifier = "io.ombrix.duskway.dnsproxy";

platform::DNSProxyPreference preference(std::string provider, bool enabled) {
    platform::DNSProxyPreference saved;
    saved.isEnabled = enabled;
    saved.providerProtocol = platform::NEDNSProxyProviderProtocol{std::move(provider), std::nullopt};
    return saved;
}

}  // namespace

Expected<void, HostStatusClient::Classification> ScriptedStatusClient::start() {
    // Counted before the scripted failure, so a failed start is counted too.
    ++starts;
    if (startFailure) return unexpected(*startFailure);
    return {};
}

void ScriptedStatusClient::tick(Delivery delivery) {
    ++ticks;
    // Only the latest delivery is kept; nothing is reported until the test calls deliver.
    delivery_ = std::move(delivery);
}

bool ScriptedStatusClient::deliver(std::optional<platform::Uuid> epochNow, HostStatusLifecycle::Report report,
                                   std::optional<double> acceptedAt) {
    // False tells the caller that no tick has come yet. The delivery is kept after use, so one
    // tick can be answered several times.
    if (!delivery_) return false;
    delivery_(epochNow, std::move(report), acceptedAt);
    return true;
}

// Each report gets a fresh random identifier, while session, generation and sequence come from the
// test, which can thus send reports out of order or from another session.
HostStatusLifecycle::Report statusReport(ProviderStatusSnapshot::Mode mode,
                                         ProviderStatusSnapshot::ComponentReadiness readiness,
                                         std::optional<ProviderDNSStatistics> statistics, platform::Uuid session,
                                         std::int64_t generation, std::int64_t sequence) {
    return ProviderStatusSnapshot::make(ProviderStatusSnapshot::protocolVersion, std::string(DuskwayAppHarness::build),
                                        platform::Uuid::random(), session, generation, sequence, readiness, mode,
                                        statistics);
}

platform::DNSProxyPreference ownedPreference(bool enabled) {
    return preference(std::string(extensionIdentifier), enabled);
}

platform::DNSProxyPreference foreignPreference(bool enabled) {
    return preference("com.example.other.dnsproxy", enabled);
}

// Refuses, as a test failure, what the application must never do to the store.
class GuardedPreferenceStore final : public HostPreferenceManager {
public:
    // `approvedConfirmations` counts the confirmations approved so far, scripted or as alerts.
    explicit GuardedPreferenceStore(std::function<int()> approvedConfirmations)
        : approvedConfirmations_(std::move(approvedConfirmations)) {}

    // Public so that the harness can seed the saved preference and release held completions
    // without going through the guard.
    InMemoryHostPreferenceManager inner;

    bool isEnabled() const override { return inner.isEnabled(); }
    void setEnabled(bool enabled) override { inner.setEnabled(enabled); }
    std::optional<platform::NEDNSProxyProviderProtocol> providerProtocol() const override {
        return inner.providerProtocol();
    }
    void setProviderProtocol(std::optional<platform::NEDNSProxyProviderProtocol> protocol) override {
        inner.setProviderProtocol(std::move(protocol));
    }
    std::optional<std::string> localizedDescription() const override { return inner.localizedDescription(); }
    void setLocalizedDescription(std::optional<std::string> description) override {
        inner.setLocalizedDescription(std::move(description));
    }
    void loadFromPreferences(Completion completion) override { inner.loadFromPreferences(std::move(completion)); }
    // One enabling save spends all approvals given so far. With one approved and none used it
    // passes and the used count becomes 1; a second enabling save then finds 1 <= 1 and fails the
    // test. The save is passed on even after a failure, so the application's flow continues.
    void saveToPreferences(Completion completion) override {
        refuseForeign("save");
        if (inner.isEnabled()) {
            const int approved = approvedConfirmations_();
            if (approved <= usedConfirmations_) ADD_FAILURE() << "an enabling save without a confirmation";
            usedConfirmations_ = approved;
        }
        inner.saveToPreferences(std::move(completion));
    }
    void removeFromPreferences(Completion completion) override {
        refuseForeign("removal");
        inner.removeFromPreferences(std::move(completion));
    }

private:
    void refuseForeign(const char* what) const {
        // Judged by what is saved, not by values set on the manager since, because the saved
        // preference is what would be overwritten or removed. With nothing saved there is nothing
        // to protect.
        const auto saved = inner.saved();
        if (!saved) return;
        // Stays empty when the saved preference names no provider, which leaves that case to
        // mayManage. The view points into saved, which outlives the check.
        std::optional<std::string_view> provider;
        if (saved->providerProtocol && saved->providerProtocol->providerBundleIdentifier) {
            provider = *saved->providerProtocol->providerBundleIdentifier;
        }
        if (!DuskwayProxyOwnership::mayManage(provider, saved->isEnabled, extensionIdentifier)) {
            ADD_FAILURE() << "a " << what << " while the saved preference is another provider's";
        }
    }

    const std::function<int()> approvedConfirmations_;
    // The approval total at the last enabling save; the next one needs a higher total.
    int usedConfirmations_ = 0;
};

DuskwayAppHarness::DuskwayAppHarness() {
    defaults_.emplace(folder_.path() / "io.ombrix.duskway.json");
    store_ = std::make_shared<GuardedPreferenceStore>([this] {
        const auto& shown = desktop_.toolkit.alerts().shownAlerts();
        // An alert counts as an approval only when its first button is "Continue" and was the one
        // chosen, so other alerts answered with 0 add nothing. One scripted approval and two such
        // alerts make three.
        const auto continued = std::count_if(shown.begin(), shown.end(), [](const auto& alert) {
            return alert.answer == 0 && !alert.buttons.empty() && alert.buttons.front() == "Continue";
        });
        return approvedConfirmations_ + static_cast<int>(continued);
    });
}

DuskwayAppHarness::~DuskwayAppHarness() {
    // settle needs a living application, so it comes first; the application then goes before the
    // platform application it was created with.
    if (app_) settle();
    app_.reset();
    application_.reset();
}

InMemoryHostPreferenceManager& DuskwayAppHarness::store() { return store_->inner; }

void DuskwayAppHarness::launch(Launch options) {
    // The defaults and the saved preference are put in place before the application is created, so
    // it starts with them as if an earlier run had left them.
    if (options.approvedBuild)
        (void)defaults_->set(DuskwayApp::approvedBuildKey, platform::PropertyValue(*options.approvedBuild));
    if (options.pendingBuild)
        (void)defaults_->set(HostUpdater::pendingBuildKey, platform::PropertyValue(*options.pendingBuild));
    store_->inner.setSaved(options.saved);
    application_ = std::make_unique<platform::NSApplication>(desktop_.loop, desktop_.toolkit, options.arguments);

    DuskwayApp::ConfirmAction confirmAction;
    // With alerts requested the action stays empty, and approvals are counted from the toolkit's
    // shown alerts instead.
    if (!options.alerts) {
        confirmAction = [this](const std::string& message) {
            confirmations_.push_back(message);
            // An unscripted confirmation fails the test and is answered with a refusal, so the
            // application can carry on.
            if (confirmAnswers_.empty()) {
                ADD_FAILURE() << "unexpected confirmation: " << message;
                return false;
            }
            const auto [approve, seconds] = confirmAnswers_.front();
            confirmAnswers_.pop_front();
            // Lets time pass while the confirmation is open: with 30 seconds, the application's
            // clock reads 30 seconds later once the answer is given, though the loop's own time
            // and its timers have not moved.
            clockOffset += seconds;
            if (approve) ++approvedConfirmations_;
            return approve;
        };
    }
    app_ = DuskwayApp::create(DuskwayApp::Collaborators{
        *application_,
        *defaults_,
        [this] { return desktop_.loop.now() + clockOffset; },
        store_,
        std::move(confirmAction),
        // Recorded, then given to the application as the production reply is.
        [this](bool reply) {
            // A second reply to one request would find none pending.
            EXPECT_TRUE(application_->isTerminationPending()) << "a termination reply without a pending request";
            terminationReplies_.push_back(reply);
            application_->replyToApplicationShouldTerminate(reply);
        },
        [this](const platform::OSSystemExtensionRequestRef& request) { requests_.push_back(request); },
        [](const platform::OSSystemExtensionProperties& properties) { return properties.signatureValid; },
        DuskwayApp::BundleInfo{options.bundlePath, "io.ombrix.duskway", options.version},
        std::string(requiredLocation),
        [this, bundlePath = options.bundlePath](HostUpdater::MayCheck mayCheck) {
            // The test's copy is taken before the original is moved into the updater.
            updatePredicate_ = mayCheck;
            return std::make_unique<HostUpdater>(
                std::move(mayCheck),
                HostUpdater::Environment{desktop_.toolkit, *defaults_, bundlePath, updaterControllers_.factory()});
        },
        [this, bundlePath = options.bundlePath](const std::filesystem::path& host,
                                                const std::filesystem::path& provider, const std::string& expectedBuild)
            -> Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification> {
            // Counted before a scripted failure can return, so refused constructions are included.
            ++statusClientConstructions_;
            EXPECT_EQ(host, bundlePath);
            EXPECT_EQ(provider, ProviderStatusActivation::provider(host));
            EXPECT_EQ(expectedBuild, build);
            StatusClientScript script;
            // Scripts are used up in order, one per construction; when none is left, a default one
            // applies.
            if (!statusClientScripts_.empty()) {
                script = statusClientScripts_.front();
                statusClientScripts_.pop_front();
            }
            if (script.constructionFailure) return unexpected(*script.constructionFailure);
            auto client = std::make_shared<ScriptedStatusClient>();
            client->startFailure = script.startFailure;
            statusClients_.push_back(client);
            return std::shared_ptr<HostStatusClient>(client);
        },
        [this] {
            ++statusServiceProbes;
            return statusServiceListening;
        },
    });
    // The delegate has to be in place before launching finishes, or the application would miss
    // that notification.
    application_->setDelegate(app_.get());
    application_->finishLaunching();
    run();
}

void DuskwayAppHarness::run() {
    desktop_.loop.runUntilIdle();
    checkInvariants();
}

void DuskwayAppHarness::advance(double seconds) {
    desktop_.loop.advance(seconds);
    checkInvariants();
}

void DuskwayAppHarness::checkInvariants() {
    // There is nothing to compare before launch.
    if (!app_) return;
    // The busy state, its heartbeat timer and the monitor's operation must begin and end together.
    // As this runs after every run and advance, a leftover of one of them shows up at the step
    // that caused it.
    const bool monitorHolds = app_->operationMonitor().status() != ProviderPreferenceOperationMonitor::Status::idle;
    EXPECT_EQ(app_->isBusy(), app_->hasOperationTimer()) << "the busy state and its heartbeat differ";
    EXPECT_EQ(app_->isBusy(), monitorHolds) << "the busy state and the monitor's operation differ";
}

void DuskwayAppHarness::deliver(
    std::function<void(platform::OSSystemExtensionRequestDelegate&, const platform::OSSystemExtensionRequestRef&)>
        answer) {
    ASSERT_FALSE(requests_.empty()) << "no request was submitted";
    // Answers the newest request, which stays recorded and can be answered again. The answer is
    // posted to the loop, not called directly, so the application receives it in a turn of its
    // own. The delegate is looked up only then, and a request without one is skipped.
    const auto request = requests_.back();
    desktop_.loop.post([request, answer = std::move(answer)] {
        if (auto delegate = request->delegate()) answer(*delegate, request);
    });
    run();
}

void DuskwayAppHarness::deliverReport(HostStatusLifecycle::Report report) {
    ASSERT_FALSE(statusClients_.empty()) << "no status client was made";
    auto& client = *statusClients_.back();
    // The report carries the client's own epoch and the application's clock, including the time
    // added by confirmations, so it counts as current and just accepted.
    ASSERT_TRUE(client.deliver(client.epoch, std::move(report), desktop_.loop.now() + clockOffset))
        << "the status client was never polled";
    run();
}

void DuskwayAppHarness::requestNeedsApproval() {
    deliver([](auto& delegate, const auto& request) { delegate.requestNeedsUserApproval(request); });
}

void DuskwayAppHarness::finishRequest(std::int64_t result) {
    deliver([result](auto& delegate, const auto& request) {
        delegate.didFinishWithResult(request, platform::OSSystemExtensionRequestResult{result});
    });
}

void DuskwayAppHarness::failRequest() {
    deliver([](auto& delegate, const auto& request) {
        delegate.didFailWithError(
            request, platform::systemExtensionError(platform::OSSystemExtensionErrorCode::requestCanceled, "canceled"));
    });
}

platform::HeadlessStatusItem& DuskwayAppHarness::statusItem() {
    const auto& items = desktop_.toolkit.statusBar().items();
    // Throws because a reference must be returned, which rules out a fatal assertion here.
    if (items.size() != 1) throw std::out_of_range("the application has no single status item");
    return *items.front();
}

platform::HeadlessMenu& DuskwayAppHarness::statusMenu() { return platform::headless(*statusItem().menu()); }

platform::HeadlessWindow& DuskwayAppHarness::window() {
    return desktop_.toolkit.window(std::string(DuskwayApp::windowTitle));
}

// Releases the test's outstanding I/O, so an operation the application forgot
// to end shows as a busy state that outlives it.
void DuskwayAppHarness::settle() {
    // A released completion or a failed request may lead the application to start more work, so
    // rounds repeat until one finds nothing to release. The limit of 100 ends a test whose
    // application keeps starting new work.
    for (int round = 0; round < 100; ++round) {
        bool released = false;
        while (store_->inner.releaseNext()) released = true;
        if (app_->extensionRequest()) {
            failRequest();
            released = true;
        }
        run();
        if (!released) break;
    }
    EXPECT_FALSE(app_->isBusy()) << "an admitted operation was never ended";
}

}  // namespace duskway::testing
