// The Preferences window, and the two channels every action talks to the user
// through: show() and confirm().

#include <limits>

#include "Duskway/DuskwayApp.h"
#include "Platform/AppKit/NSAlert.h"
#include "Shared/PlatformVocabulary.h"

#ifndef DUSKWAY_CLOUDFLARE_ONION_HOST
#error "DUSKWAY_CLOUDFLARE_ONION_HOST is a build setting"
#endif

namespace duskway {

namespace {

using platform::NSTextField;

constexpr std::string_view onionHost = DUSKWAY_CLOUDFLARE_ONION_HOST;
// A v3 onion service name: 56 base32 characters and ".onion".
static_assert(onionHost.size() == 62 && onionHost.substr(56) == ".onion");

constexpr platform::NSSize windowSize{560, 700};
constexpr double stackSpacing = 12;
constexpr double stackInset = 20;
constexpr double fieldWidth = 480;
constexpr double torListHeight = 110;
constexpr double torListMinimumHeight = 100;

constexpr auto confirmationNote = vocabulary::join(
    "This changes only Duskway's system-extension/proxy configuration. Recovery: use Disable proxy here, or "
    "disable this DNS proxy with ",
    vocabulary::recoveryCommand, ". Native network DNS settings are never rewritten.");
constexpr auto setupGuide = vocabulary::join(
    "Install as ", vocabulary::requiredPlace, ", then set up the DNS extension and approve it in ",
    vocabulary::approvalPlace,
    ". Setup and updates leave interception disabled. After setup, select Enabled (Tor with direct fallback) or "
    "Strict (Tor only). Existing localhost DNS/legacy bridge installations must be recovered separately before "
    "migration.");

// The longest prefix of `text` within `limit` bytes that ends on a whole UTF-8 character.
std::string utf8Prefix(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The list as the window shows it: one host per line.
std::string torServerLines(const DuskwayConfiguration& configuration) {
    std::string lines;
    for (const auto& entry : configuration.torUpstreams()) {
        if (!lines.empty()) lines += '\n';
        lines += HostUpstreamPreferences::torListHost(entry);
    }
    return lines;
}

}  // namespace

std::string_view DuskwayApp::cloudflareOnionHost() { return onionHost; }

std::shared_ptr<NSTextField> DuskwayApp::wrappingLabel(std::string text) {
    return toolkit_.makeTextField(NSTextField::Kind::wrappingLabel, std::move(text));
}

std::shared_ptr<platform::NSButton> DuskwayApp::button(std::string title, void (DuskwayApp::*action)()) {
    platform::NSAction body;
    if (action) body = weakly([action](DuskwayApp& app) { (app.*action)(); });
    return toolkit_.makeButton(std::move(title), std::move(body));
}

void DuskwayApp::createPreferencesWindow() {
    if (preferencesWindow_) return;

    auto stack = toolkit_.makeStackView(platform::NSUserInterfaceLayoutOrientation::vertical);
    stack->setAlignment(platform::NSLayoutAttribute::leading);
    stack->setSpacing(stackSpacing);
    stack->setEdgeInsets({stackInset, stackInset, stackInset, stackInset});

    stack->addArrangedSubview(wrappingLabel(std::string(setupGuide)));
    stack->addArrangedSubview(button("Set Up / Update DNS Extension…", &DuskwayApp::setupDistributionExtension));
    stack->addArrangedSubview(button("Disable DNS Proxy", &DuskwayApp::disable));
    stack->addArrangedSubview(button("Deactivate Extension for Removal…", &DuskwayApp::uninstall));
    stack->addArrangedSubview(output_);

    auto heading = toolkit_.makeTextField(NSTextField::Kind::label, "Tor DNS servers");
    heading->setFont(platform::NSFont::boldSystemFont(20));
    stack->addArrangedSubview(heading);
    stack->addArrangedSubview(wrappingLabel(
        "One hostname or IP address per line, without a port. Supports v3 .onion services. DNS uses standard port "
        "53 through Tor (TCP). DNS over TLS and HTTPS are not currently supported."));

    torServers_->setFont(platform::NSFont::monospacedSystemFont(12, platform::NSFont::Weight::regular));
    torServers_->setAutomaticQuoteSubstitutionEnabled(false);
    torServers_->setAutomaticDashSubstitutionEnabled(false);
    torServers_->setAccessibilityLabel("Tor DNS servers, one per line");
    torServers_->setMinSize({0, torListMinimumHeight});
    torServers_->setMaxSize({std::numeric_limits<double>::max(), std::numeric_limits<double>::max()});
    auto torScroll = toolkit_.makeScrollView();
    torScroll->setHasVerticalScroller(true);
    torScroll->setBorderType(platform::NSBorderType::bezelBorder);
    torScroll->setFixedWidth(fieldWidth);
    torScroll->setFixedHeight(torListHeight);
    torScroll->setDocumentView(torServers_);
    stack->addArrangedSubview(torScroll);

    stack->addArrangedSubview(button("Use Cloudflare onion resolver", &DuskwayApp::useCloudflareOnion));
    stack->addArrangedSubview(wrappingLabel(
        "Cloudflare's onion resolver is experimental. Selecting it edits the list only; it does not save, apply, "
        "or test connectivity."));
    stack->addArrangedSubview(toolkit_.makeTextField(
        NSTextField::Kind::label, "Direct fallback — numeric IP (required for Enabled; never used in Strict)"));

    host_->setPlaceholderString("Optional direct fallback IP address");
    host_->setAccessibilityLabel("Direct fallback IP address");
    host_->setFixedWidth(fieldWidth);
    stack->addArrangedSubview(host_);

    auto row = toolkit_.makeStackView(platform::NSUserInterfaceLayoutOrientation::horizontal);
    const std::pair<const char*, void (DuskwayApp::*)()> saveButtons[] = {
        {"Save", &DuskwayApp::saveLocalUpstream},
        {"Save & Apply Enabled…", &DuskwayApp::applyEnabledPreferences},
        {"Save & Apply Strict…", &DuskwayApp::applyStrictPreferences},
    };
    for (const auto& [title, method] : saveButtons) {
        auto action = button(title, method);
        actions_.push_back(action);
        row->addArrangedSubview(action);
    }
    stack->addArrangedSubview(row);
    stack->addArrangedSubview(wrappingLabel(
        "Save keeps settings locally without changing forwarding. Enabled requires a separate numeric direct "
        "fallback; onion/hostname endpoints never go directly. Save & Apply (and menu mode actions) saves these "
        "fields, asks for confirmation, then restarts the selected mode. Restarting is not continuously "
        "fail-closed. No separate reachability check is performed here; runtime health is reported in the menu."));
    preferencesOutput_->setSelectable(true);
    stack->addArrangedSubview(preferencesOutput_);

    auto window =
        toolkit_.makeWindow(windowSize, platform::NSWindowStyleMask::titled | platform::NSWindowStyleMask::closable |
                                            platform::NSWindowStyleMask::miniaturizable);
    window->setTitle(std::string(windowTitle));
    window->setReleasedWhenClosed(false);
    auto content = toolkit_.makeScrollView();
    content->setHasVerticalScroller(true);
    content->setDocumentView(stack);
    window->setContentView(content);
    window->center();
    preferencesWindow_ = window;

    prefillFromSavedUpstream();
}

void DuskwayApp::prefillFromSavedUpstream() {
    const auto saved = upstreamPreferences_.load();
    switch (saved.kind) {
        case HostUpstreamPreferences::Load::Kind::valid: {
            const auto& configuration = *saved.configuration;
            host_->setStringValue(configuration.upstreamHost());
            port_->setStringValue("53");
            if (hasTorList(configuration)) {
                torServers_->setString(torServerLines(configuration));
            }
            break;
        }
        case HostUpstreamPreferences::Load::Kind::absent: break;
        case HostUpstreamPreferences::Load::Kind::invalid:
            show("Local upstream draft is invalid. Enter a numeric non-loopback unicast address, then save again. No "
                 "proxy preferences changed.");
            break;
    }
}

void DuskwayApp::openPreferences() { bringPreferencesToFront(); }

void DuskwayApp::show(const std::string& message) {
    log_.log("{}", message);
    output_->setStringValue(message);
    preferencesOutput_->setStringValue(message);
    refreshEvidence();
}

bool DuskwayApp::confirm(const std::string& message) {
    return askQuestion(Question::confirmation, [this, &message] {
        if (confirmAction_) return confirmAction_(message);
        auto alert = toolkit_.makeAlert();
        alert->setMessageText(message);
        alert->setInformativeText(std::string(confirmationNote));
        alert->addButton("Continue");
        alert->addButton("Cancel");
        const bool approved = alert->runModal() == 0;
        log_.log("Confirmation: {}; approved={}", message, approved ? 1 : 0);
        return approved;
    });
}

// An alert runs the loop: without this, the tray menu would open a second
// question on top of the first, and the later answer would silently undo the
// earlier one.
bool DuskwayApp::askQuestion(Question kind, const std::function<bool()>& ask) {
    if (isAskingQuestion()) {
        log_.log("Question refused: another question is open");
        return false;
    }
    openQuestion_ = kind;
    applyActionEnablement();
    refreshEvidence();
    const bool answer = ask();
    openQuestion_ = Question::none;
    applyActionEnablement();
    refreshEvidence();
    return answer;
}

bool DuskwayApp::refusedWhileAsking(std::string_view what) {
    if (!isAskingQuestion()) return false;
    log_.log("{} refused: a question is open; answer it first", what);
    return true;
}

void DuskwayApp::useCloudflareOnion() {
    torServers_->setString(std::string(onionHost));
    preferencesOutput_->setStringValue(
        "Cloudflare experimental onion resolver selected. Not saved, applied, or checked.");
}

void DuskwayApp::copySanitizedDiagnostics() {
    auto text = utf8Prefix(presentation().diagnosticCopyText() + "\n" + hostWorkflowSummary(),
                           ProviderPresentation::maximumDiagnosticBytes);
    auto& pasteboard = toolkit_.generalPasteboard();
    pasteboard.clearContents();
    pasteboard.setString(std::move(text));
    show("Copied sanitized status summary. No queries, paths, upstreams, raw errors or peer identifiers included; "
         "live status remains unavailable.");
}

}  // namespace duskway
