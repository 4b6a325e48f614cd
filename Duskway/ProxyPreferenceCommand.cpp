/*
 * Loads the saved DNS-proxy preference and either prints it or turns its enabled flag off and
 * reads it back. run() makes one PreferenceOperation and spins the main loop while the steps
 * follow one another as completions: load(), loaded(), then for a stop saved() and reloaded().
 * Each completion first checks ended_, since the watchdog may have ended the operation in between.
 * The operation's one way out is end(), which sets that flag, so that the loop can stop, and
 * passes the line and status on to HostCommandLine::finish().
 */
#include "Duskway/ProxyPreferenceCommand.h"

#include <fmt/format.h>

#include "Duskway/HostCommandRunLoop.h"
#include "Duskway/ProviderSavedPreferenceEvidence.h"
#include "Duskway/SerializedHostPreferenceManager.h"
#include "Shared/DuskwayProxyOwnership.h"
#include "base/text.h"

namespace duskway {

namespace {

using platform::NSError;

constexpr std::string_view alreadyDisabledText =
    "Owned proxy preference already disabled. Runtime recovery not verified.";
// Absence has two texts: this one when the first load finds no provider and no save is tried,
// absentAfterText when the reload after a save finds the configuration gone.
constexpr std::string_view absentBeforeText =
    "Configuration absent; no write performed or owned disable acknowledged. Runtime recovery not verified.";
constexpr std::string_view absentAfterText =
    "Configuration absent; no owned disable save acknowledged. Runtime recovery not verified.";
constexpr std::string_view verifiedText = "Owned disabled preference verified. Runtime recovery not verified.";
constexpr std::string_view notVerifiedText =
    "Owned disabled preference not verified (enabled or foreign configuration); installation aborted.";

// What a file holds is shown escaped: a line break in it must not end the one
// result line, nor a control character reach the terminal or the log.
std::string failure(std::string_view what, const NSError& error) {
    return std::string(what) + text::escaped(platform::describe(error));
}

std::optional<std::string> providerIdentifier(const HostPreferenceManager& manager) {
    const auto provider = manager.providerProtocol();
    if (!provider) return std::nullopt;
    return provider->providerBundleIdentifier;
}

// One operation: load, then (stop only) save the flag and load again. It ends
// exactly once, through end(); whatever arrives afterwards is ignored.
class PreferenceOperation : public std::enable_shared_from_this<PreferenceOperation> {
public:
    PreferenceOperation(bool inspect, std::string expected, std::shared_ptr<SerializedHostPreferenceManager> manager,
                        HostCommandLine::Terminate terminate)
        : inspect_(inspect),
          expected_(std::move(expected)),
          manager_(std::move(manager)),
          terminate_(std::move(terminate)) {}

    bool ended() const noexcept { return ended_; }

    void end(std::string_view message, int status) {
        if (ended_) return;
        // Set before the call, so that an end() arriving while finish() runs is ignored as well.
        ended_ = true;
        HostCommandLine::finish(terminate_, message, status);
    }

    void load() {
        // The callback holds the operation strongly, so a completion that comes after run() has
        // given up still finds a live object and can see that it has ended.
        manager_->loadFromPreferences(
            [self = shared_from_this()](std::optional<NSError> error) { self->loaded(std::move(error)); });
    }

private:
    void loaded(std::optional<NSError> error) {
        if (ended_) return;
        if (error) return end(failure("Load failed: ", *error), HostCommandLine::statusFailed);
        const bool enabled = manager_->isEnabled();
        const auto provider = providerIdentifier(*manager_);
        const std::string providerText = provider ? text::escaped(*provider) : std::string("<nil>");
        HostCommandLine::log().log("CLI preferences loaded; enabled={}, provider={}", enabled, providerText);
        const std::string summary =
            fmt::format("enabled={}, provider={}, expected={}", enabled, providerText, expected_);
        // Inspection leaves before any ownership test, so another provider's preference is shown
        // and counts as success.
        if (inspect_) return end(summary, HostCommandLine::statusSucceeded);
        // Ownership is asked before the flag is looked at, so the "already disabled" text is only
        // given for a preference that mayManage() accepts.
        if (!DuskwayProxyOwnership::mayManage(provider, enabled, expected_)) {
            return end("Refusing to modify configuration: " + summary, HostCommandLine::statusFailed);
        }
        if (!enabled) return end(provider ? alreadyDisabledText : absentBeforeText, HostCommandLine::statusSucceeded);
        // Only the flag changes: provider, configuration and description go back as loaded.
        manager_->setEnabled(false);
        // A save under way is not taken back by a timeout: saved() then merely returns, so the
        // timeout line does not prove that the preference is unchanged.
        manager_->saveToPreferences(
            [self = shared_from_this()](std::optional<NSError> saveError) { self->saved(std::move(saveError)); });
    }

    void saved(std::optional<NSError> error) {
        if (ended_) return;
        if (error) return end(failure("Disable failed: ", *error), HostCommandLine::statusFailed);
        // The manager's own flag was set to false by loaded(), so without a fresh load the check
        // would only read that value back.
        manager_->loadFromPreferences(
            [self = shared_from_this()](std::optional<NSError> loadError) { self->reloaded(std::move(loadError)); });
    }

    void reloaded(std::optional<NSError> error) {
        if (ended_) return;
        if (error) return end(failure("Verification failed: ", *error), HostCommandLine::statusFailed);
        const ProviderSavedPreferenceEvidence evidence(expected_, providerIdentifier(*manager_), manager_->isEnabled(),
                                                       true);
        // Absence is tested first and counts as success under its own text. What is neither absent
        // nor verified fails, although the save itself reported no error.
        if (evidence.isAbsent()) return end(absentAfterText, HostCommandLine::statusSucceeded);
        if (evidence.verifiesSave(false)) return end(verifiedText, HostCommandLine::statusSucceeded);
        end(notVerifiedText, HostCommandLine::statusFailed);
    }

    const bool inspect_;
    const std::string expected_;
    const std::shared_ptr<SerializedHostPreferenceManager> manager_;
    const HostCommandLine::Terminate terminate_;
    bool ended_ = false;
};

}  // namespace

void ProxyPreferenceCommand::run(bool inspect, const Environment& environment) {
    environment.mainLoop.preconditionMainThread("ProxyPreferenceCommand::run");
    // Without the bundle's identifier there is no telling our preference from
    // another's: nothing is read, so nothing can be written.
    if (!environment.bundleIdentifier || environment.bundleIdentifier->empty()) {
        return HostCommandLine::finish(environment.terminate, missingIdentifierText, HostCommandLine::statusFailed);
    }
    // The expected provider is the bundle identifier plus the suffix: "org.example.host" gives
    // "org.example.host.dnsproxy".
    const auto operation = std::make_shared<PreferenceOperation>(
        inspect, *environment.bundleIdentifier + std::string(providerSuffix),
        SerializedHostPreferenceManager::create(environment.store, environment.mainLoop), environment.terminate);
    // Posted before load(), so that a load that never completes is bounded too. The loop below has
    // the same limit; whichever runs out first reports, and end() ignores the other.
    const auto watchdog = environment.mainLoop.postAfter(HostCommandLine::commandTimeoutSeconds, [operation] {
        operation->end(timeoutText, HostCommandLine::statusFailed);
    });
    operation->load();
    if (!HostCommandRunLoop::run(
            environment.mainLoop, [&] { return operation->ended(); }, HostCommandLine::commandTimeoutSeconds)) {
        operation->end(timeoutText, HostCommandLine::statusFailed);
    }
}

}  // namespace duskway
