// The menu bar: one ProviderPresentation derived from the application's state
// on every refresh, turned into the status item, the status line, the query
// statistics and the Mode items.

#include <fmt/format.h>

#include "Duskway/DuskwayApp.h"

namespace duskway {

namespace {

using platform::NSColor;
using MenuBarState = ProviderPresentation::MenuBarState;

// The switch has no default, so a compiler can warn when a new state lacks a case; unknown falls
// through to the grey below it.
NSColor dotColor(MenuBarState state) {
    switch (state) {
        case MenuBarState::ready: return NSColor::systemGreen;
        case MenuBarState::failed: return NSColor::systemRed;
        case MenuBarState::starting: return NSColor::systemYellow;
        case MenuBarState::unknown: break;
    }
    return NSColor::systemGray;
}

// Names the colours for the log, so its cases must stay in step with dotColor; otherwise the log
// reports a dot the user never saw.
std::string_view colourName(MenuBarState state) {
    switch (state) {
        case MenuBarState::ready: return "green";
        case MenuBarState::failed: return "red";
        case MenuBarState::starting: return "yellow";
        case MenuBarState::unknown: break;
    }
    return "grey";
}

std::vector<std::string> statisticsLines(const std::optional<ProviderDNSStatistics>& statistics) {
    // With no statistics the list has one line instead of six, and refreshQueryStatistics hides
    // the rows left over.
    if (!statistics) return {"DNS query stats: Unavailable"};
    // The average can be missing even when the counters exist; it then shows as a dash rather than
    // as zero. A value of 12.34 prints as "12.3 ms".
    const auto average = statistics->averageMilliseconds();
    // fmt never follows the process locale, so the decimal point stays a point.
    return {
        fmt::format("Queries accepted: {}", statistics->accepted()),
        fmt::format("Responses written: {}", statistics->written()),
        fmt::format("Failed / timed out: {}", statistics->failed()),
        fmt::format("Cancelled: {}", statistics->cancelled()),
        "Avg response time · last 5 min: " + (average ? fmt::format("{:.1f} ms", *average) : std::string("—")),
        fmt::format("Currently in flight: {}", statistics->inFlight()),
    };
}

}  // namespace

// Built afresh from the members on each call. The live part is whatever livePresentation_ last
// held, so callers that want current freshness copy the keeper's observation into it first, as
// pollStatus does.
ProviderPresentation DuskwayApp::presentation() const {
    using Saved = ProviderPresentation::SavedPreferences;
    // The order of the tests decides: absence wins over ownership, ownership over the enabled
    // flag, and a disabled preference is reported as disabled even if a mode is still stored. Only
    // an owned preference that is not known to be disabled gets as far as savedMode_.
    const Saved saved = [&] {
        if (savedAbsent_) return Saved::absent();
        if (!savedOwned_) return savedEnabled_ ? Saved::foreign() : Saved::unknown();
        if (savedEnabled_ == false) return Saved::owned(ProviderPresentation::Mode::disabled);
        return savedMode_ ? Saved::owned(*savedMode_) : Saved::ownedEnabledUnclassified();
    }();
    return ProviderPresentation(requestedMode_, saved, approval_, readiness_.status(), livePresentation_);
}

// Everything shown here comes from the single presentation taken at the top, so the dot, the texts
// and the details cannot contradict each other within one refresh. Views that do not exist are
// skipped, which lets this run whether or not the menu has been built.
void DuskwayApp::refreshEvidence() {
    const auto p = presentation();
    const auto state = p.menuBarState();
    const auto& live = p.live;
    // Only a change of the dot's state is logged, since this runs on every poll. A new tor or mode
    // value that leaves the dot as it was adds no line here; consumeStatus logs those changes.
    if (lastLoggedMenuBarState_ != state) {
        lastLoggedMenuBarState_ = state;
        log_.log("Status UI mapping: dot={}, freshness={}, mode={}, proxy={}, runtime={}, tor={}. Daemon report only; "
                 "protection unverified.",
                 colourName(state), ProviderPresentation::rawValue(live.freshness()), rawValue(live.mode()),
                 ProviderPresentation::rawValue(live.proxy()), ProviderPresentation::rawValue(live.runtime()),
                 ProviderPresentation::rawValue(live.tor()));
    }
    const auto status = p.menuBarStatus();
    if (menuStatusItem_) menuStatusItem_->setTitle("Status: " + status);
    refreshQueryStatistics();

    if (statusItem_) {
        auto& button = statusItem_->button();
        // The button shows only an image, so this sentence is the sole text for the tooltip and
        // for screen readers, which cannot tell the colour of the dot.
        const auto description = "Duskway: " + status + ". Daemon report only; routing / protection unverified.";
        button.setTitle("");
        button.setImage(gateIcon(dotColor(state)));
        button.setImagePosition(platform::NSCellImagePosition::imageOnly);
        button.setToolTip(description);
        button.setAccessibilityLabel(description);
        button.setAccessibilityHelp(
            "Open Preferences for Details / Recovery, including inspection and Disable proxy. The dot reports "
            "daemon health only, not protection.");
    }

    // The two summaries are stored before the menu items are looked at, so they are current even
    // when no item exists.
    savedSummary_ = p.savedSummary();
    approvalSummary_ = p.approvalSummary();
    if (savedItem_) savedItem_->setTitle(savedSummary_);
    if (approvalItem_) approvalItem_->setTitle(approvalSummary_);
    if (requestedItem_) requestedItem_->setTitle(p.requestedSummary());
    if (liveItem_) liveItem_->setTitle(p.liveSummary());

    // Matched by index with modeItems(): disabled, enabled, strict. Changing the order or number
    // on one side only would put a title and check mark on the wrong item, or read past this
    // array.
    const std::shared_ptr<platform::NSMenuItem> modeViews[] = {disabledItem_, enabledItem_, strictItem_};
    const auto modeItems = p.modeItems();
    for (std::size_t i = 0; i < modeItems.size(); ++i) {
        const auto& item = modeViews[i];
        if (!item) continue;
        item->setTitle(std::string(ProviderPresentation::rawValue(modeItems[i].mode)));
        item->setState(modeItems[i].isChecked ? platform::NSControlStateValue::on : platform::NSControlStateValue::off);
        // Behind an open question no mode is taken (one question at a time).
        item->setEnabled(modeItems[i].isAvailable && !isAskingQuestion());
        item->setToolTip(modeItems[i].explanation);
    }
    refreshDetails(p);
}

void DuskwayApp::refreshQueryStatistics() {
    // Without a keeper, before setup or after termination, the statistics are empty and the menu
    // says they are unavailable.
    const auto lines = statisticsLines(statusOwner_ ? statusOwner_->statistics() : std::nullopt);
    // Rows are reused rather than rebuilt. With the single "Unavailable" line, row 0 is shown and
    // the rows from 1 on are hidden; once six lines return, the same rows reappear with new
    // titles.
    for (std::size_t i = 0; i < queryStatisticsItems_.size(); ++i) {
        const auto& item = queryStatisticsItems_[i];
        item->setHidden(i >= lines.size());
        if (i < lines.size()) item->setTitle(lines[i]);
    }
}

// Draws in an 18 by 18 square, symmetric about x = 9: the beam runs from 1.5 to 16.5 and the posts
// end at 4 and 14. Keep that sum of 18 when moving a point.
platform::NSImage DuskwayApp::gateIcon(NSColor dot) {
    platform::NSImage image({18, 18}, false);
    platform::NSBezierPath gate;
    gate.lineWidth = 1.7;
    gate.lineCapStyle = platform::NSLineCapStyle::round;
    gate.move({1.5, 15.5});
    gate.curve({16.5, 15.5}, {6.0, 13.8}, {12.0, 13.8});
    gate.move({3.0, 11.5});
    gate.line({15.0, 11.5});
    gate.move({5.0, 14.5});
    gate.line({4.0, 2.0});
    gate.move({13.0, 14.5});
    gate.line({14.0, 2.0});
    image.stroke(std::move(gate), NSColor::labelColor);
    // The oval spans 6.5 to 11.5 across and 5 to 10 in height, so its centre is (9, 7.5). The
    // crossbar at 11.5, stroked 1.7 wide, reaches down to 10.65, which leaves 0.65 free above the
    // dot.
    image.fillOval({{6.5, 5.0}, {5.0, 5.0}}, dot);
    // AppKit draws a template image in one tint and ignores its colours, which would lose the
    // meaning of the dot.
    image.isTemplate = false;
    return image;
}

}  // namespace duskway
