/*
 * Brings up the GTK side of the application and makes its menus, windows, views and alerts. open
 * checks what GTK needs, registers the application on the session bus, and only then builds the
 * toolkit and has connectDesktop create the shared window order, status bar and pasteboard. From
 * there, activation, the session's end and Unix signals all arrive as events through deliver. The
 * factory methods hand the loop and the shared window order to the objects that need them, and
 * edit commands go to whatever widget has the focus in the key window.
 */
#include "Platform/AppKit/GtkToolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Platform/AppKit/GtkAlert.h"
#include "Platform/AppKit/GtkMenus.h"
#include "Platform/AppKit/GtkPasteboard.h"
#include "Platform/AppKit/GtkStatusBar.h"
#include "Platform/AppKit/GtkStatusIcons.h"
#include "Platform/AppKit/GtkViews.h"
#include "Platform/AppKit/GtkWindows.h"

namespace platform {

namespace {

using Failure = GtkToolkitFailure;

constexpr int terminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string environment(const char* name) {
    const char* value = g_getenv(name);
    return value ? value : "";
}

// A session bus this process can reach without starting one: GLib would
// otherwise launch a bus daemon of its own for the indicator and leave it
// running after the application ends.
bool sessionBusReachable() {
    // An address that is set counts as reachable without being tried; a dead one shows up later,
    // when registration fails.
    if (!environment("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    struct stat status {};
    // The path must be a socket: a plain file or folder named bus does not count.
    return ::stat((runtime + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Tells the user which display was tried. With both variables set the text reads like "DISPLAY=:0,
// WAYLAND_DISPLAY=wayland-0".
std::string displayDescription() {
    const std::string x11 = environment("DISPLAY");
    const std::string wayland = environment("WAYLAND_DISPLAY");
    if (x11.empty() && wayland.empty()) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    std::string text;
    if (!x11.empty()) text += "DISPLAY=" + x11;
    if (!wayland.empty()) text += std::string(text.empty() ? "" : ", ") + "WAYLAND_DISPLAY=" + wayland;
    return text;
}

// A label's text colour in a window, as the theme has it now. The colour is
// inherited from the window, and a context inherits from its parent context,
// not from its path: a label in no window has CSS's initial white, whatever
// the theme. Themes match CSS node names ("window", "label").
GtkColorValue themeTextColor(GtkWidget* probe) {
    GdkScreen* screen = gtk_widget_get_screen(probe);
    GtkWidgetPath* windowPath = gtk_widget_path_new();
    // Appending returns the position of the new element, which is the index the name is then set
    // on.
    gtk_widget_path_iter_set_object_name(windowPath, gtk_widget_path_append_type(windowPath, gtk_window_get_type()),
                                         "window");
    // Position -1 means the last element, here the window. Themes commonly set the window's
    // colours on this class.
    gtk_widget_path_iter_add_class(windowPath, -1, "background");
    GtkStyleContext* window = gtk_style_context_new();
    gtk_style_context_set_path(window, windowPath);
    gtk_style_context_set_screen(window, screen);
    // A copy, so the label's path becomes window then label while the window's context keeps a
    // path that ends at the window.
    GtkWidgetPath* labelPath = gtk_widget_path_copy(windowPath);
    gtk_widget_path_iter_set_object_name(labelPath, gtk_widget_path_append_type(labelPath, gtk_label_get_type()),
                                         "label");
    GtkStyleContext* label = gtk_style_context_new();
    gtk_style_context_set_path(label, labelPath);
    gtk_style_context_set_screen(label, screen);
    gtk_style_context_set_parent(label, window);
    GdkRGBA color{};
    gtk_style_context_get_color(label, GTK_STATE_FLAG_NORMAL, &color);
    // The colour was copied out into color, so the contexts and paths can go before it is
    // returned.
    g_object_unref(label);
    g_object_unref(window);
    gtk_widget_path_unref(labelPath);
    gtk_widget_path_unref(windowPath);
    return {color.red, color.green, color.blue, color.alpha};
}

}  // namespace

// Runs its checks from the cheapest to the ones with effects, and each failure returns its own
// kind. Whatever was made by then is held by a local owner, so an early return releases the
// application and removes the icon folder again.
duskway::Expected<std::unique_ptr<GtkToolkit>, GtkToolkitFailure> GtkToolkit::open(GLibMainLoop& loop,
                                                                                   std::string applicationId) {
    loop.preconditionMainThread("opening the GTK toolkit");
    // GTK attaches its event sources to the default context; a loop on another context would never
    // dispatch them.
    if (loop.context() != g_main_context_default()) {
        return duskway::unexpected(
            Failure{Failure::Kind::wrongContext, "the GTK toolkit needs the main loop on GLib's default context"});
    }
    if (!g_application_id_is_valid(applicationId.c_str())) {
        return duskway::unexpected(
            Failure{Failure::Kind::registration, "\"" + applicationId + "\" is not a valid application id"});
    }
    // Before GTK starts: its accessibility bridge connects to the session bus too.
    if (!sessionBusReachable()) {
        return duskway::unexpected(Failure{Failure::Kind::noSessionBus,
                                           "no D-Bus session bus: neither DBUS_SESSION_BUS_ADDRESS nor "
                                           "$XDG_RUNTIME_DIR/bus is there; the status item needs one"});
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return duskway::unexpected(
            Failure{Failure::Kind::noDisplay, "cannot open a display (" + displayDescription() + ")"});
    }
    auto icons = GtkStatusIcons::make();
    if (!icons) return duskway::unexpected(Failure{Failure::Kind::iconFolder, icons.error()});

    auto application =
        GtkObjectRef<GtkApplication>::adopt(gtk_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    // Has to be set before registering, because GTK contacts the session manager during the
    // application's startup, and emits query-end only when this property is on.
    g_object_set(application.get(), "register-session", TRUE, nullptr);
    GError* error = nullptr;
    // Registration succeeds for a second instance too, which then becomes a remote of the first;
    // that case is told apart below.
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
        std::string message =
            "cannot register " + applicationId + " on the session bus: " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return duskway::unexpected(Failure{Failure::Kind::registration, std::move(message)});
    }
    if (g_application_get_is_remote(G_APPLICATION(application.get()))) {
        // Run as a second instance is run: it asks the running one to activate,
        // flushes, and leaves the bus in order (dropping a registered remote
        // application makes GLib warn that it never unregistered).
        (void)g_application_run(G_APPLICATION(application.get()), 0, nullptr);
        return duskway::unexpected(
            Failure{Failure::Kind::alreadyRunning, applicationId + " already runs; it was asked to show itself"});
    }

    std::unique_ptr<GtkToolkit> toolkit(new GtkToolkit(loop, std::move(applicationId), application.get()));
    // A second step after construction, since the handlers connected there keep a raw pointer to
    // the finished toolkit.
    toolkit->connectDesktop(std::move(*icons));
    return toolkit;
}

// The probe label is never placed in a window. It only gives themeTextColor a widget to take the
// screen from.
GtkToolkit::GtkToolkit(GLibMainLoop& loop, std::string applicationId, GtkApplication* application)
    : ToolkitModel(loop),
      loop_(loop),
      applicationId_(std::move(applicationId)),
      application_(GtkObjectRef<GtkApplication>(application)),
      themeProbe_(gtk_label_new(nullptr)) {}

void GtkToolkit::connectDesktop(std::unique_ptr<GtkStatusIcons> icons) {
    windowOrder_ = std::make_unique<WindowOrderModel>(loop_, guarded(Event::lastWindowClosed));
    // The callback holds the probe as a raw pointer and reads the colour anew on each call, so a
    // changed theme is seen. The probe must therefore outlive the status bar.
    statusBar_ = std::make_unique<GtkIndicatorStatusBar>(loop_, applicationId_, std::move(icons),
                                                         [probe = themeProbe_.get()] { return themeTextColor(probe); });
    pasteboard_ = std::make_unique<GtkClipboardPasteboard>();

    static constexpr auto reopened = [](GApplication*, gpointer self) {
        static_cast<GtkToolkit*>(self)->deliver(Event::reopen);
    };
    static constexpr auto sessionEnding = [](GtkApplication*, gpointer self) {
        static_cast<GtkToolkit*>(self)->deliver(Event::termination);
    };
    // GLib runs this from the main loop and not inside the signal handler, so it may allocate and
    // call ordinary code. Continuing keeps the source installed: a second SIGTERM is delivered
    // again, and the stored id stays valid for the destructor.
    static constexpr auto signalled = [](gpointer self) -> gboolean {
        static_cast<GtkToolkit*>(self)->deliver(Event::termination);
        return G_SOURCE_CONTINUE;
    };
    g_signal_connect(application_.get(), "activate", G_CALLBACK(+reopened), this);
    g_signal_connect(application_.get(), "query-end", G_CALLBACK(+sessionEnding), this);
    for (const int signal : terminationSignals) signalSources_.push_back(g_unix_signal_add(signal, signalled, this));
    // Balanced by the release in the destructor.
    g_application_hold(G_APPLICATION(application_.get()));
}

// Sources and handlers go first, as they carry a raw pointer to this object and must not fire
// while it is being taken apart.
GtkToolkit::~GtkToolkit() {
    for (const unsigned source : signalSources_) g_source_remove(source);
    g_signal_handlers_disconnect_by_data(application_.get(), this);
    g_application_release(G_APPLICATION(application_.get()));
    pasteboard_.reset();
    // Reset by hand because members are destroyed in reverse order of declaration: themeProbe_ is
    // declared after statusBar_ and would otherwise be gone while the status bar's colour callback
    // still pointed at it.
    statusBar_.reset();
}

std::shared_ptr<NSMenu> GtkToolkit::makeMenu(std::string title) {
    return std::make_shared<GtkPanelMenu>(std::move(title));
}

std::shared_ptr<NSMenuItem> GtkToolkit::makeMenuItem(std::string title, std::string keyEquivalent) {
    return std::make_shared<GtkPanelMenuItem>(loop_, editActionSink(), false, std::move(title),
                                              std::move(keyEquivalent));
}

std::shared_ptr<NSMenuItem> GtkToolkit::makeSeparatorItem() {
    // The same class as an ordinary item, with the flag set to true and no sink for edit actions.
    return std::make_shared<GtkPanelMenuItem>(loop_, nullptr, true, std::string{}, std::string{});
}

std::shared_ptr<NSWindow> GtkToolkit::makeWindow(NSSize contentSize, NSWindowStyleMask style) {
    return std::make_shared<GtkDesktopWindow>(loop_, *windowOrder_, keyEquivalentSink(), contentSize, style);
}

std::shared_ptr<NSScrollView> GtkToolkit::makeScrollView() { return std::make_shared<GtkDesktopScrollView>(); }

std::shared_ptr<NSStackView> GtkToolkit::makeStackView(NSUserInterfaceLayoutOrientation orientation) {
    return std::make_shared<GtkDesktopStackView>(orientation);
}

std::shared_ptr<NSTextField> GtkToolkit::makeTextField(NSTextField::Kind kind, std::string value) {
    return std::make_shared<GtkDesktopTextField>(kind, std::move(value));
}

std::shared_ptr<NSTextView> GtkToolkit::makeTextView() { return std::make_shared<GtkDesktopTextView>(); }

std::shared_ptr<NSButton> GtkToolkit::makeButton(std::string title, NSAction action) {
    return std::make_shared<GtkDesktopButton>(loop_, std::move(title), std::move(action));
}

std::unique_ptr<NSAlert> GtkToolkit::makeAlert() {
    // The parent is looked up when the alert asks for it, so it is the key window of that moment.
    // The lifeline is tested before this is touched, as the callback may be called after the
    // toolkit has gone.
    auto parent = [this, alive = lifeline()]() -> GtkWindow* {
        if (!alive.holds()) return nullptr;
        GtkWidget* key = keyWindowWidget();
        return key ? GTK_WINDOW(key) : nullptr;
    };
    return std::make_unique<GtkMessageAlert>(alertSessions(), std::move(parent));
}

NSStatusBar& GtkToolkit::systemStatusBar() { return *statusBar_; }

NSPasteboard& GtkToolkit::generalPasteboard() { return *pasteboard_; }

void GtkToolkit::activateIgnoringOtherApps() {
    // Without a key window nothing is raised.
    if (GtkWidget* key = keyWindowWidget()) gtk_window_present(GTK_WINDOW(key));
}

bool GtkToolkit::hasVisibleWindows() const { return windowOrder_->hasVisibleWindows(); }

GtkWidget* GtkToolkit::keyWindowWidget() const {
    auto key = windowOrder_->keyWindow();
    return key ? gtkWindow(*key).widget() : nullptr;
}

// Cut, copy and paste become the GTK signal of that name on the focused widget; without a key
// window or a focused widget the action is dropped.
void GtkToolkit::sendEditAction(NSStandardEditAction action) {
    GtkWidget* key = keyWindowWidget();
    if (!key) return;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(key));
    if (!focus) return;
    const char* signal = nullptr;
    switch (action) {
        case NSStandardEditAction::cut: signal = "cut-clipboard"; break;
        case NSStandardEditAction::copy: signal = "copy-clipboard"; break;
        case NSStandardEditAction::paste: signal = "paste-clipboard"; break;
        // Handled per widget type, since entries and labels select by region and text views by
        // signal. An end of -1 means up to the last character. Returning here keeps signal from
        // reaching the lookup below as null.
        case NSStandardEditAction::selectAll:
            if (GTK_IS_EDITABLE(focus)) {
                gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
            } else if (GTK_IS_TEXT_VIEW(focus)) {
                g_signal_emit_by_name(focus, "select-all", TRUE);
            } else if (GTK_IS_LABEL(focus)) {
                gtk_label_select_region(GTK_LABEL(focus), 0, -1);
            }
            return;
    }
    // The focus may be on a widget without such a signal, and emitting an unknown name makes GLib
    // warn. A focused label, for instance, can copy but has no cut-clipboard, so cut does nothing
    // there.
    if (g_signal_lookup(signal, G_OBJECT_TYPE(focus)) != 0) g_signal_emit_by_name(focus, signal);
}

}  // namespace platform
