#pragma once
// Panel indicators whose tray icon, where no panel host takes indicators, is made
// here instead of by the indicator library. The library's own tray icon showed no
// tooltip on hover, and it renamed its icon after the icon's window existed, which
// made GDK report an unbalanced thaw of that window's updates at every start with
// a tray. This one is named before its window exists and again whenever a tray
// (a restarted one too) embeds it, shows the indicator's icon without its
// "-symbolic" ending (the PNG beside it), shows the indicator's title as its tooltip
// except while its menu is open, follows the indicator's icon and status, and
// opens the indicator's menu when clicked. The library still decides when to fall back and
// when a panel host makes the tray icon unneeded.
//
// Main thread only, like every GTK object.

#include <optional>
#include <string>

#include "Platform/AppKit/GtkImageDrawing.h"

using AppIndicator = struct _AppIndicator;

namespace platform {

// The foreground colour the tray that shows `indicator`'s tray icon gives its
// icons (its _NET_SYSTEM_TRAY_COLORS); nothing while no tray shows the icon or
// the tray gives no colours.
std::optional<GtkColorValue> trayForegroundColor(AppIndicator* indicator);

// A new indicator named `id` for application status, with an empty icon name;
// the caller owns the one reference.
AppIndicator* makeIndicatorWithTrayFallback(const std::string& id);

}  // namespace platform
