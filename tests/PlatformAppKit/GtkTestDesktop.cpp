/*
 * Gives GTK tests a real desktop: SetUp opens a main loop and a toolkit on it, the waiting methods
 * drive that loop until GTK has caught up, and TearDown takes it all down and turns what the
 * toolkit logged into test failures. The log writer and TearDown meet in one process-wide list
 * behind a mutex. The X helpers ask the server itself about windows, so they also see those of
 * other processes. They use GDK's default display and therefore need a toolkit that opened.
 */
#include "tests/PlatformAppKit/GtkTestDesktop.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

// Last: Xlib's macros (None, True, Status) would clash with names in the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

#include <X11/extensions/XTest.h>

// Fontconfig keeps its font cache for the life of the process (the library
// frees it only in FcFini, which GTK never calls); what our code leaks is still
// reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace duskway::testing {

namespace {

constexpr const char* skipHint = "scripts/test runs the gui tests under xvfb-run and dbus-run-session";

// GTK, GDK and GLib report misuse and trouble as criticals and warnings and
// then go on; a test during which any is written fails, with what was said.
struct Complaints {
    // GLib may log from any thread, so both the writer and TearDown hold this while they touch the
    // list.
    std::mutex lock;
    std::vector<std::string> said;
};

Complaints& complaints() {
    // Allocated once and never freed, so a message logged while static objects are being destroyed
    // still finds a live list and mutex.
    static Complaints* each = new Complaints;
    return *each;
}

bool isToolkitDomain(std::string_view domain) {
    // Matching by prefix takes in the libraries' sub-domains too, such as GLib-GObject and
    // GdkPixbuf. An empty domain, left when a message has no GLIB_DOMAIN field, does not match.
    return domain.starts_with("Gtk") || domain.starts_with("Gdk") || domain.starts_with("GLib");
}

GLogWriterOutput recordComplaint(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    // The level is a set of bits that can carry flags beside the severity, so it is masked rather
    // than compared.
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
        std::string domain;
        std::string message;
        for (gsize i = 0; i < count; ++i) {
            const std::string_view key = fields[i].key;
            // A length of -1 marks a NUL-terminated string. Any other value is counted bytes that
            // may lack a terminator, and assigning them to a std::string could read past their
            // end.
            if (fields[i].length >= 0) continue;  // only text fields
            const char* value = static_cast<const char*>(fields[i].value);
            if (key == "GLIB_DOMAIN") domain = value;
            if (key == "MESSAGE") message = value;
        }
        if (isToolkitDomain(domain)) {
            std::lock_guard guard(complaints().lock);
            complaints().said.push_back(domain + ": " + message);
        }
    }
    // GLib's own writer still handles every message, so recording one does not hide it from the
    // test's output.
    return g_log_writer_default(level, fields, count, data);
}

bool hasDisplay() {
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

std::string dialogText(GtkWidget* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

GtkWidget* openDialog(const std::string& text) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* each = toplevels; each; each = each->next) {
        if (GTK_IS_MESSAGE_DIALOG(each->data) && gtk_widget_get_mapped(GTK_WIDGET(each->data)) &&
            (text.empty() || dialogText(GTK_WIDGET(each->data)) == text)) {
            // The search goes on after a match, so among several the one latest in GTK's list
            // wins. Dialogs that were built but are not mapped do not count.
            found = GTK_WIDGET(each->data);
        }
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(toplevels);
    return found;
}

void GtkTestDesktop::SetUp() {
    // The skip returns from here with loop and toolkit null. GoogleTest runs TearDown all the
    // same, so that has to cope with both being null.
    if (!hasDisplay()) GTEST_SKIP() << "no display; " << skipHint;
    // Once per process: each test runs in a process of its own.
    static const bool writerSet = [] {
        g_log_set_writer_func(recordComplaint, nullptr, nullptr);
        return true;
    }();
    (void)writerSet;
    loop = std::make_unique<platform::GLibMainLoop>();
    // Each test runs in a process of its own; the id keeps them apart on the bus.
    auto opened = platform::GtkToolkit::open(*loop, "io.ombrix.duskway.GuiTest.p" + std::to_string(::getpid()));
    if (!opened) {
        using Kind = platform::GtkToolkitFailure::Kind;
        const auto kind = opened.error().kind;
        // The variables checked above may name a server that does not answer, so a missing display
        // can still turn up here. Only a missing environment skips the test; other kinds of
        // failure fail it.
        if (kind == Kind::noDisplay || kind == Kind::noSessionBus) {
            GTEST_SKIP() << opened.error().message << "; " << skipHint;
        }
        FAIL() << opened.error().message;
    }
    toolkit = std::move(*opened);
}

void GtkTestDesktop::TearDown() {
    // The toolkit goes while the loop it was opened on still exists. The complaints are read last,
    // so what GTK logs while closing counts against the test too.
    toolkit.reset();
    stopTray();
    loop.reset();
    std::lock_guard guard(complaints().lock);
    for (const auto& complaint : complaints().said) ADD_FAILURE() << "the toolkit complained: " << complaint;
    complaints().said.clear();
}

bool GtkTestDesktop::runUntil(const std::function<bool()>& condition, double seconds) {
    const double deadline = loop->now() + seconds;
    // Runs in slices of 20 ms with the condition checked between them: with 0.05 seconds the loop
    // stops at about 0.02, 0.04 and 0.05. A condition that holds at once returns without a turn of
    // the loop. It may be evaluated twice in a row at the deadline, so it must bear repeated
    // calls.
    while (!condition()) {
        if (loop->now() >= deadline) return condition();
        loop->runUntil(std::min(deadline, loop->now() + 0.02));
    }
    return true;
}

void GtkTestDesktop::settle() {
    // Waits until the X server has handled the requests sent so far, so that the events they cause
    // can arrive during the run below.
    gdk_display_sync(gdk_display_get_default());
    loop->runUntil(loop->now() + 0.2);
}

std::filesystem::path GtkTestDesktop::screenshot(GtkWidget* window, const std::string& name) {
    bool drawn = false;
    static constexpr auto onDraw = [](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        // FALSE lets the signal go on to further handlers, so watching does not change what is
        // drawn.
        return FALSE;
    };
    // The handler writes to a local variable, so it is disconnected below before either way out of
    // the method.
    const gulong handler = g_signal_connect_after(window, "draw", G_CALLBACK(+onDraw), &drawn);
    gtk_widget_queue_draw(window);
    const bool ready = runUntil([&] { return drawn && gtk_widget_get_mapped(window); });
    g_signal_handler_disconnect(window, handler);
    if (!ready) {
        ADD_FAILURE() << "the window " << name << " was never drawn";
        return {};
    }
    // The draw signal comes while the frame is still being painted; this gives the finished frame
    // time to reach the window before its pixels are read.
    settle();
    GdkWindow* surface = gtk_widget_get_window(window);
    const int width = gdk_window_get_width(surface);
    const int height = gdk_window_get_height(surface);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, width, height);
    if (!pixels) {
        ADD_FAILURE() << "cannot read the pixels of " << name;
        return {};
    }
    const std::filesystem::path folder = DUSKWAY_GUI_SCREENSHOTS;
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + ".png");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr)) {
        ADD_FAILURE() << "cannot save " << file << ": " << (error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    g_object_unref(pixels);
    return file;
}

void GtkTestDesktop::popUp(GtkWidget* menu, GtkWidget* anchor) {
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(anchor); })) << "the anchor window is not shown";
    GdkRectangle corner{0, 0, 1, 1};
    // The click on the panel icon that pops a status menu up.
    GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
    // Freeing the event drops a reference to its window, so it gets one of its own; otherwise the
    // anchor would lose its reference.
    click->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(anchor)));
    click->button.button = 1;
    click->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // The menu's top left corner meets the bottom left of a 1 x 1 rectangle at the anchor's
    // origin: for an anchor at (100, 50) on the screen that is (100, 51), unless GTK moves the
    // menu to fit.
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(anchor), &corner, GDK_GRAVITY_SOUTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, click);
    gdk_event_free(click);
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(menu); })) << "the menu did not pop up";
}

namespace {

Display* xDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

bool hasClass(Display* display, Window window, const std::string& windowClass) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    const bool matches =
        (hint.res_name && windowClass == hint.res_name) || (hint.res_class && windowClass == hint.res_class);
    // Xlib allocates both names for the caller, so they are freed once compared.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return matches;
}

// The title as UTF-8, which GTK sets beside the legacy WM_NAME.
std::string titleOf(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* value = nullptr;
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // The length counts 32-bit units, so 1024 reads at most 4096 bytes and a longer title is cut
    // there.
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &value) !=
            Success ||
        !value) {
        return {};
    }
    std::string title(reinterpret_cast<const char*>(value), count);
    XFree(value);
    return title;
}

void collectShown(Display* display, Window window, const std::string& windowClass, std::vector<ScreenWindow>& found) {
    XWindowAttributes attributes{};
    // A window is viewable only if all its ancestors are mapped, so the whole subtree below one
    // that is not can be left out.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return;
    if (hasClass(display, window, windowClass)) {
        ScreenWindow shown;
        shown.id = window;
        shown.title = titleOf(display, window);
        Window child = 0;
        // The attributes give a position relative to the parent, which may be a window manager's
        // frame. A borderless window at (4, 20) in a frame whose origin is (100, 50) comes out at
        // (104, 70).
        XTranslateCoordinates(display, window, attributes.root, 0, 0, &shown.x, &shown.y, &child);
        shown.width = attributes.width;
        shown.height = attributes.height;
        found.push_back(shown);
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    // The search goes below matching windows too, since the class can sit at any depth; a parent
    // is listed before its children.
    for (unsigned int i = 0; i < count; ++i) collectShown(display, children[i], windowClass, found);
    if (children) XFree(children);
}

}  // namespace

std::vector<ScreenWindow> shownWindowsOfClass(const std::string& windowClass) {
    Display* display = xDisplay();
    std::vector<ScreenWindow> found;
    // Windows of other processes come and go meanwhile; a vanished one is skipped.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    // Without the trap, an X error about a window that vanished between two requests would end the
    // test process.
    collectShown(display, DefaultRootWindow(display), windowClass, found);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return found;
}

void clickAt(int x, int y) {
    Display* display = xDisplay();
    // A button event carries no position, so the pointer has to move first. Screen -1 means the
    // one the pointer is on.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    // This only sends the requests; the click takes effect later, so a caller runs the loop before
    // checking for it.
    XFlush(display);
}

bool GtkTestDesktop::startTray(const std::string& tint) {
    std::vector<std::string> arguments = {"trayer",      "--edge",        "top",      "--align", "right",
                                          "--widthtype", "request",       "--height", "32",      "--SetDockType",
                                          "false",       "--transparent", "false",    "--tint",  tint};
    std::vector<gchar*> argv;
    // The pointers lead into the strings' own storage, so `arguments` must stay unchanged until
    // the spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // With the child left unreaped, its process id stays taken until stopTray waits for it, so the
    // kill there cannot hit another process that was given the same number.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &tray_, &error)) {
        ADD_FAILURE() << "cannot start trayer (scripts/setup installs it): " << (error ? error->message : "");
        g_clear_error(&error);
        tray_ = 0;
        return false;
    }
    // A tray takes icons once it owns the screen's system tray selection.
    Display* display = xDisplay();
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    // If this times out, tray_ stays set, so TearDown still ends the process.
    if (!runUntil([&] { return XGetSelectionOwner(display, selection) != None; }, 10.0)) {
        ADD_FAILURE() << "the tray did not take the system tray selection";
        return false;
    }
    return true;
}

void GtkTestDesktop::stopTray() {
    // Zero means no tray, which makes a second call harmless. The check also matters for kill,
    // where 0 would signal this process's own group.
    if (tray_ <= 0) return;
    // Killed, then reaped at once: a killed process ends without waiting for anything.
    ::kill(tray_, SIGKILL);
    ::waitpid(tray_, nullptr, 0);
    g_spawn_close_pid(tray_);
    tray_ = 0;
}

}  // namespace duskway::testing

namespace duskway::testing {

void GtkTestDesktop::setTrayForeground(unsigned red, unsigned green, unsigned blue) {
    Display* display = xDisplay();
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Window manager = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False));
    ASSERT_NE(manager, None) << "no tray";
    // Foreground, error, warning, success; format 32 travels as longs.
    const long colors[12] = {static_cast<long>(red),
                             static_cast<long>(green),
                             static_cast<long>(blue),
                             0xcc00,
                             0,
                             0,
                             0xf800,
                             0x7300,
                             0,
                             0x4e00,
                             0x9a00,
                             0x0600};
    XChangeProperty(display, manager, XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(colors), 12);
    // Returns once the server has the new colours; GTK hears of them when the loop next runs.
    XSync(display, False);
}

}  // namespace duskway::testing
