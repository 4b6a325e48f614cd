#include "Platform/AppKit/GtkStatusBar.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "Platform/AppKit/BackendObject.h"
#include "Platform/AppKit/GtkMenus.h"
#include "Platform/AppKit/GtkTrayFallback.h"

namespace platform {

namespace {

// An indicator always has an icon; before the application sets an image (or
// while it shows none) it is a transparent one of the status bar's size.
const NSImage& emptyIcon() {
    static const NSImage empty(NSSize{18.0, 18.0}, false);
    return empty;
}

// Without an indicator host the tray icon is looked up in this process's icon
// theme, which sees a new file in its folders only when it next rescans them
// (every few seconds, judged by the folder's time in whole seconds): the first
// use of a new icon would show the missing-image icon. Setting the same search
// path again makes the theme read its folders afresh before the next lookup.
void reloadIconTheme() {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(paths), count);
    g_strfreev(paths);
}

}  // namespace

GtkIndicatorStatusButton::GtkIndicatorStatusButton(MainLoop& loop, AppIndicator* indicator, GtkStatusIcons& icons,
                                                   LabelColor labelColor)
    : loop_(loop), indicator_(indicator), icons_(icons), labelColor_(std::move(labelColor)) {
    showChanges();
}

void GtkIndicatorStatusButton::setTitle(std::string title) {
    title_ = std::move(title);
    changed();
}

void GtkIndicatorStatusButton::setImage(std::optional<NSImage> image) {
    image_ = std::move(image);
    changed();
}

void GtkIndicatorStatusButton::setImagePosition(NSCellImagePosition position) {
    imagePosition_ = position;
    changed();
}

void GtkIndicatorStatusButton::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    changed();
}

void GtkIndicatorStatusButton::setAccessibilityLabel(std::string label) {
    accessibilityLabel_ = std::move(label);
    changed();
}

void GtkIndicatorStatusButton::changed() {
    if (updatePosted_) return;
    updatePosted_ = true;
    loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) showChanges();
    });
}

void GtkIndicatorStatusButton::showChanges() {
    updatePosted_ = false;
    const bool withImage = image_ && imagePosition_ != NSCellImagePosition::noImage;
    // A file that cannot be written leaves the icon the panel has.
    const auto rendered = icons_.rendered();
    // The outline in the panel's own foreground where the tray gives one, else
    // in the application's theme's.
    const GtkColorValue outline = trayForegroundColor(indicator_).value_or(labelColor_());
    const auto name = icons_.iconName(withImage ? *image_ : emptyIcon(), outline);
    if (icons_.rendered() != rendered) reloadIconTheme();
    const std::string& description = accessibilityLabel_.empty() ? toolTip_ : accessibilityLabel_;
    // A panel host gets the symbolic icon, which it recolours to its own text;
    // the tray fallback shows the PNG of the same name.
    const auto shown = name ? std::optional(GtkStatusIcons::symbolicName(*name)) : std::nullopt;
    if (name) imageName_ = *name;
    if (shown && (*shown != shownIcon_ || description != shownDescription_)) {
        shownIcon_ = *shown;
        shownDescription_ = description;
        app_indicator_set_icon_full(indicator_, shownIcon_.c_str(), shownDescription_.c_str());
    }
    const bool imageOnly = image_ && imagePosition_ == NSCellImagePosition::imageOnly;
    const std::string label = imageOnly ? std::string{} : title_;
    if (label != shownLabel_) {
        shownLabel_ = label;
        app_indicator_set_label(indicator_, shownLabel_.c_str(), shownLabel_.c_str());
    }
    if (toolTip_ != shownTitle_) {
        shownTitle_ = toolTip_;
        app_indicator_set_title(indicator_, shownTitle_.c_str());
    }
}

GtkIndicatorStatusItem::GtkIndicatorStatusItem(MainLoop& loop, const std::string& id, NSStatusItemLength length,
                                               GtkStatusIcons& icons, GtkIndicatorStatusButton::LabelColor labelColor)
    : length_(length), indicator_(GtkObjectRef<AppIndicator>::adopt(makeIndicatorWithTrayFallback(id))) {
    app_indicator_set_icon_theme_path(indicator_.get(), icons.folder().c_str());
    button_ = std::make_unique<GtkIndicatorStatusButton>(loop, indicator_.get(), icons, std::move(labelColor));
}

GtkIndicatorStatusItem::~GtkIndicatorStatusItem() {
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
}

void GtkIndicatorStatusItem::setMenu(std::shared_ptr<NSMenu> menu) {
    if (menu) {
        app_indicator_set_menu(indicator_.get(), GTK_MENU(gtkMenu(*menu).widget()));
        // Shown once it has a menu: a panel indicator opens its menu when clicked.
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    } else {
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    }
    menu_ = std::move(menu);
}

GtkIndicatorStatusBar::GtkIndicatorStatusBar(MainLoop& loop, std::string applicationId,
                                             std::unique_ptr<GtkStatusIcons> icons,
                                             GtkIndicatorStatusButton::LabelColor labelColor)
    : loop_(loop),
      applicationId_(std::move(applicationId)),
      icons_(std::move(icons)),
      labelColor_(std::move(labelColor)) {
    // Without a panel host for indicators the tray icon looks its icon up in the
    // default theme, so the icon folder is on that theme's search path.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons_->folder().c_str());
}

GtkIndicatorStatusBar::~GtkIndicatorStatusBar() = default;

std::shared_ptr<NSStatusItem> GtkIndicatorStatusBar::statusItem(NSStatusItemLength length) {
    std::string id = applicationId_;
    if (!items_.empty()) id += "-" + std::to_string(items_.size() + 1);
    auto item = std::make_shared<GtkIndicatorStatusItem>(loop_, id, length, *icons_, labelColor_);
    items_.push_back(item);
    return item;
}

GtkIndicatorStatusItem& gtkStatusItem(NSStatusItem& item) {
    return backendObject<GtkIndicatorStatusItem>(item, gtkBackend, "a status item was not made by the GTK toolkit");
}

}  // namespace platform
