// The GTK backend's standing on the desktop: a second launch reopens the running
// instance, the desktop's requests to quit reach the application object, which
// may answer later, and menu edit actions go to the focused field.

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "Platform/AppKit/GtkMenus.h"
#include "Platform/AppKit/GtkViews.h"
#include "Platform/AppKit/GtkWindows.h"
#include "Platform/AppKit/NSApplication.h"
#include "tests/PlatformAppKit/GtkTestDesktop.h"

namespace gtk_desktop_gui_test {

using platform::NSApplicationTerminateReply;

// Counts the calls made to it and answers a termination request with whatever `reply` holds at
// that moment, so a test picks the answer before it triggers the request.
class RecordingDelegate final : public platform::NSApplicationDelegate {
public:
    bool applicationShouldHandleReopen(bool) override {
        ++reopens;
        return true;
    }
    NSApplicationTerminateReply applicationShouldTerminate() override {
        ++terminationRequests;
        return reply;
    }
    void applicationWillTerminate() override { ++willTerminate; }

    // With terminateLater a request stays pending until replyToApplicationShouldTerminate() is
    // called.
    NSApplicationTerminateReply reply = NSApplicationTerminateReply::terminateLater;
    int reopens = 0;
    int terminationRequests = 0;
    int willTerminate = 0;
};

class GtkDesktopTest : public duskway::testing::GtkTestDesktop {
protected:
    void SetUp() override {
        GtkTestDesktop::SetUp();
        // A skip or fatal failure in the base SetUp() returns from that function alone, so this
        // one has to check before it dereferences `loop` and `toolkit`.
        if (IsSkipped() || HasFatalFailure()) return;
        application = std::make_unique<platform::NSApplication>(*loop, *toolkit, std::vector<std::string>{"duskway"});
        application->setDelegate(&delegate);
    }
    void TearDown() override {
        // The application was built on `*loop` and `*toolkit`, so it goes before the base class
        // tears down.
        application.reset();
        GtkTestDesktop::TearDown();
    }

    // Declared before `application`, which is given its address: members are destroyed in reverse
    // order, so the delegate outlives it.
    RecordingDelegate delegate;
    std::unique_ptr<platform::NSApplication> application;
};

TEST_F(GtkDesktopTest, ASecondLaunchEndsAtOnceAndReopensTheRunningInstance) {
    struct Child {
        bool exited = false;
        int status = -1;
    } child;
    const std::string helper = DUSKWAY_GTK_SECOND_LAUNCH;
    const std::string id = toolkit->applicationId();
    // The array borrows the characters of `helper` and `id`, so both strings must stay alive and
    // unchanged until the spawn call returns.
    gchar* argv[] = {const_cast<gchar*>(helper.c_str()), const_cast<gchar*>(id.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    gint errors = -1;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the child watch
    // below could not get its exit status. Standard error is the one stream piped back.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                         nullptr, nullptr, &errors, &error))
        << (error ? error->message : "");
    // What the second launch writes to standard error, read as it comes.
    struct Errors {
        std::string said;
        bool ended = false;
    } written;
    GIOChannel* channel = g_io_channel_unix_new(errors);
    g_io_channel_set_close_on_unref(channel, TRUE);
    // The loop must stay free to answer the second launch, so a read with nothing waiting has to
    // return G_IO_STATUS_AGAIN instead of blocking.
    g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
    static constexpr auto readSome = [](GIOChannel* source, GIOCondition, gpointer data) -> gboolean {
        auto& sink = *static_cast<Errors*>(data);
        gchar buffer[512];
        gsize got = 0;
        const auto status = g_io_channel_read_chars(source, buffer, sizeof buffer, &got, nullptr);
        sink.said.append(buffer, got);
        // AGAIN only means no data yet; end of file or an error ends the reading. Returning FALSE
        // then removes the watch, so `ended` also tells that the source is gone.
        sink.ended = status != G_IO_STATUS_NORMAL && status != G_IO_STATUS_AGAIN;
        return sink.ended ? FALSE : TRUE;
    };
    // A null encoding passes the bytes through unchecked, so a UTF-8 character cut at the end of
    // the 512-byte buffer is no error.
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    // G_IO_HUP wakes the reader when the child closes its end, so that it gets to see the end of
    // file.
    const guint reader = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), readSome, &written);
    static constexpr auto reaped = [](GPid, gint status, gpointer data) {
        auto& seen = *static_cast<Child*>(data);
        seen.exited = true;
        seen.status = status;
    };
    const guint watch = g_child_watch_add(pid, reaped, &child);
    // The second launch asks this instance over the bus, so the loop must run meanwhile.
    const bool exited = runUntil([&] { return child.exited; }, 20.0);
    if (!exited) {
        ::kill(pid, SIGKILL);
        runUntil([&] { return child.exited; }, 5.0);
        g_source_remove(watch);
    }
    g_spawn_close_pid(pid);
    ASSERT_TRUE(exited) << "the second launch did not end";
    // True only for a normal exit with code 0; death by a signal fails here too.
    EXPECT_TRUE(g_spawn_check_wait_status(child.status, nullptr)) << "exit status " << child.status;
    // The reopen may reach the delegate after the child's exit was noticed, so it is waited for.
    EXPECT_TRUE(runUntil([&] { return delegate.reopens == 1; }));
    // The pipe can still hold text after the child has exited; the searches below need all of it.
    runUntil([&] { return written.ended; });
    if (!written.ended) g_source_remove(reader);
    g_io_channel_unref(channel);
    // A line saying that another instance runs, and no complaint of the toolkit's.
    EXPECT_EQ(written.said.find("WARNING"), std::string::npos) << written.said;
    EXPECT_EQ(written.said.find("CRITICAL"), std::string::npos) << written.said;
}

TEST_F(GtkDesktopTest, ASignalToQuitAsksTheDelegateWhichMayAnswerLater) {
    // Lives outside the posted task, so the timer's handle still exists once that task has
    // returned.
    platform::MainLoopTimer answer;
    loop->post([&] {
        ::raise(SIGTERM);
        // Still running once the delegate said later; the answer ends the run.
        answer = loop->postAfter(0.2, [&] {
            // 0.2 s after the signal the delegate has been asked once and has answered later, so
            // the request is pending and applicationWillTerminate() has not been called.
            EXPECT_EQ(delegate.terminationRequests, 1);
            EXPECT_TRUE(application->isTerminationPending());
            EXPECT_EQ(delegate.willTerminate, 0);
            application->replyToApplicationShouldTerminate(true);
        });
    });
    // Turns a hang into a failure: if no answer ends the run within 10 s, quit() does.
    auto guard = loop->postAfter(10.0, [&] {
        ADD_FAILURE() << "the application did not end";
        loop->quit();
    });
    application->run();
    EXPECT_TRUE(application->isTerminated());
    EXPECT_EQ(delegate.willTerminate, 1);

    // Once ended, a further signal asks nothing.
    delegate.reply = NSApplicationTerminateReply::terminateCancel;
    ::raise(SIGINT);
    // Gives the loop a chance to handle the signal; without it the count below would hold even if
    // the delegate were about to be asked.
    settle();
    EXPECT_EQ(delegate.terminationRequests, 1) << "an ended application is not asked again";
}

TEST_F(GtkDesktopTest, EditActionsGoToTheFocusedField) {
    auto field = toolkit->makeTextField(platform::NSTextField::Kind::field, "192.0.2.53");
    auto window = toolkit->makeWindow({300, 60}, platform::NSWindowStyleMask::titled);
    window->setTitle("Edit");
    window->setContentView(field);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(platform::gtkWindow(*window).widget()); }));
    gtk_widget_grab_focus(platform::gtkWidget(*field));
    // Taking the focus can select an entry's whole text. With the selection cleared, Copy finds
    // the text only if Select All worked.
    gtk_editable_select_region(GTK_EDITABLE(platform::gtkWidget(*field)), 0, 0);

    auto edit = toolkit->makeMenu("Edit");
    auto selectAll = toolkit->makeMenuItem("Select All", "a");
    selectAll->setEditAction(platform::NSStandardEditAction::selectAll);
    auto copy = toolkit->makeMenuItem("Copy", "c");
    copy->setEditAction(platform::NSStandardEditAction::copy);
    edit->addItem(selectAll);
    edit->addItem(copy);
    gtk_menu_item_activate(GTK_MENU_ITEM(platform::gtkMenuItem(*selectAll).widget()));
    gtk_menu_item_activate(GTK_MENU_ITEM(platform::gtkMenuItem(*copy).widget()));
    settle();
    // Returns a newly allocated string that the caller frees, or null when the clipboard holds no
    // text.
    gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(copied, nullptr);
    EXPECT_STREQ(copied, "192.0.2.53");
    g_free(copied);
}

TEST_F(GtkDesktopTest, TheMainMenusKeyEquivalentsWorkInAWindowWithTheControlKey) {
    int quits = 0;
    auto quit = toolkit->makeMenuItem("Quit Duskway", "q");
    quit->setAction([&] { ++quits; });
    auto applicationMenu = toolkit->makeMenu("");
    applicationMenu->addItem(quit);
    // The shortcut sits one level down, in the submenu of an untitled item, so the lookup has to
    // descend from the main menu.
    auto applicationItem = toolkit->makeMenuItem("", "");
    applicationItem->setSubmenu(applicationMenu);
    auto mainMenu = toolkit->makeMenu("");
    mainMenu->addItem(applicationItem);
    application->setMainMenu(mainMenu);

    auto field = toolkit->makeTextField(platform::NSTextField::Kind::field, "");
    auto window = toolkit->makeWindow({300, 60}, platform::NSWindowStyleMask::titled);
    window->setContentView(field);
    window->makeKeyAndOrderFront();
    GtkWidget* gtkWindow = platform::gtkWindow(*window).widget();
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(gtkWindow); }));

    struct Case {
        guint keyval;
        GdkModifierType state;
        bool enabled;
        int runs;
    };
    // Caps Lock, which also makes the key an upper-case Q, must not matter, while an added Alt
    // must. The last case repeats the first with the item disabled, so 1 run becomes 0.
    const std::vector<Case> cases = {
        {GDK_KEY_q, GDK_CONTROL_MASK, true, 1},
        {GDK_KEY_Q, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_LOCK_MASK), true, 1},
        {GDK_KEY_q, static_cast<GdkModifierType>(0), true, 0},
        {GDK_KEY_q, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK), true, 0},
        {GDK_KEY_w, GDK_CONTROL_MASK, true, 0},
        {GDK_KEY_q, GDK_CONTROL_MASK, false, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.keyval) + " " + std::to_string(each.state));
        quit->setEnabled(each.enabled);
        quits = 0;
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free() drops a reference to the event's window, so the event needs one of its
        // own.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtkWindow)));
        event->key.keyval = each.keyval;
        event->key.state = each.state;
        event->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        // Hands the event straight to the window's handlers, so they have finished when this
        // returns, and a count still at 0 shows that the action was deferred.
        gtk_widget_event(gtkWindow, event);
        gdk_event_free(event);
        EXPECT_EQ(quits, 0) << "a shortcut's action runs on the loop";
        settle();
        EXPECT_EQ(quits, each.runs);
    }
}

}  // namespace gtk_desktop_gui_test
