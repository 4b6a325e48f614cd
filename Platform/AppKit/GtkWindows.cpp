/*
 * Turns the window model's changes into calls on a toplevel GtkWindow and passes the desktop's
 * events back to the model. The signal handlers ask the model to close, report activation or offer
 * a shortcut; the model's answer arrives through changed(). Closing only hides the window, while
 * release() destroys it and clears window_. After that, changes and content swaps are ignored,
 * which is why both entry points test window_ first.
 */
#include "Platform/AppKit/GtkWindows.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/BackendObject.h"
#include "Platform/AppKit/GtkViews.h"

namespace platform {

GtkDesktopWindow::GtkDesktopWindow(MainLoop& loop, WindowOrderModel& order, KeyEquivalents keyEquivalents,
                                   NSSize contentSize, NSWindowStyleMask style)
    : WindowModel(loop, order, contentSize, style),
      keyEquivalents_(std::move(keyEquivalents)),
      window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    GtkWindow* window = GTK_WINDOW(window_.get());
    // Rounded and held between 1 and 16384, so a zero size still gives a valid window: 480.5
    // becomes 481, 0 becomes 1. This is only the initial size.
    const auto width = static_cast<gint>(std::lround(std::clamp(contentSize.width, 1.0, 16384.0)));
    const auto height = static_cast<gint>(std::lround(std::clamp(contentSize.height, 1.0, 16384.0)));
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_decorated(window, contains(style, NSWindowStyleMask::titled) ? TRUE : FALSE);
    gtk_window_set_deletable(window, contains(style, NSWindowStyleMask::closable) ? TRUE : FALSE);
    gtk_window_set_resizable(window, contains(style, NSWindowStyleMask::resizable) ? TRUE : FALSE);
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(deleteRequested), this);
    g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(activeChanged), this);
    g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(keyPressed), this);
}

GtkDesktopWindow::~GtkDesktopWindow() { release(); }

// The order matters. Handlers go first, so that destroying the window cannot call back into this
// object. The content is then taken out, because gtk_widget_destroy() would destroy the widgets
// inside as well, though their views still hold them. A second call, as from the destructor after
// a release, finds window_ null and does nothing.
void GtkDesktopWindow::release() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (contentView()) detachFromParent(gtkWidget(*contentView()));
    // GTK keeps its own reference to a toplevel, so dropping ours alone would leave the window
    // alive.
    gtk_widget_destroy(window_.get());
    window_.reset();
}

int GtkDesktopWindow::deleteRequested(GtkWidget*, void*, void* self) {
    // The desktop may ask to close a window that shows no close button; the model keeps it.
    static_cast<GtkDesktopWindow*>(self)->performClose();
    return TRUE;  // GTK must not destroy it: closing hides
}

void GtkDesktopWindow::activeChanged(GtkWidget* widget, void*, void* self) {
    // The property also changes when the window loses activation; only gaining it is reported.
    if (gtk_window_is_active(GTK_WINDOW(widget))) static_cast<GtkDesktopWindow*>(self)->activatedByDesktop();
}

int GtkDesktopWindow::keyPressed(GtkWidget*, void* event, void* self) {
    auto& window = *static_cast<GtkDesktopWindow*>(self);
    const auto* key = static_cast<const GdkEventKey*>(event);
    const auto modifiers = key->state & static_cast<guint>(gtk_accelerator_get_default_mod_mask());
    // The mask drops Caps Lock and Num Lock, then Control must be the only modifier left:
    // Control+Q is offered, Control+Shift+Q is not.
    if (modifiers != GDK_CONTROL_MASK || !window.keyEquivalents_) return FALSE;
    // Lowering the key first makes Control+Q give "q" with Caps Lock on too. Keys without a
    // character, such as the arrows, give 0 and are left to GTK.
    const gunichar character = gdk_keyval_to_unicode(gdk_keyval_to_lower(key->keyval));
    if (character == 0) return FALSE;
    // g_unichar_to_utf8() writes at most 6 bytes and no terminator; the zeroed array supplies it.
    gchar text[8] = {};
    g_unichar_to_utf8(character, text);
    // TRUE ends the handling of the key. FALSE lets it reach the focused widget, so Control+C
    // still copies in an entry when no equivalent takes it.
    return window.keyEquivalents_(text) ? TRUE : FALSE;
}

void GtkDesktopWindow::changed(Change change) {
    if (!window_) return;
    switch (change) {
        case Change::title: gtk_window_set_title(GTK_WINDOW(window_.get()), title().c_str()); break;
        case Change::centered: centerOnScreen(); break;
        case Change::orderedFront: gtk_window_present(GTK_WINDOW(window_.get())); break;
        case Change::closed: gtk_widget_hide(window_.get()); break;
        case Change::released: release(); break;
    }
}

void GtkDesktopWindow::contentViewChanged(const std::shared_ptr<NSView>& previous) {
    if (!window_) return;
    if (previous) detachFromParent(gtkWidget(*previous));
    const auto content = contentView();
    if (!content) return;
    GtkWidget* shown = gtkWidget(*content);
    // A window takes one child, and that child may have no other parent, so both the old content
    // and the new one are detached before the add.
    detachFromParent(shown);
    gtk_container_add(GTK_CONTAINER(window_.get()), shown);
}

void GtkDesktopWindow::centerOnScreen() {
    GtkWindow* window = GTK_WINDOW(window_.get());
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(window, &width, &height);
    // Centres within the work area, which leaves out panels. With an area of 1920 by 1050 at (0,
    // 30), a 480 by 300 window goes to (720, 405). A window larger than the area starts at its top
    // left corner instead of beyond it.
    gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
}

GtkDesktopWindow& gtkWindow(NSWindow& window) {
    return backendObject<GtkDesktopWindow>(window, gtkBackend, "a window was not made by the GTK toolkit");
}

}  // namespace platform
