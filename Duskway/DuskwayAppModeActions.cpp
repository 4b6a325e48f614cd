// The user's mode changes. A change to Enabled or Strict always runs in two
// verified halves: the saved preference is first disabled and read back, and
// only then is the new configuration saved enabled and read back. Nothing is
// enabled without the user's confirmation.

#include "Duskway/DuskwayApp.h"
#include <fmt/format.h>

#include "Shared/DuskwaySafetyPolicy.h"
#include "Shared/PlatformVocabulary.h"
#include "base/text.h"

namespace duskway {

namespace {

constexpr std::string_view setupFirstText =
    "Extension setup pending for this build. Complete Set Up / Update DNS Extension before enabling interception.";
constexpr std::string_view notSavedOrAppliedText =
    "DNS server not saved or applied. Enter a numeric non-loopback unicast address without a port.";
constexpr std::string_view dnsPortText = HostUpstreamPreferences::dnsPortText;

// A refused save whose fault is in the Tor DNS servers list says so and names
// the entry, rather than pointing at the fallback address field; none when the
// list is empty or every entry passes (the fallback field's own texts apply).
std::optional<std::string> torListProblem(std::string_view listText, std::string_view refused) {
    const auto entries = HostUpstreamPreferences::listEntries(listText);
    if (entries.empty()) return std::nullopt;
    platform::PropertyValue::List all;
    for (const auto& entry : entries) {
        const platform::PropertyValue::Dict alone{
            {"routingMode", "strict"},
            {"torUpstreams", platform::PropertyValue::List{HostUpstreamPreferences::torListEntry(entry)}}};
        if (!DuskwayConfiguration::make(&alone)) {
            return fmt::format("Tor DNS servers list {}: \"{}\" is not a hostname, v3 .onion name or non-loopback "
                               "IP address. Enter one per line, without a port. Previous save retained; forwarding "
                               "unchanged.",
                               refused, HostUpstreamPreferences::quotedEntry(entry));
        }
        all.emplace_back(HostUpstreamPreferences::torListEntry(entry));
    }
    const platform::PropertyValue::Dict list{{"routingMode", "strict"}, {"torUpstreams", std::move(all)}};
    if (DuskwayConfiguration::make(&list)) return std::nullopt;
    return fmt::format("Tor DNS servers list {}: enter 1 to 16 different servers, one per line. Previous save "
                       "retained; forwarding unchanged.",
                       refused);
}

}  // namespace

// With a Tor server list the draft keeps the list and, when one is typed, the
// fallback address; without one the fallback address is the only server.
Expected<void, HostUpstreamPreferences::SaveError> DuskwayApp::saveUpstream(DuskwayConfiguration::RoutingMode mode) {
    const auto& host = host_->stringValue();
    const auto entries = HostUpstreamPreferences::listEntries(torServers_->string());
    if (entries.empty()) return upstreamPreferences_.save(host, dnsPortText);
    std::string list;
    for (const auto& entry : entries) list += HostUpstreamPreferences::torListEntry(entry) + "\n";
    return upstreamPreferences_.save(list, host, host.empty() ? std::string_view() : dnsPortText, mode);
}

// A configuration whose Tor servers are its direct server alone is the
// single-server form; any other keeps its Tor list.
bool DuskwayApp::hasTorList(const DuskwayConfiguration& configuration) {
    const auto& direct = configuration.directUpstream();
    return !direct || configuration.torUpstreams() != std::vector<std::string>{*direct};
}

platform::PropertyValue::Dict DuskwayApp::providerConfiguration(const DuskwayConfiguration& configuration,
                                                                DuskwayConfiguration::RoutingMode mode) {
    const auto& direct = configuration.directUpstream();
    if (!hasTorList(configuration)) {
        return {
            {"upstreamHost", configuration.upstreamHost()},
            {"upstreamPort", static_cast<std::int64_t>(configuration.upstreamPort())},
            {"routingMode", std::string(rawValue(mode))},
        };
    }
    platform::PropertyValue::Dict dictionary{
        {"torUpstreams",
         platform::PropertyValue::List(configuration.torUpstreams().begin(), configuration.torUpstreams().end())},
        {"routingMode", std::string(rawValue(mode))},
    };
    if (direct) {
        dictionary.insert_or_assign("directUpstreamHost", configuration.upstreamHost());
        dictionary.insert_or_assign("directUpstreamPort", static_cast<std::int64_t>(configuration.upstreamPort()));
    }
    return dictionary;
}

void DuskwayApp::enable() { requestModeAction(DuskwayConfiguration::RoutingMode::enabled); }

void DuskwayApp::strict() { requestModeAction(DuskwayConfiguration::RoutingMode::strict); }

void DuskwayApp::applyEnabledPreferences() { applyPreferences(DuskwayConfiguration::RoutingMode::enabled); }

void DuskwayApp::applyStrictPreferences() { applyPreferences(DuskwayConfiguration::RoutingMode::strict); }

void DuskwayApp::applyPreferences(DuskwayConfiguration::RoutingMode mode) {
    if (busy_ || terminationPending_ || refusedWhileAsking("Save & Apply")) return;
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
    // While another operation runs the choice is still asked and, once
    // confirmed, queued as the latest one (requestMode).
    if (terminationPending_ || refusedWhileAsking("Mode change")) return;
    if (distributionSetupPending_) {
        bringPreferencesToFront();
        show(std::string(setupFirstText));
        return;
    }
    if (!saveUpstream(mode)) {
        show(
            torListProblem(torServers_->string(), "not saved or applied").value_or(std::string(notSavedOrAppliedText)));
        return;
    }
    const auto saved = upstreamPreferences_.load();
    if (saved.kind != HostUpstreamPreferences::Load::Kind::valid) return;
    const auto dictionary = providerConfiguration(*saved.configuration, mode);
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

// The last confirmed choice wins: it replaces any queued earlier one and is
// carried out once what runs now has ended, Disable first as always. Behind a
// mode workflow the Disable joins it at once (the executor runs it when the
// write in flight has ended); behind another operation it waits for its end.
void DuskwayApp::requestMode(DuskwayConfiguration configuration) {
    if (terminationPending_) return;
    recoveryIntent_ = platform::Uuid::random();
    outstandingNoticeShown_ = false;
    const bool replaced = pendingModeConfiguration_.has_value();
    const std::string mode(modeName(configuration));
    pendingModeConfiguration_ = std::move(configuration);
    if (!busy_) return beginDisableWorkflow();
    show(fmt::format("{} confirmed while another operation runs: it is carried out when that ends (Disable first, "
                     "then {}).{}",
                     mode, mode, replaced ? " It replaces the choice queued before." : ""));
    if (workflowActive_) {
        execute(readiness_.userDisable());
    } else {
        queuedDisable_ = true;
    }
}

// Always accepted, except behind an open question: the answer must be carried
// out as the user gave it, not overtaken by an action taken while it was asked.
void DuskwayApp::disable() {
    if (refusedWhileAsking("Disable")) return;
    recoveryIntent_ = platform::Uuid::random();
    outstandingNoticeShown_ = false;
    if (pendingModeConfiguration_) {
        show(fmt::format("Disabled chosen: the queued change to {} is dropped.", modeName(*pendingModeConfiguration_)));
    }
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
        static constexpr auto queuedText =
            vocabulary::join("Disable queued behind an unfinished operation. No disabled state acknowledged. Use ",
                             vocabulary::recoveryCommand, " if the barrier never finishes.");
        show(std::string(queuedText));
    }
}

std::string DuskwayApp::abandonPendingModeChange(std::string_view why) {
    if (!pendingModeConfiguration_) return {};
    const auto mode = modeName(*pendingModeConfiguration_);
    pendingModeConfiguration_.reset();
    return fmt::format(" The change to {} was abandoned: {}, so nothing was enabled.", mode, why);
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
    // Strict asks the least of a Tor list (no fallback address); each apply
    // saves the draft again in its own mode.
    if (saveUpstream(DuskwayConfiguration::RoutingMode::strict)) {
        show("DNS server saved locally using port 53. Address format checked; reachability not checked. Existing "
             "forwarding is unchanged. Use Save & Apply to restart with this server.");
    } else {
        show(torListProblem(torServers_->string(), "not saved")
                 .value_or("DNS server not saved. Use a numeric non-loopback unicast IPv4/IPv6 address without a "
                           "port. Previous save retained; forwarding unchanged."));
    }
}

}  // namespace duskway
