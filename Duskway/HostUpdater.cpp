/*
 * Adds two update items to a menu and answers the updater's questions about what it may do. The
 * constructor makes the controller with this object as its delegate, and addItems() later shows
 * the saved setting, watches whether a check is possible and starts the updater. Menu clicks come
 * in through weakAction() and are dropped while a question is open. Checks can be permitted, but
 * going ahead with a found update is always refused with an error.
 */
#include "Duskway/HostUpdater.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "Platform/Foundation/PropertyValue.h"
#include "Platform/Updater/StandardUpdaterController.h"
#include "Shared/PlatformVocabulary.h"
#include "Shared/ProviderStatusActivation.h"
#include "Shared/ProviderStatusSnapshot.h"

namespace duskway {
namespace {

constexpr std::string_view busyText = "Finish the current DNS or extension operation before checking for updates.";
constexpr auto refusalText = vocabulary::join(
    "Installing updates from within Duskway is not enabled yet: supervised termination and cancellation by the "
    "updater, and the acceptance tests for upgrading the DNS extension, are still pending. To update now, disable "
    "Duskway and reinstall it manually from ",
    vocabulary::releasePackage, ".");

constexpr std::string_view consentMessage = "Allow automatic update checks?";
constexpr auto consentInformative = vocabulary::join(
    "Duskway will contact its update server directly, over https (or http to this computer's loopback address). "
    "These requests are not routed through Tor. A check only announces an update: this build downloads and "
    "installs nothing, and DNS interception is left as it is. To update, disable Duskway and reinstall it from ",
    vocabulary::releasePackage, ".");
constexpr std::string_view consentAllow = "Allow Checks";
constexpr std::string_view consentCancel = "Cancel";
constexpr std::string_view notSavedMessage = "Automatic update checks not changed";

// Works on the text alone: "/opt/a/../b/" becomes "/opt/b", and symbolic links are not resolved.
// Normalizing keeps a trailing slash, so it is stripped separately; the size test keeps "/" itself
// from becoming empty.
std::filesystem::path standardized(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

platform::NSControlStateValue stateFor(bool on) {
    return on ? platform::NSControlStateValue::on : platform::NSControlStateValue::off;
}

}  // namespace

HostUpdater::Environment HostUpdater::standardEnvironment(platform::MainLoop& loop, platform::AppKitToolkit& toolkit,
                                                          platform::UserDefaults& defaults,
                                                          const platform::Bundle& bundle) {
    return Environment{toolkit, defaults, bundle.bundlePath(),
                       platform::StandardUpdaterController::factory(
                           loop, toolkit, defaults, platform::UpdaterConfiguration::fromBundle(bundle))};
}

HostUpdater::HostUpdater(MayCheck mayCheck, Environment environment)
    : mayCheck_(std::move(mayCheck)),
      environment_(std::move(environment)),
      self_(std::make_shared<HostUpdater*>(this)) {
    // Done in the body, when the other members are initialized, because the factory receives a
    // reference to this object.
    controller_ = environment_.makeController(false, *this);
}

HostUpdater::~HostUpdater() {
    // Order matters. Menu items may outlive this object, so their actions are disarmed first; then
    // the observation ends, and the controller, which was given a reference to this object, goes
    // last.
    self_.reset();
    observation_.invalidate();
    controller_.reset();
}

platform::NSError HostUpdater::error(ErrorCode code) {
    const auto text = code == ErrorCode::busy ? busyText : refusalText;
    return platform::NSError{std::string(errorDomain), static_cast<std::int64_t>(code), std::string(text)};
}

void HostUpdater::addItems(platform::NSMenu& menu) {
    auto& toolkit = environment_.toolkit;
    auto& updater = controller_->updater();

    checkItem_ = toolkit.makeMenuItem(std::string(checkTitle), "");
    checkItem_->setAction(weakAction(&HostUpdater::check));
    menu.addItem(checkItem_);

    automaticItem_ = toolkit.makeMenuItem(std::string(automaticTitle), "");
    automaticItem_->setAction(weakAction(&HostUpdater::toggleChecks));
    automaticItem_->setState(stateFor(updater.automaticallyChecksForUpdates()));
    menu.addItem(automaticItem_);
    // Unreadable defaults show the checks off; the log says why, and so does
    // the alert of a change that cannot be saved.
    if (auto readable = environment_.defaults.dictionaryRepresentation(); !readable) {
        log_.error("user defaults not readable: {}: {}", environment_.defaults.file().string(),
                   platform::describe(readable.error()));
    }

    // Before the location check: an updater that is never started never
    // reports that it can check, so the item stays as the check below leaves it.
    observation_ =
        updater.observeCanCheckForUpdates([item = checkItem_](bool canCheck) { item->setEnabled(canCheck); });

    // Returning here leaves the updater unstarted, so a copy run from another folder offers
    // neither item.
    if (!atRequiredLocation()) {
        checkItem_->setEnabled(false);
        automaticItem_->setEnabled(false);
        return;
    }
    // Only the automatic item is disabled by hand on failure; the check item keeps following the
    // observation.
    if (auto started = updater.start(); !started) {
        const auto& error = started.error();
        log_.error("updater not started: {} {}: {}", error.domain, error.code, error.localizedDescription);
        // Consent to checks that could never run would mislead.
        automaticItem_->setEnabled(false);
    }
}

// Without a questionOpen_ callback nothing is refused; testing it first also avoids calling an
// empty function, which would throw.
bool HostUpdater::refusedWhileAsking(std::string_view what) const {
    if (!questionOpen_ || !questionOpen_()) return false;
    log_.log("{} refused: a question is open; answer it first", what);
    return true;
}

// Refused silently behind an open question, as the mode actions are: the
// updater's own refusal would open its alert over the question.
void HostUpdater::check() {
    if (refusedWhileAsking("Check for Updates")) return;
    controller_->checkForUpdates();
}

// Only switching on asks for consent; switching off is saved straight away. Say the checks are off
// and the user allows them, but the write fails: isOn reads false again, the item stays off and
// the alert says the checks stay off.
void HostUpdater::toggleChecks() {
    if (refusedWhileAsking("Automatic update checks")) return;
    auto& updater = controller_->updater();
    const bool wasOn = updater.automaticallyChecksForUpdates();
    if (!wasOn) {
        auto alert = environment_.toolkit.makeAlert();
        alert->setMessageText(std::string(consentMessage));
        alert->setInformativeText(std::string(consentInformative));
        alert->addButton(std::string(consentAllow));
        alert->addButton(std::string(consentCancel));
        // Results follow the order in which the buttons were added, so 0 is consentAllow. Swapping
        // the two addButton calls would turn a cancel into consent. Any other result leaves the
        // setting untouched.
        if (alert->runModal() != 0) return;
    }
    auto saved = updater.setAutomaticallyChecksForUpdates(!wasOn);
    // The item shows what is saved, which a failed write left as it was.
    const bool isOn = updater.automaticallyChecksForUpdates();
    // The item is null until addItems() has run.
    if (automaticItem_) automaticItem_->setState(stateFor(isOn));
    if (!saved) showSettingNotSaved(saved.error(), isOn);
}

void HostUpdater::showSettingNotSaved(const platform::NSError& error, bool isOn) {
    auto alert = environment_.toolkit.makeAlert();
    alert->setMessageText(std::string(notSavedMessage));
    alert->setInformativeText(
        fmt::format("{} Automatic update checks stay {}.", error.localizedDescription, isOn ? "on" : "off"));
    alert->addButton("OK");
    (void)alert->runModal();
}

// A missing mayCheck_ refuses as busy, so forgetting to supply the callback blocks checks instead
// of letting them through.
std::optional<platform::NSError> HostUpdater::mayPerformUpdateCheck(platform::UpdateCheckKind /*kind*/) {
    if (!mayCheck_ || !mayCheck_()) return error(ErrorCode::busy);
    return std::nullopt;
}

// Neither the item nor the kind of check matters: no update gets past this point.
std::optional<platform::NSError> HostUpdater::shouldProceedWithUpdate(const platform::UpdateItem& /*item*/,
                                                                      platform::UpdateCheckKind /*kind*/) {
    return error(ErrorCode::installationRefused);
}

void HostUpdater::willInstallUpdate(const platform::UpdateItem& item) {
    // Set before the build is validated, so an install whose build is not recorded still counts as
    // under way until didAbort().
    installing_ = true;
    // The version comes from the network; only a well-formed build ever reaches
    // the defaults, where launch compares it with the running build.
    if (!ProviderStatusSnapshot::validBuild(item.versionString)) {
        log_.error("pending update has an invalid build; not recorded");
        return;
    }
    // A failed write is only logged; this method returns nothing and cannot hold up the install.
    if (auto stored = environment_.defaults.set(pendingBuildKey, platform::PropertyValue(item.versionString));
        !stored) {
        log_.error("pending update build not recorded");
    }
}

void HostUpdater::didAbort(const platform::NSError& /*error*/) { installing_ = false; }

// Both sides are standardized, so a trailing slash or a "." component makes no difference.
bool HostUpdater::atRequiredLocation() const {
    return standardized(environment_.bundlePath) == standardized(ProviderStatusActivation::installedHostLocation());
}

// The action holds a weak reference to the small shared cell with this object's address, not to
// the object. Once the destructor resets self_, lock() gives null and a late click does nothing.
// Locking keeps the cell alive but not the HostUpdater, so actions must not run concurrently with
// its destruction.
platform::NSAction HostUpdater::weakAction(void (HostUpdater::*action)()) {
    return [weak = std::weak_ptr<HostUpdater*>(self_), action] {
        if (auto self = weak.lock()) ((*self)->*action)();
    };
}

}  // namespace duskway
