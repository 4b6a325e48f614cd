/*
 * Builds the application object from its injected collaborators and carries it through launch:
 * status menu, status set-up, main menu, Preferences window, then the decision whether the
 * extension still needs setting up for this build. The constructor only prepares fields and views;
 * closures that need a weak reference to the application are made later, in the launch steps. Menu
 * items lead into the mode actions or to the application's terminate(), and the updater made with
 * the status menu comes back through mayCheckForUpdates() to learn whether other work stands in
 * its way.
 */
#include "Duskway/DuskwayApp.h"

#include <algorithm>
#include <cstdlib>

#include "Duskway/ExtensionInstallCommand.h"
#include "Duskway/SystemHostStatusClient.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Uptime.h"
#include "Platform/Security/CodeSigningApi.h"
#include "Platform/SystemExtensions/OSSystemExtensionManager.h"
#include "Shared/PlatformVocabulary.h"
#include "Shared/ProviderStatusChannel.h"

#ifndef DUSKWAY_HOST_LOCATION
#error "DUSKWAY_HOST_LOCATION is a build setting"
#endif

namespace duskway {

namespace {

// The number of items buildStatusMenu() puts into queryStatisticsItems_; each starts empty and
// carries the same tooltip.
constexpr int queryStatisticsLines = 6;
constexpr std::string_view statisticsToolTip =
    "Extension-observed activity only, not proof of routing or DNS answer success. Average uses responses "
    "written in the last five minutes; counts reset when the provider restarts.";
constexpr auto updateInstalledSetupText = vocabulary::join(
    "Update installed — extension setup pending. Complete Set Up / Update DNS Extension and any approval in ",
    vocabulary::approvalPlace,
    " or reboot. Interception remains disabled; no protection or runtime readiness is implied.");
constexpr auto setupPendingText =
    vocabulary::join("Extension setup pending for this build. Install as ", vocabulary::requiredPlace,
                     ", then choose Set Up / Update DNS Extension. Interception is not enabled automatically.");

// A helper rather than constructor code because readiness_ is set in the initializer list, where a
// refused result has to be unwrapped or end the process.
ProviderReadiness makeReadiness(const DuskwayApp::Clock& clock) {
    auto readiness =
        ProviderReadiness::create(DuskwayApp::startupTimeout, ProviderReadiness::defaultReportLifetime, clock);
    if (!readiness) DuskwayApp::fatal("the readiness workflow refused its timing");
    return std::move(readiness).value();
}

std::unique_ptr<ProviderPreferenceOperationMonitor> makeMonitor(const platform::MainLoop& loop,
                                                                const DuskwayApp::Clock& clock) {
    auto monitor = ProviderPreferenceOperationMonitor::make(loop, clock, DuskwayApp::operationTimeout);
    if (!monitor) DuskwayApp::fatal("the operation monitor refused its timing");
    return std::move(monitor).value();
}

}  // namespace

// The fixed timing arguments always pass; a refusal is a programming fault.
void DuskwayApp::fatal(const char* what) {
    // Logged before the abort, so that the reason is recorded ahead of the process ending.
    platform::Logger("io.ombrix.duskway", "ExtensionHost").error("fatal: {}", what);
    std::abort();
}

DuskwayApp::BundleInfo DuskwayApp::BundleInfo::main() {
    const auto bundle = platform::Bundle::main();
    return BundleInfo{
        bundle.bundlePath(),
        bundle.bundleIdentifier().value_or(std::string(ProviderStatusChannel::hostBundleIdentifier)),
        bundle.version(),
    };
}

// The values are positional and must follow the field order of Collaborators; the nullptr is the
// preference manager and the empty braces are the confirmation function. Several closures keep
// references to both arguments, so the application and the user defaults must outlive the object
// built from this.
DuskwayApp::Collaborators DuskwayApp::systemCollaborators(platform::NSApplication& application,
                                                          platform::UserDefaults& userDefaults) {
    return Collaborators{
        application,
        userDefaults,
        [] { return platform::uptimeSeconds(); },
        nullptr,
        {},
        [&application](bool shouldTerminate) { application.replyToApplicationShouldTerminate(shouldTerminate); },
        [](const platform::OSSystemExtensionRequestRef& request) {
            platform::OSSystemExtensionManager::shared().submitRequest(request);
        },
        [](const platform::OSSystemExtensionProperties& properties) {
            return ExtensionInstallCommand::hasExpectedSignature(properties, platform::SecurityFramework::shared());
        },
        BundleInfo::main(),
        DUSKWAY_HOST_LOCATION,
        [&application, &userDefaults](HostUpdater::MayCheck mayCheck) {
            // The environment is assembled when the factory is called, which happens while the
            // status menu is built, not when the collaborators are gathered.
            return std::make_unique<HostUpdater>(
                std::move(mayCheck), HostUpdater::standardEnvironment(application.mainLoop(), application.toolkit(),
                                                                      userDefaults, platform::Bundle::main()));
        },
        SystemHostStatusClient::factory(),
        [] { return SystemHostStatusClient::serviceListening(); },
    };
}

// The object has to be owned by a shared_ptr: weakly() and the updater's predicates take
// weak_from_this(), which yields an empty pointer otherwise, and their closures would then do
// nothing or answer false.
std::shared_ptr<DuskwayApp> DuskwayApp::create(Collaborators collaborators) {
    return std::make_shared<DuskwayApp>(Key{}, std::move(collaborators));
}

// Members are initialized in the order the header declares them, not in the order of this list.
// readiness_ and operationMonitor_ read clock_, which must therefore stay declared before them;
// they take the member because c.clock has already been moved from. No weak_from_this() may be
// used here, since the shared owner does not exist until construction has finished.
DuskwayApp::DuskwayApp(Key, Collaborators c)
    : application_(c.application),
      mainLoop_(c.application.mainLoop()),
      toolkit_(c.application.toolkit()),
      userDefaults_(c.userDefaults),
      clock_(std::move(c.clock)),
      terminationReply_(std::move(c.terminationReply)),
      submitExtensionRequest_(std::move(c.submitExtensionRequest)),
      hasExpectedSignature_(std::move(c.hasExpectedSignature)),
      bundle_(std::move(c.bundle)),
      requiredLocation_(std::move(c.requiredLocation)),
      makeUpdater_(std::move(c.makeUpdater)),
      makeStatusClient_(std::move(c.makeStatusClient)),
      statusServiceListening_(std::move(c.statusServiceListening)),
      upstreamPreferences_(c.userDefaults),
      confirmAction_(std::move(c.confirmAction)),
      makePreferenceManager_([injected = std::move(c.preferenceManager)]() -> std::shared_ptr<HostPreferenceManager> {
          // An injected manager is handed back on every call, so callers share one object and its
          // state; without one, each call gets a fresh system manager.
          if (injected) return injected;
          return std::make_shared<SystemHostPreferenceManager>();
      }),
      readiness_(makeReadiness(clock_)),
      preferencesOutput_(toolkit_.makeTextField(platform::NSTextField::Kind::wrappingLabel,
                                                "No reachability check performed. Save checks server address "
                                                "format only.")),
      evidence_(toolkit_.makeTextField(platform::NSTextField::Kind::wrappingLabel, "")),
      output_(toolkit_.makeTextField(platform::NSTextField::Kind::wrappingLabel,
                                     "Not inspected. Routing not yet verified.")),
      host_(toolkit_.makeTextField(platform::NSTextField::Kind::field, "")),
      port_(toolkit_.makeTextField(platform::NSTextField::Kind::field, "53")),
      torServers_(toolkit_.makeTextView()),
      operationMonitor_(makeMonitor(mainLoop_, clock_)) {
    // Collaborators may leave the reply empty. The substitute captures the application reference
    // instead of this object, so it adds no ownership.
    if (!terminationReply_) {
        terminationReply_ = [&application = application_](bool shouldTerminate) {
            application.replyToApplicationShouldTerminate(shouldTerminate);
        };
    }
}

std::vector<std::shared_ptr<platform::NSMenuItem>> DuskwayApp::informationItems() const {
    return {savedItem_, approvalItem_, requestedItem_, liveItem_};
}

// A host identifier of a.b gives a.b.dnsproxy.
std::string DuskwayApp::extensionIdentifier() const { return bundle_.bundleIdentifier + std::string(extensionSuffix); }

// Runs the launch steps in a fixed order. The status menu comes first because it creates the items
// held in fields, and set-up is decided only after the menus and the window have been built.
// Evidence is refreshed on both sides of the status set-up, so the second pass shows the state
// that step leaves behind.
void DuskwayApp::applicationDidFinishLaunching() {
    mainLoop_.preconditionMainThread("DuskwayApp::applicationDidFinishLaunching");
    output_->setSelectable(true);
    evidence_->setSelectable(true);

    statusItem_ = toolkit_.systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    statusItem_->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    buildStatusMenu();

    refreshEvidence();
    prepareReadOnlyStatus();
    refreshEvidence();

    buildMainMenu();
    log_.log("Host launched; build={}. No automatic proxy enablement.", bundle_.version.value_or("unknown"));
    createPreferencesWindow();
    decideSetup();

    // The flag may stand anywhere among the arguments. It is handled last, once the interface
    // exists, and brings the window forward even when decideSetup() found this build already
    // approved.
    const auto& arguments = application_.arguments();
    if (std::find(arguments.begin(), arguments.end(), activateExtensionFlag) != arguments.end()) {
        bringPreferencesToFront();
        refreshEvidence();
        activateFromLaunchFlag();
    }
}

void DuskwayApp::buildStatusMenu() {
    auto menu = toolkit_.makeMenu("");
    auto infoItem = [this](std::string title) {
        auto item = toolkit_.makeMenuItem(std::move(title), "");
        item->setEnabled(false);
        return item;
    };
    // The member function is bound through weakly(), so choosing an item after the application
    // object is gone does nothing. A null action leaves the item without one.
    auto actionItem = [this](std::string title, std::string key, void (DuskwayApp::*action)()) {
        auto item = toolkit_.makeMenuItem(std::move(title), std::move(key));
        if (action) item->setAction(weakly([action](DuskwayApp& app) { (app.*action)(); }));
        return item;
    };

    // Taken once, so the status, requested and live texts below all describe the same moment.
    const auto p = presentation();
    menuStatusItem_ = infoItem("Status: " + p.menuBarStatus());
    menu->addItem(menuStatusItem_);
    menu->addItem(toolkit_.makeSeparatorItem());
    menu->addItem(infoItem("DNS queries · last 5 min"));
    for (int i = 0; i < queryStatisticsLines; ++i) {
        auto item = infoItem("");
        item->setToolTip(std::string(statisticsToolTip));
        queryStatisticsItems_.push_back(item);
        menu->addItem(item);
    }
    // Called after the loop, when all six items are in queryStatisticsItems_.
    refreshQueryStatistics();

    // These four items are kept in fields and handed out by informationItems(); they are not added
    // to this menu.
    savedItem_ = infoItem(savedSummary_);
    approvalItem_ = infoItem(approvalSummary_);
    requestedItem_ = infoItem(p.requestedSummary());
    liveItem_ = infoItem(p.liveSummary());
    menu->addItem(toolkit_.makeSeparatorItem());

    auto modes = toolkit_.makeMenu("Mode");
    enabledItem_ = actionItem("Enabled", "", &DuskwayApp::enable);
    strictItem_ = actionItem("Strict", "", &DuskwayApp::strict);
    disabledItem_ = actionItem("Disabled", "", &DuskwayApp::disable);
    modes->addItem(enabledItem_);
    modes->addItem(strictItem_);
    modes->addItem(disabledItem_);
    auto modeItem = toolkit_.makeMenuItem("Mode", "");
    modeItem->setSubmenu(modes);
    menu->addItem(modeItem);
    menu->addItem(toolkit_.makeSeparatorItem());

    inspectItem_ = actionItem("Inspect saved configuration", "", &DuskwayApp::inspect);
    auto preferences = actionItem("Preferences…", ",", &DuskwayApp::openPreferences);
    preferences->setToolTip("Configure the DNS server used by the extension.");
    menu->addItem(preferences);
    // The updater is optional twice over: there may be no factory, and the factory may return
    // null. In either case the menu simply has no update items.
    if (makeUpdater_) {
        // The application owns the updater, so a strong capture here would form a cycle and keep
        // both alive. Once the application is gone the predicate answers false and no check is
        // allowed.
        updater_ = makeUpdater_([weak = weak_from_this()] {
            auto self = weak.lock();
            return self && self->mayCheckForUpdates();
        });
        if (updater_) {
            // Installed before addItems(), so the updater can already ask about an open question
            // when its menu items appear.
            updater_->setQuestionOpen([weak = weak_from_this()] {
                auto self = weak.lock();
                return self && self->isAskingQuestion();
            });
            updater_->addItems(*menu);
        }
    }
    menu->addItem(toolkit_.makeSeparatorItem());
    auto quit = toolkit_.makeMenuItem("Quit Duskway", "q");
    // Goes straight to the application, whose terminate() consults applicationShouldTerminate();
    // choosing Quit is therefore a request that can still be refused or answered later.
    quit->setAction([&application = application_] { application.terminate(); });
    quit->setToolTip(std::string(ProviderPresentation::quitExplanation));
    menu->addItem(quit);
    quitItems_.push_back(quit);
    statusItem_->setMenu(menu);
}

// AppKit finds key equivalents through the main menu, so the Edit menu is what makes the cut,
// copy, paste and select-all shortcuts work in the Preferences fields. The first item holds the
// application menu, as AppKit expects.
void DuskwayApp::buildMainMenu() {
    auto mainMenu = toolkit_.makeMenu("");
    auto applicationMenu = toolkit_.makeMenu("");
    auto quit = toolkit_.makeMenuItem("Quit Duskway", "q");
    quit->setAction([&application = application_] { application.terminate(); });
    applicationMenu->addItem(quit);
    // Both Quit items are kept together, this one and the status menu's, so that their state can
    // be changed as a pair.
    quitItems_.push_back(quit);
    auto applicationItem = toolkit_.makeMenuItem("", "");
    applicationItem->setSubmenu(applicationMenu);
    mainMenu->addItem(applicationItem);

    auto edit = toolkit_.makeMenu("Edit");
    const std::pair<const char*, const char*> titles[] = {
        {"Cut", "x"}, {"Copy", "c"}, {"Paste", "v"}, {"Select All", "a"}};
    // Matched to the titles by index: both arrays must keep the same order and length, because the
    // loop takes its bound from titles alone.
    const platform::NSStandardEditAction editActions[] = {
        platform::NSStandardEditAction::cut, platform::NSStandardEditAction::copy,
        platform::NSStandardEditAction::paste, platform::NSStandardEditAction::selectAll};
    for (std::size_t i = 0; i < std::size(titles); ++i) {
        auto item = toolkit_.makeMenuItem(titles[i].first, titles[i].second);
        item->setEditAction(editActions[i]);
        edit->addItem(item);
    }
    auto editItem = toolkit_.makeMenuItem("Edit", "");
    editItem->setSubmenu(edit);
    mainMenu->addItem(editItem);
    application_.setMainMenu(mainMenu);
}

// Compares the running build with the one recorded as approved. With 41 approved and 42 running,
// set-up is pending and the window opens; the text speaks of an installed update only if the
// updater's key also holds 42. The approved build is checked first, so a leftover updater key has
// no effect once the builds match.
void DuskwayApp::decideSetup() {
    const auto approved = userDefaults_.string(approvedBuildKey);
    if (approved && *approved == build()) {
        distributionSetupPending_ = false;
        return;
    }
    distributionSetupPending_ = true;
    bringPreferencesToFront();
    const auto pending = userDefaults_.string(HostUpdater::pendingBuildKey);
    show(std::string(pending && *pending == build() ? updateInstalledSetupText.view() : setupPendingText.view()));
}

// The window is created first because the next line dereferences it. Activation is requested
// separately, since ordering a window to the front does not make its application the active one.
void DuskwayApp::bringPreferencesToFront() {
    createPreferencesWindow();
    preferencesWindow_->makeKeyAndOrderFront();
    application_.activateIgnoringOtherApps();
}

// Whether windows are already visible makes no difference. Returning true lets AppKit continue
// with its normal reopen handling.
bool DuskwayApp::applicationShouldHandleReopen(bool) {
    bringPreferencesToFront();
    return true;
}

// An open question refuses a check as the mode actions are refused: an
// automatic check that falls due meanwhile is asked again at the updater's
// next poll, once the question has been answered.
bool DuskwayApp::mayCheckForUpdates() {
    // A pending extension request blocks a check just as a running operation or a quit awaiting
    // its answer does.
    if (isAskingQuestion() || busy_ || terminationPending_ || extensionRequest_) return false;
    // Unfinished executor work, or an operation pending in the preference manager, refuses the
    // check even when busy_ is false.
    if (preferenceExecutor().hasUnfinishedWork()) return false;
    return !preferenceManager().hasPendingOperation();
}

}  // namespace duskway
