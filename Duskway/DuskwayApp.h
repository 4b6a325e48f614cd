#pragma once
// The menu-bar application: one object that is the application's delegate, the
// delegate of its system-extension requests and the owner of all the running
// application's state: the status item and its menus, the Preferences window,
// the busy state that admits one host operation at a time, the saved-preference
// evidence and the readiness workflow.
//
// The entry point makes it once, after the toolkit, and hands it to the shared
// application; it lives until the process ends. Every collaborator that reaches
// the system (clock, preference store, user defaults, extension requests,
// updater, confirmation, termination reply) is injected, so tests run the whole
// object on a manual loop and the headless toolkit. Closures it hands out
// (timers, the update predicate, request and store callbacks) hold it weakly.
//
// Main thread only: it is touched from the application's loop and nowhere else.
// Each area of its work lives in a .cpp of its own: DuskwayApp.cpp (fields and
// launch), DuskwayAppStatusPolling.cpp, DuskwayAppPresentation.cpp (menu bar),
// DuskwayAppEvidence.cpp (saved state and ownership),
// DuskwayAppPreferencesWindow.cpp, DuskwayAppBusyState.cpp,
// DuskwayAppModeActions.cpp, DuskwayAppWorkflow.cpp (the driver),
// DuskwayAppWorkflowCompletion.cpp, DuskwayAppPreferenceBridge.cpp (the
// preference executor's closures and loads) and DuskwayAppExtensionRequests.cpp.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Duskway/DistributionUpdateGate.h"
#include "Duskway/HostPreferenceManager.h"
#include "Duskway/HostStatusClient.h"
#include "Duskway/HostUpdater.h"
#include "Duskway/HostUpstreamPreferences.h"
#include "Duskway/ProviderPreferenceOperationMonitor.h"
#include "Duskway/SerializedHostPreferenceManager.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSApplicationDelegate.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/Log/Log.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"
#include "Shared/DuskwayConfiguration.h"
#include "Shared/HostStatusLifecycle.h"
#include "Shared/ProviderPreferenceExecutor.h"
#include "Shared/ProviderPresentation.h"
#include "Shared/ProviderReadiness.h"

namespace duskway {

class DuskwayApp final : public platform::NSApplicationDelegate,
                         public platform::OSSystemExtensionRequestDelegate,
                         public std::enable_shared_from_this<DuskwayApp> {
public:
    using Clock = std::function<double()>;
    using ConfirmAction = std::function<bool(const std::string& message)>;
    using TerminationReply = std::function<void(bool shouldTerminate)>;
    using SubmitExtensionRequest = std::function<void(const platform::OSSystemExtensionRequestRef&)>;
    using SignatureCheck = std::function<bool(const platform::OSSystemExtensionProperties&)>;
    // Makes the updater at launch, with the predicate it asks before every check.
    using UpdaterFactory = std::function<std::unique_ptr<HostUpdater>(HostUpdater::MayCheck mayCheck)>;

    static constexpr std::string_view activateExtensionFlag = "--activate-extension";
    static constexpr std::string_view approvedBuildKey = "DuskwayApprovedExtensionBuild";
    static constexpr std::string_view extensionSuffix = ".dnsproxy";
    static constexpr double operationTimeout = 10.0;
    static constexpr double startupTimeout = 30.0;
    static constexpr double heartbeatSeconds = 1.0;
    static constexpr double statusPollSeconds = 1.0;
    // The earliest a closed or failed status client is replaced.
    static constexpr double statusClientReplacementSeconds = 10.0;
    static constexpr std::string_view windowTitle = "Duskway — Preferences";

    // The host bundle as the application sees it.
    struct BundleInfo {
        std::filesystem::path bundlePath;
        std::string bundleIdentifier;
        // "CFBundleVersion"; none when missing or not text.
        std::optional<std::string> version;

        // The running program's bundle; the identifier falls back to the
        // application's own when the bundle does not name one.
        static BundleInfo main();
    };

    struct Collaborators {
        platform::NSApplication& application;
        platform::UserDefaults& userDefaults;
        Clock clock;
        // None: a new system manager on every call of makePreferenceManager.
        std::shared_ptr<HostPreferenceManager> preferenceManager;
        // None: every confirmation is a modal alert.
        ConfirmAction confirmAction;
        TerminationReply terminationReply;
        SubmitExtensionRequest submitExtensionRequest;
        // Whether an extension copy carries this application's signature.
        SignatureCheck hasExpectedSignature;
        BundleInfo bundle;
        // Where the bundle must be installed before the extension is set up.
        std::filesystem::path requiredLocation;
        // None: the menu has no update items.
        UpdaterFactory makeUpdater;
        // None: no live status (the client set-up fails once, for good).
        HostStatusClientFactory makeStatusClient;
        // Whether anything listens on the extension's status socket; none: always.
        std::function<bool()> statusServiceListening;
    };

    // The production collaborators: system uptime, the shared application's
    // termination reply, the system-extension manager, the code-signing layer,
    // the running bundle, the build's install location and the standard
    // updater and status clients of the extension's status channel. No
    // confirmation function and no injected manager.
    static Collaborators systemCollaborators(platform::NSApplication& application,
                                             platform::UserDefaults& userDefaults);

    // Builds the fields, views included (the toolkit must exist); loads,
    // shows and starts nothing.
    static std::shared_ptr<DuskwayApp> create(Collaborators collaborators);

    // NSApplicationDelegate.
    void applicationDidFinishLaunching() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    void applicationWillTerminate() override;

    // OSSystemExtensionRequestDelegate; only the pending request is honoured.
    void requestNeedsUserApproval(const platform::OSSystemExtensionRequestRef& request) override;
    platform::OSSystemExtensionReplacementAction actionForReplacingExtension(
        const platform::OSSystemExtensionRequestRef& request, const platform::OSSystemExtensionProperties& existing,
        const platform::OSSystemExtensionProperties& replacement) override;
    void didFinishWithResult(const platform::OSSystemExtensionRequestRef& request,
                             platform::OSSystemExtensionRequestResult result) override;
    void didFailWithError(const platform::OSSystemExtensionRequestRef& request,
                          const platform::NSError& error) override;

    // Why a write or read-back of the mode workflow failed; the executor only
    // learns that it did.
    enum class WorkflowFailure { foreign, alreadyEnabled, unavailable };

    // Ends the process on a programming fault (a fixed argument refused).
    [[noreturn]] static void fatal(const char* what);

    // Actions.
    void enable();
    void strict();
    void disable();
    void applyEnabledPreferences();
    void applyStrictPreferences();
    void saveLocalUpstream();
    void inspect();
    void uninstall();
    // No control invokes these two.
    void remove();
    void install();
    void openPreferences();
    void setupDistributionExtension();
    void useCloudflareOnion();
    void copySanitizedDiagnostics();

    // The message channel and the confirmation every other action goes through.
    void show(const std::string& message);
    bool confirm(const std::string& message);

    // Admits (true) or ends (false) the one host operation; see
    // DuskwayAppBusyState.cpp. Returns whether a new operation was admitted.
    bool setBusy(bool value);

    ProviderPresentation presentation() const;
    void refreshEvidence();
    void refreshQueryStatistics();
    static platform::NSImage gateIcon(platform::NSColor dot);

    void invalidateSavedEvidence();
    bool owns(const HostPreferenceManager& manager) const;
    std::string hostWorkflowSummary() const;

    // Whether an update check may run now.
    bool mayCheckForUpdates();

    // One question at a time (DuskwayAppPreferencesWindow.cpp): while a
    // confirmation or the quit alert waits for the user, every action that would
    // ask another question, or act behind the open one, is refused as a busy
    // action is, and the menu shows those actions disabled.
    enum class Question { none, confirmation, quit };
    Question openQuestion() const { return openQuestion_; }
    bool isAskingQuestion() const { return openQuestion_ != Question::none; }

    // Read-only views for tests and the entry point.
    bool isBusy() const { return busy_; }
    bool isQueuedDisable() const { return queuedDisable_; }
    bool isDistributionSetupPending() const { return distributionSetupPending_; }
    bool isDistributionActivating() const { return distributionActivating_; }
    ProviderPresentation::Approval approval() const { return approval_; }
    const platform::OSSystemExtensionRequestRef& extensionRequest() const { return extensionRequest_; }
    const ProviderPreferenceOperationMonitor& operationMonitor() const { return *operationMonitor_; }
    bool hasOperationTimer() const { return operationTimer_.isActive(); }
    bool hasMonitoringTimer() const { return monitoringTimer_.isActive(); }
    bool isWorkflowActive() const { return workflowActive_; }
    const ProviderReadiness& readiness() const { return readiness_; }
    const std::optional<DuskwayConfiguration>& pendingModeConfiguration() const { return pendingModeConfiguration_; }
    ProviderPresentation::Mode requestedMode() const { return requestedMode_; }
    const std::shared_ptr<platform::NSWindow>& preferencesWindow() const { return preferencesWindow_; }
    const std::vector<std::shared_ptr<platform::NSButton>>& actions() const { return actions_; }
    const std::shared_ptr<platform::NSTextField>& output() const { return output_; }
    const std::shared_ptr<platform::NSTextField>& preferencesOutput() const { return preferencesOutput_; }
    const std::shared_ptr<platform::NSTextField>& evidence() const { return evidence_; }
    const std::shared_ptr<platform::NSTextField>& port() const { return port_; }
    const std::shared_ptr<platform::NSMenuItem>& inspectItem() const { return inspectItem_; }
    // savedItem, approvalItem, requestedItem, liveItem.
    std::vector<std::shared_ptr<platform::NSMenuItem>> informationItems() const;
    const ProviderPresentation::Live& livePresentation() const { return livePresentation_; }
    const std::shared_ptr<HostStatusLifecycle>& statusOwner() const { return statusOwner_; }
    const std::shared_ptr<HostStatusClient>& statusClient() const { return statusClient_; }
    bool hasStatusPoll() const { return statusPoll_.isActive(); }
    const std::vector<std::shared_ptr<platform::NSMenuItem>>& queryStatisticsItems() const {
        return queryStatisticsItems_;
    }

    // The onion resolver written by "Use Cloudflare onion resolver" (a build setting).
    static std::string_view cloudflareOnionHost();

private:
    struct Key {};

public:
    DuskwayApp(Key, Collaborators collaborators);

private:
    // Launch.
    void buildStatusMenu();
    void buildMainMenu();
    void decideSetup();
    void bringPreferencesToFront();
    std::string extensionIdentifier() const;
    std::string build() const { return bundle_.version.value_or(std::string()); }

    // Status polling.
    void prepareReadOnlyStatus();
    void startStatusClient();
    // A client of the factory, started.
    Expected<std::shared_ptr<HostStatusClient>, HostStatusClient::Classification> startedStatusClient();
    void pollStatus(const std::shared_ptr<HostStatusLifecycle>& keeper,
                    const std::shared_ptr<HostStatusClient>& client);
    void consumeStatus(HostStatusLifecycle& keeper, const std::optional<platform::Uuid>& epoch,
                       const HostStatusLifecycle::Report& report, std::optional<double> acceptedAt);
    void replaceStatusClient();

    // Preferences window.
    void createPreferencesWindow();
    std::shared_ptr<platform::NSTextField> wrappingLabel(std::string text);
    std::shared_ptr<platform::NSButton> button(std::string title, void (DuskwayApp::*action)());
    void prefillFromSavedUpstream();

    // Busy state.
    void operationTimedOut();
    void applyBusy(bool value);
    // The enabled flags of the actions the busy state and an open question refuse.
    void applyActionEnablement();

    // One question at a time: runs `ask` (which shows one alert) with the
    // question marked open, and answers what it answered.
    bool askQuestion(Question kind, const std::function<bool()>& ask);
    // True (and logged) when an open question refuses the action `what`.
    bool refusedWhileAsking(std::string_view what);
    // Drops a mode change waiting behind its Disable and says so, with `why`;
    // empty when none waits.
    std::string abandonPendingModeChange(std::string_view why);

    // Mode actions.
    void applyPreferences(DuskwayConfiguration::RoutingMode mode);
    void requestModeAction(DuskwayConfiguration::RoutingMode mode);
    void requestMode(DuskwayConfiguration configuration);
    void beginDisableWorkflow();
    void startEnableWorkflow(const DuskwayConfiguration& configuration);
    // The window's DNS servers into the saved draft, and the provider
    // configuration a saved draft becomes in `mode`.
    Expected<void, HostUpstreamPreferences::SaveError> saveUpstream(DuskwayConfiguration::RoutingMode mode);
    static bool hasTorList(const DuskwayConfiguration& configuration);
    static platform::PropertyValue::Dict providerConfiguration(const DuskwayConfiguration& configuration,
                                                               DuskwayConfiguration::RoutingMode mode);

    // Workflow driver.
    void execute(const ProviderReadiness::Effects& effects);
    void startMonitoring();
    void tickWorkflow();
    void acceptWorkflowObservation(const HostStatusLifecycle::Report& snapshot, std::optional<double> receivedAt);

    // Workflow completion.
    void workflowCompleted(const ProviderPreferenceExecutor::Completion& completion);
    void completed(const ProviderPreferenceExecutor::Enabled& outcome);
    void completed(const ProviderPreferenceExecutor::Disabled& outcome);
    void completed(const ProviderPreferenceExecutor::ConfigurationAbsent& outcome);
    void disabledVerified(const std::string& message);
    void enableFailed(const ProviderReadiness::Token& token);
    void disableFailed(const ProviderReadiness::Token& token);
    // A workflow write or read-back past its deadline while it is still out:
    // the one text of that wait, which its read-back ends.
    bool workflowWriteOutstanding();
    void workflowOutstanding();
    // "Enabled" or "Strict".
    static std::string_view modeName(const DuskwayConfiguration& configuration);

    // Saved preference.
    SerializedHostPreferenceManager& preferenceManager();
    ProviderPreferenceExecutor& preferenceExecutor();
    void workflowWrite(bool enabled, ProviderPreferenceExecutor::WriteDone done);
    void writeLoaded(bool enabled, const ProviderPreferenceExecutor::WriteDone& done);
    void workflowObserve(ProviderPreferenceExecutor::ObserveDone done);
    void load(std::function<void(HostPreferenceManager& manager)> then);
    void recordSaved(const HostPreferenceManager& manager);
    // What a loaded preference holds, as the texts of a refusal name it.
    std::string savedStateText(const HostPreferenceManager& manager) const;
    void noteWriteRefusal(bool enabling, std::string stays, const platform::NSError& error);
    bool beginPreferenceMutation(const std::string& label);

    // Extension requests.
    bool atRequiredLocation() const;
    void activateFromLaunchFlag();
    void submitSetupActivation(const HostPreferenceManager& manager);
    void removeLoaded(HostPreferenceManager& manager);
    void removalReadBack(std::optional<platform::NSError> error);
    bool isCurrentRequest(const platform::OSSystemExtensionRequestRef& request) const;

    // Presentation.
    void refreshDetails(const ProviderPresentation& p);

    // Closures that hold the application weakly.
    template <typename Body>
    std::function<void()> weakly(Body body) {
        return [weak = weak_from_this(), body = std::move(body)] {
            if (auto self = weak.lock()) body(*self);
        };
    }

    // The host's logger (the entry point's subsystem and category).
    const platform::Logger log_{"io.ombrix.duskway", "ExtensionHost"};

    // Injected.
    platform::NSApplication& application_;
    platform::MainLoop& mainLoop_;
    platform::AppKitToolkit& toolkit_;
    platform::UserDefaults& userDefaults_;
    Clock clock_;
    TerminationReply terminationReply_;
    SubmitExtensionRequest submitExtensionRequest_;
    SignatureCheck hasExpectedSignature_;
    BundleInfo bundle_;
    std::filesystem::path requiredLocation_;
    UpdaterFactory makeUpdater_;
    HostStatusClientFactory makeStatusClient_;
    std::function<bool()> statusServiceListening_;
    HostUpstreamPreferences upstreamPreferences_;
    ConfirmAction confirmAction_;
    std::function<std::shared_ptr<HostPreferenceManager>()> makePreferenceManager_;

    // Quit and update (DuskwayAppTermination.cpp). A quit is answered later:
    // it disables the saved preference, waits for the extension to report
    // itself stopped and answers within ten seconds of the request.
public:
    static constexpr double terminationWindow = 10.0;
    static constexpr double terminationTickSeconds = 1.0;
    platform::NSApplicationTerminateReply applicationShouldTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    bool isTerminationPending() const { return terminationPending_; }
    const std::optional<double>& terminationDeadline() const { return terminationDeadline_; }
    const DistributionUpdateGate& updateGate() const { return updateGate_; }
    const std::shared_ptr<HostStatusClient>& updateDrainClient() const { return updateDrainClient_; }
    bool hasTerminationTimer() const { return terminationTimer_.isActive(); }

private:
    bool quitConfirmed();
    bool quitRefused();
    void showQuitRefused();
    // Whether the gate must wait for the extension to report itself stopped.
    bool drainNeeded();
    void startTermination();
    void tickTermination();
    void continueTerminationAfterDisable();
    void startDrainClient();
    void pollUpdateDrain();
    void observeDrain(const ProviderStatusSnapshot& report, double acceptedAt);
    void completeUpdateTerminationIfReady();
    void cancelTermination();
    void endTermination();
    // The quit's Disable was refused authorization: the user quits anyway
    // (the proxy stays enabled as saved), retries, or keeps the application.
    void offerQuitAfterRefusal(std::string stays);
    void askAfterRefusedQuit(const std::string& stays);

    bool terminationPending_ = false;
    // What the next termination request carries out without asking again.
    enum class QuitChoice { ask, retryDisable, quitAnyway };
    QuitChoice quitChoice_ = QuitChoice::ask;
    // Set and cleared together with terminationPending_.
    bool updateTermination_ = false;
    bool updatePreferenceVerified_ = false;
    std::optional<double> terminationDeadline_;
    DistributionUpdateGate updateGate_;
    std::shared_ptr<HostStatusClient> updateDrainClient_;
    // Runs from the accepted quit until its answer: the status poll and the
    // workflow heartbeat may both be gone by then.
    platform::MainLoopTimer terminationTimer_;
    std::unique_ptr<HostUpdater> updater_;

    // Set-up and extension requests.
    bool distributionSetupPending_ = false;
    bool distributionActivating_ = false;
    platform::OSSystemExtensionRequestRef extensionRequest_;

    // Workflow.
    bool workflowActive_ = false;
    std::optional<DuskwayConfiguration> workflowConfiguration_;
    std::optional<DuskwayConfiguration> pendingModeConfiguration_;
    std::optional<double> observationFloor_;
    // What the last workflow write learnt that the executor does not pass on:
    // its authorization was refused, and what stays saved.
    struct WriteRefusal {
        bool enabling;
        std::string stays;
    };
    std::optional<WriteRefusal> writeRefusal_;
    // The wait for a write past its deadline has been told.
    bool outstandingNoticeShown_ = false;
    // Said once the Disable after a failed enable is verified: why it ran.
    std::optional<std::string> outcomeNote_;
    HostStatusLifecycle::Report observationBaseline_;
    HostStatusLifecycle::Report latestStatusSnapshot_;
    HostStatusLifecycle::Report boundStatusIdentity_;
    ProviderReadiness readiness_;
    std::shared_ptr<ProviderPreferenceExecutor> preferenceExecutor_;
    std::shared_ptr<SerializedHostPreferenceManager> preferenceManager_;

    // Views.
    std::shared_ptr<platform::NSWindow> preferencesWindow_;
    std::shared_ptr<platform::NSTextField> preferencesOutput_;
    std::shared_ptr<platform::NSStatusItem> statusItem_;
    std::shared_ptr<platform::NSMenuItem> menuStatusItem_;
    std::vector<std::shared_ptr<platform::NSMenuItem>> queryStatisticsItems_;
    std::shared_ptr<platform::NSMenuItem> disabledItem_;
    std::shared_ptr<platform::NSMenuItem> inspectItem_;
    std::shared_ptr<platform::NSMenuItem> savedItem_;
    std::shared_ptr<platform::NSMenuItem> approvalItem_;
    std::shared_ptr<platform::NSMenuItem> requestedItem_;
    std::shared_ptr<platform::NSMenuItem> liveItem_;
    std::shared_ptr<platform::NSMenuItem> enabledItem_;
    std::shared_ptr<platform::NSMenuItem> strictItem_;
    // The status menu's and the main menu's "Quit Duskway".
    std::vector<std::shared_ptr<platform::NSMenuItem>> quitItems_;
    Question openQuestion_ = Question::none;

    // Presentation.
    ProviderPresentation::Approval approval_ = ProviderPresentation::Approval::unknown;
    std::optional<ProviderPresentation::Live> lastLoggedLivePresentation_;
    std::optional<ProviderPresentation::MenuBarState> lastLoggedMenuBarState_;
    ProviderPresentation::Live livePresentation_{
        ProviderPresentation::Freshness::unavailable, ProviderStatusSnapshot::Mode::unknown,
        ProviderPresentation::Health::unknown, ProviderPresentation::Health::unknown,
        ProviderPresentation::Health::unknown};
    ProviderPresentation::Mode requestedMode_ = ProviderPresentation::Mode::disabled;
    std::shared_ptr<HostStatusClient> statusClient_;
    std::shared_ptr<HostStatusLifecycle> statusOwner_;
    platform::MainLoopTimer statusPoll_;
    // The replacement of a client that could not be set up, and when one that
    // closed for good is replaced.
    platform::MainLoopTimer statusClientRetry_;
    std::optional<double> statusClientReplaceAt_;
    platform::Uuid recoveryIntent_ = platform::Uuid::random();
    std::shared_ptr<platform::NSTextField> evidence_;
    std::string savedSummary_ = "Saved proxy preference: not inspected";
    std::string approvalSummary_ = "Extension approval: unknown (not queried)";

    // Saved-preference evidence.
    std::optional<bool> savedEnabled_;
    std::optional<ProviderPresentation::Mode> savedMode_;
    bool savedOwned_ = false;
    bool savedAbsent_ = false;

    // Preferences window fields.
    std::shared_ptr<platform::NSTextField> output_;
    std::shared_ptr<platform::NSTextField> host_;
    std::shared_ptr<platform::NSTextField> port_;
    std::shared_ptr<platform::NSTextView> torServers_;

    // Busy state.
    bool busy_ = false;
    bool queuedDisable_ = false;
    bool retiringCompletedOperation_ = false;
    platform::MainLoopTimer operationTimer_;
    platform::MainLoopTimer monitoringTimer_;
    std::unique_ptr<ProviderPreferenceOperationMonitor> operationMonitor_;
    std::vector<std::shared_ptr<platform::NSButton>> actions_;
};

}  // namespace duskway
