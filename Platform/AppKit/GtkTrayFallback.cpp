#include "Platform/AppKit/GtkTrayFallback.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace {

// The tray icon an indicator's fallback made, kept on the indicator while it exists.
constexpr const char* trayIconKey = "duskway-tray-icon";
constexpr std::string_view symbolicSuffix = "-symbolic";
// What a tray icon keeps of its own, on the icon.
constexpr const char* trayStateKey = "duskway-tray-state";

struct TrayState {
    // The indicator's title, which is the tooltip except while the menu is open.
    std::string tooltip;
    bool menuOpen = false;
};

TrayState& trayState(gpointer icon) {
    return *static_cast<TrayState*>(g_object_get_data(G_OBJECT(icon), trayStateKey));
}

// GTK's tray icon is deprecated as a whole; it is still what every tray shows, and
// what the indicator library's own fallback is made of.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The tray window is named as the indicator, so that a desktop finds the
// application's icon by its class. GTK renames a tray icon by unrealising and
// realising its window again, which races the tray's embedding of the first
// window (GDK then reports an unbalanced thaw of its updates); the class is
// written onto the window that exists instead.
void nameTrayWindow(GtkStatusIcon* icon, const std::string& name) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    GdkWindow* window = gdk_x11_window_lookup_for_display(display, gtk_status_icon_get_x11_window_id(icon));
    if (!window) return;
    // WM_CLASS holds the instance name and the class name, each ending in a zero byte.
    const std::string value = name + '\0' + name + '\0';
    gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                        static_cast<gint>(value.size()));
}

void showIndicatorState(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_PASSIVE) {
        gtk_status_icon_set_visible(icon, FALSE);
        return;
    }
    // A tray draws the PNG beside a symbolic icon: its colour is taken from the
    // tray already (see GtkStatusBar.h).
    std::string name = app_indicator_get_icon(indicator) ? app_indicator_get_icon(indicator) : "";
    if (name.ends_with(symbolicSuffix)) name.resize(name.size() - symbolicSuffix.size());
    if (!name.empty()) gtk_status_icon_set_from_icon_name(icon, name.c_str());
    if (gtk_status_icon_get_visible(icon)) return;
    // Shown again, in a new window.
    gtk_status_icon_set_visible(icon, TRUE);
    nameTrayWindow(icon, app_indicator_get_id(indicator));
}

void onNewIcon(AppIndicator* indicator, gpointer icon) { showIndicatorState(indicator, GTK_STATUS_ICON(icon)); }

// A tray that went and came back embeds the icon in a new window, which has no
// class until it is named again.
void onEmbedded(GtkStatusIcon* icon, GParamSpec*, gpointer indicator) {
    if (gtk_status_icon_is_embedded(icon)) nameTrayWindow(icon, app_indicator_get_id(APP_INDICATOR(indicator)));
}

void showTooltip(GtkStatusIcon* icon) {
    const TrayState& state = trayState(icon);
    if (state.menuOpen || state.tooltip.empty()) {
        gtk_status_icon_set_has_tooltip(icon, FALSE);
    } else {
        gtk_status_icon_set_tooltip_text(icon, state.tooltip.c_str());
    }
}

void onTitle(AppIndicator* indicator, GParamSpec*, gpointer icon) {
    const gchar* title = app_indicator_get_title(indicator);
    trayState(icon).tooltip = title ? title : "";
    showTooltip(GTK_STATUS_ICON(icon));
}

// The tooltip stays away while the menu is open: it would lie over the menu's
// first lines, where the status is.
void onMenuClosed(GtkMenuShell* menu, gpointer icon) {
    g_signal_handlers_disconnect_by_data(menu, icon);
    trayState(icon).menuOpen = false;
    showTooltip(GTK_STATUS_ICON(icon));
}

void onNewStatus(AppIndicator* indicator, const gchar*, gpointer icon) {
    showIndicatorState(indicator, GTK_STATUS_ICON(icon));
}

void popUpMenu(GtkStatusIcon* icon, AppIndicator* indicator, guint button) {
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (!menu) return;
    TrayState& state = trayState(icon);
    if (!state.menuOpen) {
        state.menuOpen = true;
        g_signal_connect(menu, "deactivate", G_CALLBACK(onMenuClosed), icon);
    }
    showTooltip(icon);
    // Hides a tooltip already shown, now that the icon has none.
    gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, gtk_get_current_event_time());
}

void onActivate(GtkStatusIcon* icon, gpointer indicator) { popUpMenu(icon, APP_INDICATOR(indicator), 1); }

void onPopupMenu(GtkStatusIcon* icon, guint button, guint, gpointer indicator) {
    popUpMenu(icon, APP_INDICATOR(indicator), button);
}

GtkStatusIcon* makeTrayIcon(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    g_object_set_data_full(G_OBJECT(icon), trayStateKey, new TrayState,
                           [](gpointer state) { delete static_cast<TrayState*>(state); });
    g_object_set_data(G_OBJECT(indicator), trayIconKey, icon);
    nameTrayWindow(icon, app_indicator_get_id(indicator));
    g_object_bind_property(indicator, "title", icon, "title", G_BINDING_SYNC_CREATE);
    onTitle(indicator, nullptr, icon);
    g_signal_connect(indicator, "notify::title", G_CALLBACK(onTitle), icon);
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(onEmbedded), indicator);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(onNewIcon), icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(onNewStatus), icon);
    g_signal_connect(icon, "activate", G_CALLBACK(onActivate), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(onPopupMenu), indicator);
    showIndicatorState(indicator, icon);
    return icon;
}

// Takes back what makeTrayIcon gave: the library drops its icon through here
// when a panel host appears and when the indicator goes.
void dropTrayIcon(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_object_set_data(G_OBJECT(indicator), trayIconKey, nullptr);
    g_signal_handlers_disconnect_by_data(indicator, icon);
    if (GtkMenu* menu = app_indicator_get_menu(indicator)) g_signal_handlers_disconnect_by_data(menu, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void initIndicatorClass(gpointer type, gpointer) {
    auto* indicatorClass = static_cast<AppIndicatorClass*>(type);
    indicatorClass->fallback = makeTrayIcon;
    indicatorClass->unfallback = dropTrayIcon;
}

// Registered on first use; a type stays registered for the life of the process.
GType indicatorType() {
    constexpr const char* name = "DuskwayTrayFallbackIndicator";
    if (const GType known = g_type_from_name(name)) return known;
    return g_type_register_static_simple(APP_INDICATOR_TYPE, name, sizeof(AppIndicatorClass), initIndicatorClass,
                                         sizeof(AppIndicator), nullptr, GTypeFlags{});
}

// The tray's _NET_SYSTEM_TRAY_COLORS, set on the window that owns the screen's
// tray selection: twelve numbers of 0 to 65535, the first three the foreground.
std::optional<GtkColorValue> trayColors(GdkDisplay* display, GdkScreen* screen) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    std::optional<GtkColorValue> color;
    // The tray may go while it is asked.
    gdk_x11_display_error_trap_push(display);
    const Window manager = XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()));
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (manager != None &&
        XGetWindowProperty(x, manager, gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_COLORS"), 0, 12,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 12) {
        // Format 32 comes as longs, whatever their size.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        const auto channel = [&](int index) { return static_cast<double>(values[index] & 0xffffU) / 65535.0; };
        color = GtkColorValue{channel(0), channel(1), channel(2), 1.0};
    }
    if (data) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(display);
    return color;
}

}  // namespace

std::optional<GtkColorValue> trayForegroundColor(AppIndicator* indicator) {
    auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), trayIconKey));
    GdkDisplay* display = gdk_display_get_default();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!icon || !GDK_IS_X11_DISPLAY(display) || !gtk_status_icon_is_embedded(icon)) return std::nullopt;
    return trayColors(display, gtk_status_icon_get_screen(icon));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

AppIndicator* makeIndicatorWithTrayFallback(const std::string& id) {
    auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const gchar* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)->value_nick;
    auto* indicator =
        APP_INDICATOR(g_object_new(indicatorType(), "id", id.c_str(), "category", category, "icon-name", "", nullptr));
    g_type_class_unref(categories);
    return indicator;
}

}  // namespace platform
