// The GTK backend's windows, views, alerts and clipboard on a real display.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/AppKit/GtkViews.h"
#include "Platform/AppKit/GtkWindows.h"
#include "Platform/Foundation/UserDefaults.h"
#include "tests/PlatformAppKit/GtkTestDesktop.h"
#include "tests/support/TemporaryFolder.h"

namespace gtk_views_gui_test {

using duskway::testing::dialogText;
using duskway::testing::openDialog;
using platform::NSTextField;
using platform::NSWindowStyleMask;
namespace fs = std::filesystem;

// Lists the direct children in the container's own order. The caller owns the list GTK returns but
// not the widgets in it, so g_list_free releases the links alone and the returned pointers are
// borrowed: they hold while the container keeps its children.
std::vector<GtkWidget*> children(GtkWidget* container) {
    std::vector<GtkWidget*> found;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* each = list; each; each = each->next) found.push_back(GTK_WIDGET(each->data));
    g_list_free(list);
    return found;
}

// What a user sees of a widget, in the window's order.
std::string describe(GtkWidget* widget) {
    // The order of these checks matters. A button is itself a GtkBin, and a text view is a
    // container, so both must be recognised before the general cases below, which would describe
    // their insides instead.
    if (GTK_IS_LABEL(widget)) return std::string("label: ") + gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_ENTRY(widget)) {
        const char* placeholder = gtk_entry_get_placeholder_text(GTK_ENTRY(widget));
        // GTK returns null for an entry without a placeholder, which must not be appended to a
        // std::string; such an entry reads as "field: ".
        return std::string("field: ") + (placeholder ? placeholder : "");
    }
    if (GTK_IS_BUTTON(widget)) return std::string("button: ") + gtk_button_get_label(GTK_BUTTON(widget));
    if (GTK_IS_TEXT_VIEW(widget)) return "text view";
    // Wrappers with a single child, such as a scrolled window or a viewport, add nothing of their
    // own, so a text view in a scroll view reads as just "text view".
    if (GTK_IS_BIN(widget)) return describe(gtk_bin_get_child(GTK_BIN(widget)));
    // Anything left is taken as a box and described by recursion: a horizontal stack of two
    // buttons gives "row: [button: A] [button: B]".
    std::string row = "row:";
    for (GtkWidget* child : children(widget)) row += " [" + describe(child) + "]";
    return row;
}

// Counts the application events so that a test can wait for one of them. The toolkit is handed a
// plain pointer to it, so a test must detach it before it goes out of scope.
class RecordedEvents final : public platform::AppKitEvents {
public:
    void reopenRequested() override { ++reopens; }
    void lastWindowClosed() override { ++lastWindowCloses; }
    void terminationRequested() override { ++terminations; }
    int reopens = 0;
    int lastWindowCloses = 0;
    int terminations = 0;
};

class GtkViewsTest : public duskway::testing::GtkTestDesktop {
protected:
    std::shared_ptr<NSTextField> label(std::string text) {
        return toolkit->makeTextField(NSTextField::Kind::wrappingLabel, std::move(text));
    }
};

TEST_F(GtkViewsTest, AWindowShowsItsLabelsFieldsAndButtonsInTheOrderBuilt) {
    auto window = toolkit->makeWindow(
        {560, 460}, NSWindowStyleMask::titled | NSWindowStyleMask::closable | NSWindowStyleMask::miniaturizable);
    window->setTitle("Duskway — Preferences");
    // The test later closes this window and brings it back, so closing must not dispose of it.
    window->setReleasedWhenClosed(false);
    auto stack = toolkit->makeStackView(platform::NSUserInterfaceLayoutOrientation::vertical);
    stack->setAlignment(platform::NSLayoutAttribute::leading);
    stack->setSpacing(12);
    stack->setEdgeInsets({20, 20, 20, 20});
    stack->addArrangedSubview(
        label("Install as Duskway.app in the install prefix, then set up the DNS extension and approve it."));
    // No action is needed, since this test reads the buttons and never clicks them.
    stack->addArrangedSubview(toolkit->makeButton("Set Up / Update DNS Extension…", nullptr));
    auto heading = toolkit->makeTextField(NSTextField::Kind::label, "Tor DNS servers");
    heading->setFont(platform::NSFont::boldSystemFont(20));
    stack->addArrangedSubview(heading);
    auto servers = toolkit->makeTextView();
    servers->setFont(platform::NSFont::monospacedSystemFont(12, platform::NSFont::Weight::regular));
    servers->setAccessibilityLabel("Tor DNS servers, one per line");
    servers->setString("duskwaydesktoptestresolveraaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion");
    auto serverScroll = toolkit->makeScrollView();
    serverScroll->setHasVerticalScroller(true);
    serverScroll->setBorderType(platform::NSBorderType::bezelBorder);
    serverScroll->setFixedWidth(480);
    serverScroll->setFixedHeight(110);
    // The text view sits inside a scroll view of fixed size, and that scroll view is what the
    // stack arranges. The expected rows still say "text view" because describe() looks through the
    // wrapper.
    serverScroll->setDocumentView(servers);
    stack->addArrangedSubview(serverScroll);
    auto host = toolkit->makeTextField(NSTextField::Kind::field, "");
    host->setPlaceholderString("Optional direct fallback IP address");
    host->setAccessibilityLabel("Direct fallback IP address");
    host->setFixedWidth(480);
    stack->addArrangedSubview(host);
    auto buttons = toolkit->makeStackView(platform::NSUserInterfaceLayoutOrientation::horizontal);
    for (const char* title : {"Save", "Save & Apply Enabled…", "Save & Apply Strict…"}) {
        buttons->addArrangedSubview(toolkit->makeButton(title, nullptr));
    }
    stack->addArrangedSubview(buttons);
    auto note = label("No reachability check performed. Save checks server address format only.");
    note->setSelectable(true);
    stack->addArrangedSubview(note);
    auto scroll = toolkit->makeScrollView();
    scroll->setHasVerticalScroller(true);
    scroll->setDocumentView(stack);
    window->setContentView(scroll);
    window->center();
    window->makeKeyAndOrderFront();

    // The native widget is remembered here and compared again after the window was closed and
    // reopened.
    GtkWidget* gtkWindow = platform::gtkWindow(*window).widget();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(gtkWindow)), "Duskway — Preferences");
    GtkWidget* box = platform::gtkWidget(*stack);
    std::vector<std::string> rows;
    // The rows come from the stack's native box rather than from the window, so they hold exactly
    // what was arranged, top to bottom, without the outer scroll view.
    for (GtkWidget* child : children(box)) rows.push_back(describe(child));
    EXPECT_EQ(rows,
              (std::vector<std::string>{
                  "label: Install as Duskway.app in the install prefix, then set up the DNS extension and approve it.",
                  "button: Set Up / Update DNS Extension…",
                  "label: Tor DNS servers",
                  "text view",
                  "field: Optional direct fallback IP address",
                  "row: [button: Save] [button: Save & Apply Enabled…] [button: Save & Apply Strict…]",
                  "label: No reachability check performed. Save checks server address format only.",
              }));
    // The stack is the scroll view's document, in the window.
    EXPECT_EQ(gtk_widget_get_toplevel(box), gtkWindow);
    // A placeholder is only a visual hint; the name that assistive software reads is the ATK one,
    // so the accessibility label has to arrive there.
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(platform::gtkWidget(*host))),
                 "Direct fallback IP address");
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(platform::gtkWidget(*note))));
    EXPECT_EQ(servers->string(), "duskwaydesktoptestresolveraaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_TRUE(toolkit->hasVisibleWindows());

    const auto shot = screenshot(gtkWindow, "window");
    EXPECT_TRUE(fs::exists(shot));
    // Centred in the screen's work area.
    GdkRectangle area{};
    // The work area may start away from 0,0 when a panel takes up an edge, so the expected centre
    // below adds area.x and area.y.
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(gtkWindow)), &area);
    gint x = 0;
    gint y = 0;
    gint width = 0;
    gint height = 0;
    gtk_window_get_position(GTK_WINDOW(gtkWindow), &x, &y);
    gtk_window_get_size(GTK_WINDOW(gtkWindow), &width, &height);
    // Halving integers loses up to a pixel on either side, hence the tolerance. In an area 1000
    // wide at x 0, a window 561 wide placed at 219 has its middle at 219 + 280 = 499, against 500.
    EXPECT_NEAR(x + width / 2, area.x + area.width / 2, 2);
    EXPECT_NEAR(y + height / 2, area.y + area.height / 2, 2);

    // The user's close button hides the window, which can be shown again, and the
    // application hears of its last window closing on a turn of the loop.
    RecordedEvents events;
    // Attached only now, so the count starts at zero just before the close it is to record.
    toolkit->setEvents(&events);
    // This asks for the close as the title bar's button would, and returns before it has been
    // handled, so the effects are awaited by turning the loop.
    gtk_window_close(GTK_WINDOW(gtkWindow));
    EXPECT_TRUE(runUntil([&] { return !window->isVisible(); }));
    EXPECT_FALSE(toolkit->hasVisibleWindows());
    EXPECT_TRUE(runUntil([&] { return events.lastWindowCloses == 1; }));
    window->makeKeyAndOrderFront();
    // The same native widget proves that the close hid the window rather than destroying and
    // rebuilding it.
    EXPECT_EQ(platform::gtkWindow(*window).widget(), gtkWindow);
    EXPECT_TRUE(runUntil([&] { return gtk_widget_get_mapped(gtkWindow); }));
    // events is declared after window and so is destroyed before it; without this the toolkit
    // would be left with a dangling pointer while the window is torn down.
    toolkit->setEvents(nullptr);
}

TEST_F(GtkViewsTest, ButtonsFollowTheBusyStateAndADisabledButtonIgnoresClicks) {
    // Declared before the buttons, since their actions hold a reference to it.
    std::vector<std::string> ran;
    std::vector<std::shared_ptr<platform::NSButton>> actions;
    for (const char* title : {"Save", "Save & Apply Enabled…", "Save & Apply Strict…"}) {
        // title is captured as a pointer by value. It points to a string literal, so it stays
        // valid when the action runs after this loop has ended.
        actions.push_back(toolkit->makeButton(title, [&ran, title] { ran.emplace_back(title); }));
    }
    const auto setBusy = [&](bool busy) {
        for (const auto& button : actions) button->setEnabled(!busy);
    };
    const auto clickAll = [&] {
        // This emits the clicked signal directly, even on an insensitive widget that a real
        // pointer could not press, so the button's own handling has to drop the click.
        for (const auto& button : actions) gtk_button_clicked(GTK_BUTTON(platform::gtkWidget(*button)));
    };

    auto row = toolkit->makeStackView(platform::NSUserInterfaceLayoutOrientation::horizontal);
    for (const auto& button : actions) row->addArrangedSubview(button);
    auto window = toolkit->makeWindow({480, 60}, NSWindowStyleMask::titled);
    window->setTitle("Busy");
    window->setContentView(row);
    window->makeKeyAndOrderFront();
    GtkWidget* gtkWindow = platform::gtkWindow(*window).widget();

    setBusy(true);
    for (const auto& button : actions) EXPECT_FALSE(gtk_widget_get_sensitive(platform::gtkWidget(*button)));
    screenshot(gtkWindow, "buttons-busy");
    clickAll();
    // Actions run on a later turn of the loop, so an empty list means something only after the
    // loop has had its chance to run them.
    settle();
    EXPECT_TRUE(ran.empty()) << "a disabled button must ignore a click";

    setBusy(false);
    for (const auto& button : actions) EXPECT_TRUE(gtk_widget_get_sensitive(platform::gtkWidget(*button)));
    screenshot(gtkWindow, "buttons-idle");
    // The loop is not turned between these clicks and the next check, which is how a deferred
    // action is told apart from an immediate one.
    clickAll();
    EXPECT_TRUE(ran.empty()) << "the action must not run inside GTK's click";
    EXPECT_TRUE(runUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"Save", "Save & Apply Enabled…", "Save & Apply Strict…"}));
}

TEST_F(GtkViewsTest, WhatTheUserTypesReachesTheUserDefaultsThroughSave) {
    const duskway::testing::TemporaryFolder temporary("gui-defaults");
    const fs::path& folder = temporary.path();
    platform::UserDefaults defaults(folder / "io.ombrix.duskway.json");
    auto host = toolkit->makeTextField(NSTextField::Kind::field, "");
    host->setAccessibilityLabel("Direct fallback IP address");
    // The field is read when the action runs, not when the button is made, so text typed later is
    // what gets saved. A failed ASSERT here leaves the action, not the test.
    auto save = toolkit->makeButton("Save", [&] { ASSERT_TRUE(defaults.set("DirectHost", host->stringValue())); });
    auto stack = toolkit->makeStackView(platform::NSUserInterfaceLayoutOrientation::vertical);
    stack->addArrangedSubview(host);
    stack->addArrangedSubview(save);
    auto window = toolkit->makeWindow({400, 120}, NSWindowStyleMask::titled);
    window->setTitle("Save");
    window->setContentView(stack);
    window->makeKeyAndOrderFront();

    // Typed as the user does, one insertion at the cursor.
    GtkWidget* entry = platform::gtkWidget(*host);
    gint position = 0;
    // The length -1 means up to the terminating null. position goes in as the place to insert and
    // comes back just after the new text, here 10.
    gtk_editable_insert_text(GTK_EDITABLE(entry), "192.0.2.53", -1, &position);
    EXPECT_EQ(host->stringValue(), "192.0.2.53");
    screenshot(platform::gtkWindow(*window).widget(), "entry-before-save");
    gtk_button_clicked(GTK_BUTTON(platform::gtkWidget(*save)));
    EXPECT_TRUE(runUntil([&] { return defaults.string("DirectHost").has_value(); }));
    // A second object made on the same path must find the value, so it cannot be held in defaults
    // alone.
    EXPECT_EQ(platform::UserDefaults(folder / "io.ombrix.duskway.json").string("DirectHost"), "192.0.2.53");
}

TEST_F(GtkViewsTest, AnAlertRunsTheLoopWhileOpenAndClosingItChoosesTheLeastChange) {
    struct Case {
        std::vector<std::string> buttons;
        int response;
        std::size_t answer;
    };
    // Responses are button indexes, and so are the answers. Closing the dialog is expected to pick
    // Cancel wherever it stands (index 1 in the third case, 0 in the fourth), the last button
    // where there is no Cancel, and 0 for the single default button.
    const std::vector<Case> cases = {
        {{"Continue", "Cancel"}, 0, 0},
        {{"Continue", "Cancel"}, 1, 1},
        {{"Continue", "Cancel"}, GTK_RESPONSE_DELETE_EVENT, 1},
        {{"Cancel", "Replace"}, GTK_RESPONSE_DELETE_EVENT, 0},
        {{"Replace", "Keep"}, GTK_RESPONSE_DELETE_EVENT, 1},
        {{}, GTK_RESPONSE_DELETE_EVENT, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::PrintToString(each.buttons) + " " + std::to_string(each.response));
        auto alert = toolkit->makeAlert();
        // The "&" and "%" are there on purpose: text passed on as markup or as a format string
        // would not come back unchanged in the comparison below.
        alert->setMessageText("Save & Apply Enabled? 100% sure");
        alert->setInformativeText("This changes only Duskway's proxy configuration.");
        for (const auto& title : each.buttons) alert->addButton(title);
        int ticks = 0;
        // each is a reference into cases, so comparing addresses finds the first case, and one
        // screenshot is taken for the whole table.
        const bool first = &each == &cases.front();
        std::string shownText;
        std::vector<std::string> shownButtons;
        // The timer has to exist before runModal, which does not return until something answers
        // the dialog. Waiting for the third tick shows that timers keep firing while the alert is
        // open.
        auto timer = loop->addRepeatingTimer(0.01, 0.01, [&] {
            ++ticks;
            GtkWidget* dialog = openDialog();
            if (!dialog || ticks < 3) return;
            if (first) screenshot(dialog, "alert");
            shownText = dialogText(dialog);
            // Button responses count up from 0, so the first one without a widget ends the list:
            // for "Continue" and "Cancel" it stops at 2.
            for (gint response = 0;; ++response) {
                GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
                if (!button) break;
                shownButtons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
            }
            gtk_dialog_response(GTK_DIALOG(dialog), each.response);
        });
        EXPECT_EQ(alert->runModal(), each.answer);
        timer.cancel();
        EXPECT_GE(ticks, 3) << "the loop's timers run while the alert is open";
        EXPECT_EQ(shownText, "Save & Apply Enabled? 100% sure");
        // An alert given no buttons still needs a way out, so it is expected to show a single
        // "OK".
        EXPECT_EQ(shownButtons, each.buttons.empty() ? std::vector<std::string>{"OK"} : each.buttons);
        EXPECT_EQ(openDialog(), nullptr);
    }
}

TEST_F(GtkViewsTest, AnAlertOpenedWhileAnotherIsOpenIsAnsweredFirst) {
    // Records the order in which the runModal calls return. The inner alert opens from a timer
    // inside the outer one's loop, so its call must return first.
    std::vector<std::string> order;
    platform::MainLoopTimer inner;
    auto outerAnswer = loop->addRepeatingTimer(0.01, 0.01, [&] {
        // The outer alert is answered only once the inner one returned.
        GtkWidget* dialog = openDialog("Replace the installed extension?");
        // The list has one entry exactly while the inner answer is recorded and the outer is not,
        // so this timer stays idle until then.
        if (dialog && order.size() == 1) gtk_dialog_response(GTK_DIALOG(dialog), 1);
    });
    inner = loop->postAfter(0.05, [&] {
        auto alert = toolkit->makeAlert();
        alert->setMessageText("Extension setup pending for this build.");
        alert->addButton("Continue");
        alert->addButton("Cancel");
        // Local to the callback, which stays on the stack for as long as the inner runModal
        // blocks.
        auto answer = loop->addRepeatingTimer(0.05, 0.01, [&] {
            if (GtkWidget* dialog = openDialog("Extension setup pending for this build.")) {
                gtk_dialog_response(GTK_DIALOG(dialog), 0);
            }
        });
        order.push_back("inner " + std::to_string(alert->runModal()));
    });
    auto alert = toolkit->makeAlert();
    alert->setMessageText("Replace the installed extension?");
    alert->addButton("Continue");
    alert->addButton("Cancel");
    order.push_back("outer " + std::to_string(alert->runModal()));
    EXPECT_EQ(order, (std::vector<std::string>{"inner 0", "outer 1"}));
}

// When the application ends, every alert closes as cancelled, the inner one
// first, and each nested loop ends; later ones answer at once, unshown.
TEST_F(GtkViewsTest, ClosingEveryAlertEndsEachNestedLoop) {
    std::vector<std::string> order;
    // "Cancel" is the second button in both alerts, so an alert closed as cancelled answers 1.
    auto makeAlert = [&](const char* message) {
        auto alert = toolkit->makeAlert();
        alert->setMessageText(message);
        alert->addButton("Allow Checks");
        alert->addButton("Cancel");
        return alert;
    };
    platform::MainLoopTimer inner = loop->postAfter(
        0.05, [&] { order.push_back("inner " + std::to_string(makeAlert("Update 2.0 available")->runModal())); });
    platform::MainLoopTimer end = loop->addRepeatingTimer(0.05, 0.02, [&] {
        // Closing waits until both alerts are up; otherwise the test could pass with a single loop
        // and no nesting.
        if (!openDialog("Update 2.0 available") || !openDialog("Allow automatic update checks?")) return;
        EXPECT_EQ(toolkit->alertSessions().openCount(), 2u);
        toolkit->alertSessions().closeAll();
    });
    order.push_back("outer " + std::to_string(makeAlert("Allow automatic update checks?")->runModal()));
    end.cancel();
    EXPECT_EQ(order, (std::vector<std::string>{"inner 1", "outer 1"}));
    EXPECT_EQ(openDialog(), nullptr);
    // No timer is left to answer this alert, so the call can return only if the alert is refused
    // without being shown.
    EXPECT_EQ(makeAlert("Quit and disable Duskway?")->runModal(), 1u);
    EXPECT_EQ(openDialog(), nullptr);
}

// 16 KiB of release notes in short lines: the alert opens centred and no
// taller than the screen, with its button on screen; the notes scroll.
TEST_F(GtkViewsTest, AnAlertWithLongTextFitsTheScreen) {
    std::string notes = "Installation refused: not enabled yet.\n\nRelease notes:\n";
    // The lines are 7 to 10 bytes long, so reaching 16384 bytes takes more than 1700 of them, far
    // more than a screen can hold.
    for (int line = 0; notes.size() < 16 * 1024; ++line) notes += "Fix " + std::to_string(line) + ".\n";
    auto alert = toolkit->makeAlert();
    alert->setMessageText("Update 2.0 available");
    alert->setInformativeText(notes);
    alert->addButton("OK");
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays, Wayland ones among them, name no primary monitor, so the first one stands in.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    bool measured = false;
    auto timer = loop->addRepeatingTimer(0.05, 0.02, [&] {
        GtkWidget* dialog = openDialog("Update 2.0 available");
        if (!dialog || measured) return;
        // The timer may fire again before the alert has gone, so the flag is set first and the
        // measuring happens once.
        measured = true;
        screenshot(dialog, "alert-long-text");
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
        gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
        EXPECT_LE(height, area.height);
        EXPECT_GE(y, area.y);
        EXPECT_LE(y + height, area.y + area.height);
        EXPECT_NEAR(x + width / 2, area.x + area.width / 2, 2);
        EXPECT_NEAR(y + height / 2, area.y + area.height / 2, 2);
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
        ASSERT_NE(button, nullptr);
        int buttonX = 0;
        int buttonY = 0;
        // The button's own origin is translated into the dialog's coordinates, so adding its
        // height gives its bottom edge in the same terms as the dialog's height.
        ASSERT_TRUE(gtk_widget_translate_coordinates(button, dialog, 0, 0, &buttonX, &buttonY));
        EXPECT_LE(buttonY + gtk_widget_get_allocated_height(button), height) << "the button is inside the alert";
        gtk_dialog_response(GTK_DIALOG(dialog), 0);
    });
    EXPECT_EQ(alert->runModal(), 0u);
    // The size checks live in the timer's callback, so this makes sure that they ran at all.
    EXPECT_TRUE(measured);
}

TEST_F(GtkViewsTest, ThePasteboardPutsPlainTextOnTheClipboard) {
    auto& pasteboard = toolkit->generalPasteboard();
    // clearContents returns a count that is kept here to show, at the end, that clearing again
    // raises it.
    const auto first = pasteboard.clearContents();
    EXPECT_FALSE(pasteboard.string());
    EXPECT_TRUE(pasteboard.setString("Duskway: Enabled · Tor ready (reported)"));
    EXPECT_EQ(pasteboard.string(), "Duskway: Enabled · Tor ready (reported)");
    // What another application pasting would get, through the display's selection.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Duskway: Enabled · Tor ready (reported)");
    g_free(text);
    EXPECT_GT(pasteboard.clearContents(), first);
    EXPECT_FALSE(pasteboard.string());
}

}  // namespace gtk_views_gui_test
