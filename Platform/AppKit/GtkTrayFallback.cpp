#include "Platform/AppKit/GtkTrayFallback.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace platform {

namespace {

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
    const gchar* name = app_indicator_get_icon(indicator);
    if (name && *name) gtk_status_icon_set_from_icon_name(icon, name);
    if (gtk_status_icon_get_visible(icon)) return;
    // Shown again, in a new window.
    gtk_status_icon_set_visible(icon, TRUE);
    nameTrayWindow(icon, app_indicator_get_id(indicator));
}

void onNewIcon(AppIndicator* indicator, gpointer icon) { showIndicatorState(indicator, GTK_STATUS_ICON(icon)); }

void onNewStatus(AppIndicator* indicator, const gchar*, gpointer icon) {
    showIndicatorState(indicator, GTK_STATUS_ICON(icon));
}

void popUpMenu(GtkStatusIcon* icon, AppIndicator* indicator, guint button) {
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (!menu) return;
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, gtk_get_current_event_time());
}

void onActivate(GtkStatusIcon* icon, gpointer indicator) { popUpMenu(icon, APP_INDICATOR(indicator), 1); }

void onPopupMenu(GtkStatusIcon* icon, guint button, guint, gpointer indicator) {
    popUpMenu(icon, APP_INDICATOR(indicator), button);
}

GtkStatusIcon* makeTrayIcon(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    nameTrayWindow(icon, app_indicator_get_id(indicator));
    g_object_bind_property(indicator, "title", icon, "title", G_BINDING_SYNC_CREATE);
    g_object_bind_property(indicator, "title", icon, "tooltip-text", G_BINDING_SYNC_CREATE);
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
    g_signal_handlers_disconnect_by_data(indicator, icon);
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

}  // namespace

AppIndicator* makeIndicatorWithTrayFallback(const std::string& id) {
    auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const gchar* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)->value_nick;
    auto* indicator =
        APP_INDICATOR(g_object_new(indicatorType(), "id", id.c_str(), "category", category, "icon-name", "", nullptr));
    g_type_class_unref(categories);
    return indicator;
}

}  // namespace platform
