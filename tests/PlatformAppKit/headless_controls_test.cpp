/*
 * Exercises headless menus, buttons, text controls, windows, the pasteboard and status items as a
 * user would reach them. Tests build controls with the toolkit's make functions, then find them
 * through headless, window or a recorder's lookups to click, type or inspect. A click or key
 * equivalent only posts its action to the manual loop, so tests check the return value first and
 * the effect after runUntilIdle. The fixture's ran list shows which actions ran and in what order.
 * One test owns its toolkit directly, because it must destroy it while posted work is waiting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessToolkit.h"
#include "Platform/Dispatch/ManualMainLoop.h"
#include "tests/support/HeadlessDesktop.h"

namespace headless_controls_test {

using platform::NSStandardEditAction;
using platform::NSTextField;

// Counts last-window notices and ignores the other events; the lifetime test registers it through
// setEvents and expects the count to stay at 0.
struct RecordedEvents final : platform::AppKitEvents {
    void reopenRequested() override {}
    void lastWindowClosed() override { ++lastWindowClosedCount; }
    void terminationRequested() override {}
    int lastWindowClosedCount = 0;
};

class HeadlessControlsTest : public ::testing::Test {
protected:
    duskway::testing::HeadlessDesktop desktop;
    // Refers into desktop, so it must stay declared after it.
    platform::HeadlessToolkit& toolkit = desktop.toolkit;
    std::vector<std::string> ran;

    std::shared_ptr<platform::NSMenuItem> item(const std::string& title, std::string key = "") {
        auto made = toolkit.makeMenuItem(title, std::move(key));
        // The title is captured by value, because the caller's string may be gone by the time the
        // loop runs the action.
        made->setAction([this, title] { ran.push_back(title); });
        return made;
    }
};

TEST_F(HeadlessControlsTest, ChoosingAnItemPostsItsActionUnlessTheUserCouldNotReachIt) {
    auto menu = toolkit.makeMenu("status");
    auto enabled = item("Enabled");
    auto disabled = item("Strict");
    disabled->setEnabled(false);
    auto hidden = item("Hidden");
    hidden->setHidden(true);
    auto separator = toolkit.makeSeparatorItem();
    for (const auto& each : {enabled, disabled, hidden, separator}) menu->addItem(each);
    auto& recorder = platform::headless(*menu);

    EXPECT_TRUE(recorder.item("Enabled").perform());
    EXPECT_TRUE(ran.empty()) << "the action must not run inside the click";
    // A refused perform returns false and posts nothing: after the loop has run, ran holds Enabled
    // alone.
    EXPECT_FALSE(recorder.item("Strict").perform());
    EXPECT_FALSE(recorder.item("Hidden").perform());
    EXPECT_FALSE(platform::headless(*separator).perform());
    desktop.loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Enabled"}));

    // Enabled again later, it works; the action in force at the click is the one posted.
    disabled->setEnabled(true);
    EXPECT_TRUE(recorder.item("Strict").perform());
    // Replaced between the click and the loop run, so this action must not be the one that runs:
    // ran gains Strict, not replaced.
    disabled->setAction([this] { ran.push_back("replaced"); });
    desktop.loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Enabled", "Strict"}));
}

TEST_F(HeadlessControlsTest, AButtonClickIsRefusedWhileDisabledAndPostedOtherwise) {
    auto button = toolkit.makeButton("Save", [this] { ran.push_back("Save"); });
    auto& recorder = platform::headless(*button);
    button->setEnabled(false);
    EXPECT_FALSE(recorder.click());
    // Draining the loop here shows that the refused click left nothing behind to run once the
    // button is enabled.
    desktop.loop.runUntilIdle();
    EXPECT_TRUE(ran.empty());
    button->setEnabled(true);
    EXPECT_TRUE(recorder.click());
    EXPECT_TRUE(ran.empty());
    desktop.loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Save"}));
}

TEST_F(HeadlessControlsTest, EditItemsGoToTheFirstResponder) {
    auto copy = toolkit.makeMenuItem("Copy", "c");
    copy->setEditAction(NSStandardEditAction::copy);
    auto selectAll = toolkit.makeMenuItem("Select All", "a");
    selectAll->setEditAction(NSStandardEditAction::selectAll);
    auto edit = toolkit.makeMenu("Edit");
    edit->addItem(copy);
    edit->addItem(selectAll);

    // Performed in the reverse of menu order, so the recorded list shows the order of the clicks
    // and not that of the items.
    EXPECT_TRUE(platform::headless(*edit).item("Select All").perform());
    EXPECT_TRUE(platform::headless(*edit).item("Copy").perform());
    EXPECT_TRUE(toolkit.editActions().empty());
    desktop.loop.runUntilIdle();
    EXPECT_EQ(toolkit.editActions(),
              (std::vector<NSStandardEditAction>{NSStandardEditAction::selectAll, NSStandardEditAction::copy}));
    EXPECT_EQ(copy->keyEquivalent(), "c");
}

TEST_F(HeadlessControlsTest, MenusAreFoundByTitleAndShowOnlyWhatIsVisible) {
    auto menu = toolkit.makeMenu("status");
    auto mode = toolkit.makeMenu("");
    mode->addItem(item("Enabled"));
    mode->addItem(item("Strict"));
    auto modeItem = toolkit.makeMenuItem("Mode", "");
    modeItem->setSubmenu(mode);
    auto stats = item("Queries accepted: 3");
    stats->setHidden(true);
    menu->addItem(item("Status: Waiting for extension status"));
    menu->addItem(toolkit.makeSeparatorItem());
    menu->addItem(stats);
    menu->addItem(modeItem);
    auto unattached = item("Inspect saved configuration");

    auto& recorder = platform::headless(*menu);
    // A separator is listed as a dash and the hidden statistics item is left out. The submenu's
    // own titles are not listed, only the Mode item that holds them.
    EXPECT_EQ(recorder.visibleTitles(),
              (std::vector<std::string>{"Status: Waiting for extension status", "-", "Mode"}));
    // The state set through the recorder shows on the item in mode itself, so both refer to the
    // same item.
    recorder.item("Mode").submenuRecorder().item("Strict").setState(platform::NSControlStateValue::on);
    EXPECT_EQ(mode->items()[1]->state(), platform::NSControlStateValue::on);
    EXPECT_EQ(recorder.findItem("Inspect saved configuration"), nullptr);
    EXPECT_FALSE(platform::headless(*unattached).isInMenu());
    // Written out in place of EXPECT_THROW so that the message can be checked for the title that
    // was looked up.
    try {
        recorder.item("Quit Duskway");
        ADD_FAILURE() << "found a missing item";
    } catch (const std::out_of_range& missing) {
        EXPECT_NE(std::string(missing.what()).find("Quit Duskway"), std::string::npos) << missing.what();
    }
    // This item exists but has no submenu, which throws the same type as a missing title.
    EXPECT_THROW(recorder.item("Status: Waiting for extension status").submenuRecorder(), std::out_of_range);
}

TEST_F(HeadlessControlsTest, TheMainMenusKeyEquivalentChoosesTheItemTheUserCouldReach) {
    EXPECT_FALSE(toolkit.performMainMenuKeyEquivalent("q")) << "no main menu yet";
    auto quit = item("Quit Duskway", "q");
    auto preferences = item("Preferences…", ",");
    auto copy = toolkit.makeMenuItem("Copy", "c");
    copy->setEditAction(NSStandardEditAction::copy);
    auto close = item("Close", "w");
    auto applicationMenu = toolkit.makeMenu("");
    for (const auto& each : {quit, preferences, copy}) applicationMenu->addItem(each);
    // Both top-level items have an empty key equivalent, so the empty-key row below also shows
    // that an empty key matches neither.
    auto applicationItem = toolkit.makeMenuItem("", "");
    applicationItem->setSubmenu(applicationMenu);
    // A hidden item's submenu is out of reach with it.
    auto windowMenu = toolkit.makeMenu("Window");
    windowMenu->addItem(close);
    auto windowItem = toolkit.makeMenuItem("Window", "");
    windowItem->setSubmenu(windowMenu);
    windowItem->setHidden(true);
    auto mainMenu = toolkit.makeMenu("");
    mainMenu->addItem(applicationItem);
    mainMenu->addItem(windowItem);
    toolkit.setMainMenu(mainMenu);

    struct Case {
        std::string key;
        bool enabled;
        bool hidden;
        bool taken;
        std::vector<std::string> ran;
    };
    // The enabled and hidden values are applied to the Quit item alone; rows for other keys leave
    // it reachable, so their result depends on the key. The taken value is the expected return,
    // and ran lists the actions expected once the loop has run.
    const std::vector<Case> cases = {
        {"q", true, false, true, {"Quit Duskway"}},
        {",", true, false, true, {"Preferences…"}},
        {"q", false, false, false, {}},
        {"q", true, true, false, {}},
        {"c", true, false, false, {}},  // left to the focused view
        {"w", true, false, false, {}},
        {"", true, false, false, {}},
        {"x", true, false, false, {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE("key \"" + each.key + "\"");
        quit->setEnabled(each.enabled);
        quit->setHidden(each.hidden);
        ran.clear();
        EXPECT_EQ(toolkit.performMainMenuKeyEquivalent(each.key), each.taken);
        EXPECT_TRUE(ran.empty()) << "a shortcut's action runs on the loop";
        desktop.loop.runUntilIdle();
        EXPECT_EQ(ran, each.ran);
    }
    EXPECT_TRUE(toolkit.editActions().empty());
}

TEST(HeadlessToolkitLifetime, WhatItsItemsAndWindowsPostedIsDroppedOnceTheToolkitIsGone) {
    platform::ManualMainLoop loop;
    auto toolkit = std::make_unique<platform::HeadlessToolkit>(loop);
    auto events = std::make_unique<RecordedEvents>();
    toolkit->setEvents(events.get());
    auto copy = toolkit->makeMenuItem("Copy", "c");
    copy->setEditAction(NSStandardEditAction::copy);
    auto window = toolkit->makeWindow({100, 100}, platform::NSWindowStyleMask::titled);
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(platform::headless(*copy).perform());
    window->close();
    // Destroyed before the loop has run what the Copy item and the closed window posted. The test
    // still holds both, so it is the toolkit's end that must drop the work: no notice may reach
    // events, which outlives the toolkit so that its count can be read.
    toolkit.reset();
    loop.runUntilIdle();
    EXPECT_EQ(events->lastWindowClosedCount, 0);
}

TEST_F(HeadlessControlsTest, AViewArrangedAgainMovesToTheEndOfItsStack) {
    auto stack = toolkit.makeStackView(platform::NSUserInterfaceLayoutOrientation::vertical);
    auto first = toolkit.makeTextField(NSTextField::Kind::label, "first");
    auto second = toolkit.makeTextField(NSTextField::Kind::label, "second");
    stack->addArrangedSubview(first);
    stack->addArrangedSubview(second);
    // A null view is ignored, so the stack ends with two entries.
    stack->addArrangedSubview(nullptr);
    // Being in the stack already, first is moved and not duplicated: first, second becomes second,
    // first.
    stack->addArrangedSubview(first);
    EXPECT_EQ(stack->arrangedSubviews(), (std::vector<std::shared_ptr<platform::NSView>>{second, first}));
}

TEST_F(HeadlessControlsTest, AFieldStaysSelectableWhileALabelFollowsTheApplication) {
    auto field = toolkit.makeTextField(NSTextField::Kind::field, "");
    auto label = toolkit.makeTextField(NSTextField::Kind::wrappingLabel, "");
    EXPECT_TRUE(field->isSelectable());
    EXPECT_FALSE(label->isSelectable());
    // This has no effect on a field, which stays selectable, while the opposite call on the label
    // is honoured.
    field->setSelectable(false);
    label->setSelectable(true);
    EXPECT_TRUE(field->isSelectable());
    EXPECT_TRUE(label->isSelectable());
}

TEST_F(HeadlessControlsTest, AnItemBelongsToOneMenuOnly) {
    auto shared = item("Quit Duskway");
    auto first = toolkit.makeMenu("a");
    auto second = toolkit.makeMenu("b");
    first->addItem(shared);
    // The second addItem ends the process and throws nothing, so EXPECT_DEATH runs it in a child
    // process and matches its error output.
    EXPECT_DEATH(second->addItem(shared), "second menu");
}

TEST_F(HeadlessControlsTest, WindowControlsAreFoundThroughStacksAndScrollViews) {
    auto window = toolkit.makeWindow({560, 700}, platform::NSWindowStyleMask::titled);
    window->setTitle("Duskway — Preferences");
    auto scroll = toolkit.makeScrollView();
    auto stack = toolkit.makeStackView(platform::NSUserInterfaceLayoutOrientation::vertical);
    auto row = toolkit.makeStackView(platform::NSUserInterfaceLayoutOrientation::horizontal);
    auto note = toolkit.makeTextField(NSTextField::Kind::wrappingLabel, "Save keeps settings locally.");
    auto host = toolkit.makeTextField(NSTextField::Kind::field, "");
    host->setAccessibilityLabel("Direct fallback IP address");
    auto servers = toolkit.makeTextView();
    servers->setAccessibilityLabel("Tor DNS servers, one per line");
    auto serversScroll = toolkit.makeScrollView();
    serversScroll->setDocumentView(servers);
    row->addArrangedSubview(toolkit.makeButton("Save", [this] { ran.push_back("Save"); }));
    row->addArrangedSubview(toolkit.makeButton("Save & Apply Strict…", [this] { ran.push_back("Strict"); }));
    // The element type is spelled out because the four pointers differ in type and a bare braced
    // list could not be deduced. Lookups must pass from the window through scroll and stack, then
    // through serversScroll to the text view or through row to the buttons.
    for (const auto& view : std::vector<std::shared_ptr<platform::NSView>>{note, host, serversScroll, row}) {
        stack->addArrangedSubview(view);
    }
    scroll->setDocumentView(stack);
    window->setContentView(scroll);

    // The window is found by its title although it was never brought to the front.
    auto& found = toolkit.window("Duskway — Preferences");
    EXPECT_TRUE(found.field("Direct fallback IP address").type("192.0.2.1"));
    EXPECT_EQ(host->stringValue(), "192.0.2.1");
    // Part of a label's text is enough to find it. Typing into it returns false and leaves the
    // text as it was.
    EXPECT_FALSE(found.label("keeps settings").type("typed into a label"));
    EXPECT_EQ(note->stringValue(), "Save keeps settings locally.");
    found.textView("Tor DNS servers, one per line").setString("dns.example");
    EXPECT_EQ(servers->string(), "dns.example");
    EXPECT_TRUE(found.button("Save & Apply Strict…").click());
    desktop.loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"Strict"}));
    EXPECT_THROW(found.button("Cancel"), std::out_of_range);
    // A label is not a field, even with the same accessibility label.
    note->setAccessibilityLabel("note");
    EXPECT_THROW(found.field("note"), std::out_of_range);
}

TEST_F(HeadlessControlsTest, WindowsStackFrontToBackAndPassTheKeyOnWhenClosed) {
    const auto style = platform::NSWindowStyleMask::titled | platform::NSWindowStyleMask::closable;
    auto first = toolkit.makeWindow({100, 100}, style);
    auto second = toolkit.makeWindow({100, 100}, platform::NSWindowStyleMask::titled);
    // Keeps first in the toolkit's window list after it closes; second is left at the default,
    // under which closing drops it.
    first->setReleasedWhenClosed(false);
    EXPECT_FALSE(toolkit.hasVisibleWindows());
    EXPECT_EQ(toolkit.windowOrder().keyWindow(), nullptr);

    first->makeKeyAndOrderFront();
    second->makeKeyAndOrderFront();
    EXPECT_EQ(toolkit.windowOrder().frontToBack().size(), 2u);
    EXPECT_EQ(toolkit.windowOrder().frontToBack().front().get(), second.get());
    EXPECT_TRUE(second->isKeyWindow());
    // This reorders the list to first, second, so below back is the window made without closable
    // and front is the one made with it.
    first->makeKeyAndOrderFront();
    EXPECT_TRUE(first->isKeyWindow());
    EXPECT_FALSE(second->isKeyWindow());

    // No close button: the user cannot close it.
    EXPECT_FALSE(toolkit.windowOrder().frontToBack().back()->performClose());
    EXPECT_TRUE(toolkit.windowOrder().frontToBack().front()->performClose());
    desktop.loop.runUntilIdle();
    EXPECT_TRUE(second->isKeyWindow());
    EXPECT_FALSE(first->isVisible());
    // Kept after closing, so it can come back.
    first->makeKeyAndOrderFront();
    EXPECT_TRUE(first->isKeyWindow());
    EXPECT_EQ(toolkit.windowOrder().windows().size(), 2u);
    // A window released when closed is no longer kept, and never comes back.
    second->close();
    // The list drops from 2 to 1 even though the test still holds second, so ordering it front
    // again has no effect and first keeps the key.
    EXPECT_EQ(toolkit.windowOrder().windows().size(), 1u);
    second->makeKeyAndOrderFront();
    EXPECT_FALSE(second->isVisible());
    EXPECT_TRUE(first->isKeyWindow());
}

TEST_F(HeadlessControlsTest, ThePasteboardKeepsTheLastTextAndCountsClears) {
    auto& pasteboard = toolkit.generalPasteboard();
    // Each clear raises the count and returns it, 1 here and 2 later; the setString between them
    // does not. After a clear the text is nullopt, not an empty string.
    EXPECT_EQ(pasteboard.clearContents(), 1);
    EXPECT_EQ(pasteboard.string(), std::nullopt);
    EXPECT_TRUE(pasteboard.setString("summary"));
    EXPECT_EQ(toolkit.pasteboard().string(), "summary");
    EXPECT_EQ(pasteboard.clearContents(), 2);
    EXPECT_EQ(toolkit.pasteboard().string(), std::nullopt);
}

TEST_F(HeadlessControlsTest, StatusItemsKeepTheirButtonAndMenu) {
    auto item = toolkit.systemStatusBar().statusItem(platform::NSStatusItemLength::square);
    platform::NSImage image({18, 18}, false);
    platform::NSBezierPath path;
    path.move({3.0, 11.5});
    path.line({15.0, 11.5});
    path.lineWidth = 1.7;
    path.lineCapStyle = platform::NSLineCapStyle::round;
    image.stroke(path, platform::NSColor::labelColor);
    // Shapes are kept in the order drawn, so this oval is the last one and is what back finds
    // below.
    image.fillOval({{6.5, 5.0}, {5.0, 5.0}}, platform::NSColor::systemGreen);
    item->button().setImage(image);
    item->button().setImagePosition(platform::NSCellImagePosition::imageOnly);
    auto menu = toolkit.makeMenu("");
    item->setMenu(menu);

    ASSERT_EQ(toolkit.statusBar().items().size(), 1u);
    auto& recorded = *toolkit.statusBar().items().front();
    EXPECT_EQ(recorded.length(), platform::NSStatusItemLength::square);
    // Comparing addresses shows that the recorder is the very menu that was set, not a copy.
    EXPECT_EQ(&recorded.menuRecorder(), menu.get());
    const auto shown = recorded.button().image();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, image);
    EXPECT_FALSE(shown->isTemplate);
    // std::get throws unless the last shape is a filled oval, so this line checks the kind of
    // shape before its colour is compared.
    const auto& dot = std::get<platform::NSImage::FilledOval>(shown->shapes().back());
    EXPECT_EQ(dot.color, platform::NSColor::systemGreen);
}

}  // namespace headless_controls_test
