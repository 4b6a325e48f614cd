// The user's mode changes. A change to Enabled or Strict always runs in two
// verified halves: the saved preference is first disabled and read back, and
// only then is the new configuration saved enabled and read back. Nothing is
// enabled without the user's confirmation.

#include "Duskway/DuskwayApp.h"
#include "Shared/DuskwaySafetyPolicy.h"

namespace duskway {

namespace {

constexpr std::string_view setupFirstText =
    "Extension setup pending for this build. Complete Set Up / Update DNS Extension before enabling interception.";
constexpr std::string_view notSavedOrAppliedText =
    "DNS server not saved or applied. Enter a numeric non-loopback unicast address without a port.";

}  // namespace

void DuskwayApp::enable() { requestModeAction(DuskwayConfiguration::RoutingMode::enabled); }

void DuskwayApp::strict() { requestModeAction(DuskwayConfiguration::RoutingMode::strict); }

void DuskwayApp::applyEnabledPreferences() { applyPreferences(DuskwayConfiguration::RoutingMode::enabled); }

void DuskwayApp::applyStrictPreferences() { applyPreferences(DuskwayConfiguration::RoutingMode::strict); }

void DuskwayApp::applyPreferences(DuskwayConfiguration::RoutingMode mode) {
    if (busy_ || terminationPending_) return;
    if (distributionSetupPending_) {
        bringPreferencesToFront();
        show(std::string(setupFirstText));
        return;
    }
    requestModeAction(mode);
}

void DuskwayApp::requestModeAction(DuskwayConfiguration::RoutingMode mode) {
    if (!DuskwaySafetyPolicy::testForwardingAllowed) {
        show("TEST forwarding is locked after the connectivity incident. Verified activation, live readiness and "
             "recovery checks are required before another interception test. No preferences changed.");
        return;
    }
    if (terminationPending_ || busy_) return;
    if (distributionSetupPending_) {
        bringPreferencesToFront();
        show(std::string(setupFirstText));
        return;
    }
    if (!upstreamPreferences_.save(host_->stringValue(), "53")) {
        show(std::string(notSavedOrAppliedText));
        return;
    }
    const auto saved = upstreamPreferences_.load();
    if (saved.kind != HostUpstreamPreferences::Load::Kind::valid) return;
    const platform::PropertyValue::Dict dictionary{
        {"upstreamHost", saved.configuration->upstreamHost()},
        {"upstreamPort", static_cast<std::int64_t>(saved.configuration->upstreamPort())},
        {"routingMode", std::string(rawValue(mode))},
    };
    auto configuration = DuskwayConfiguration::make(&dictionary);
    if (!configuration) {
        show(std::string(notSavedOrAppliedText));
        return;
    }
    const auto intent = recoveryIntent_;
    const bool confirmed = confirm(mode == DuskwayConfiguration::RoutingMode::strict
                                       ? "Save and enable Strict-mode DNS through Tor without direct fallback?"
                                       : "Save and enable DNS through Tor with direct fallback?");
    if (!confirmed) {
        show("DNS server saved locally; apply canceled. Existing forwarding is unchanged.");
        return;
    }
    // The dialog ran the loop: another mode action or a quit may have come meanwhile.
    if (terminationPending_ || recoveryIntent_ != intent) return;
    requestMode(std::move(configuration).value());
}

void DuskwayApp::requestMode(DuskwayConfiguration configuration) {
    if (terminationPending_) return;
    recoveryIntent_ = platform::Uuid::random();
    pendingModeConfiguration_ = std::move(configuration);
    beginDisableWorkflow();
}

void DuskwayApp::disable() {
    recoveryIntent_ = platform::Uuid::random();
    pendingModeConfiguration_.reset();
    requestedMode_ = ProviderPresentation::Mode::disabled;
    beginDisableWorkflow();
}

void DuskwayApp::beginDisableWorkflow() {
    if (!busy_) {
        if (!setBusy(true)) return;
        workflowActive_ = true;
        execute(readiness_.userDisable());
    } else if (workflowActive_) {
        execute(readiness_.userDisable());
    } else {
        queuedDisable_ = true;
        show("Disable queued behind an unfinished operation. No disabled state acknowledged. Use System Settings if "
             "the barrier never finishes.");
    }
}

void DuskwayApp::startEnableWorkflow(const DuskwayConfiguration& configuration) {
    if (busy_ || !setBusy(true)) return;
    workflowConfiguration_ = configuration;
    requestedMode_ = configuration.routingMode() == DuskwayConfiguration::RoutingMode::strict
                         ? ProviderPresentation::Mode::strict
                         : ProviderPresentation::Mode::enabled;
    workflowActive_ = true;
    observationFloor_.reset();
    observationBaseline_ = latestStatusSnapshot_;
    boundStatusIdentity_.reset();
    // The configuration was validated when the user asked for it.
    auto effects = readiness_.enable(configuration, ProviderReadiness::Mode::production,
                                     [](const DuskwayConfiguration&) { return std::optional<int>(); });
    if (!effects) {
        workflowActive_ = false;
        setBusy(false);
        return;
    }
    execute(*effects);
}

void DuskwayApp::saveLocalUpstream() {
    if (upstreamPreferences_.save(host_->stringValue(), "53")) {
        show("DNS server saved locally using port 53. Address format checked; reachability not checked. Existing "
             "forwarding is unchanged. Use Save & Apply to restart with this server.");
    } else {
        show("DNS server not saved. Use a numeric non-loopback unicast IPv4/IPv6 address without a port. Previous "
             "save retained; forwarding unchanged.");
    }
}

}  // namespace duskway
