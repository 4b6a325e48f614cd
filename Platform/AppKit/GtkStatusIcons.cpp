/*
 * Turns status images into icon files that a panel can look up by name. iconName searches the
 * icons kept in memory for an equal image and label colour, and only on a miss goes to render,
 * which draws the PNG and has writeSymbolic put the SVG beside it. The list and the folder change
 * together: a name enters the list once both of its files exist, and leaves it as they are
 * deleted.
 */
#include "Platform/AppKit/GtkStatusIcons.h"

#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace platform {

namespace {

constexpr const char* iconPrefix = "duskway-status-";
// Larger images are not status icons; refusing them bounds the surface.
constexpr double maximumPoints = 256.0;

}  // namespace

duskway::Expected<std::unique_ptr<GtkStatusIcons>, std::string> GtkStatusIcons::make() {
    // Without XDG_RUNTIME_DIR GLib names the user's cache folder, which a fresh
    // account may not have yet.
    const std::string base = g_get_user_runtime_dir();
    std::string pattern = base + "/duskway-icons-XXXXXX";
    // g_mkdtemp_full replaces the six X characters inside pattern itself, so afterwards pattern
    // holds the real path that the constructor receives.
    if (g_mkdir_with_parents(base.c_str(), 0700) != 0 || !g_mkdtemp_full(pattern.data(), 0700)) {
        return duskway::unexpected("cannot make a folder for the status icons in " + base + ": " + g_strerror(errno));
    }
    return std::unique_ptr<GtkStatusIcons>(new GtkStatusIcons(pattern));
}

GtkStatusIcons::~GtkStatusIcons() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> GtkStatusIcons::iconName(const NSImage& image, GtkColorValue labelColor) {
    const auto known = std::find_if(icons_.begin(), icons_.end(), [&](const Icon& icon) {
        return icon.labelColor == labelColor && icon.image == image;
    });
    if (known != icons_.end()) {
        // Moves the hit to the back and keeps the order of the rest: with a, b, c in the list, a
        // hit on a gives b, c, a. Eviction takes the front, so it relies on this order.
        std::rotate(known, known + 1, icons_.end());
        return icons_.back().name;
    }
    std::string name = iconPrefix + std::to_string(nextNumber_);
    if (!render(image, labelColor, name)) return std::nullopt;
    // Counted only after both files are written. A failed attempt handed out no name, so the next
    // one may take the same number.
    ++nextNumber_;
    if (icons_.size() >= maximumIcons) {
        g_remove(file(icons_.front().name).c_str());
        g_remove(symbolicFile(icons_.front().name).c_str());
        icons_.erase(icons_.begin());
    }
    icons_.push_back({image, labelColor, name});
    return name;
}

bool GtkStatusIcons::render(const NSImage& image, GtkColorValue labelColor, const std::string& name) const {
    const NSSize size = image.size();
    // Written as a negated range so that a NaN size, which fails every comparison, is refused as
    // well.
    if (!(size.width > 0.0 && size.width <= maximumPoints && size.height > 0.0 && size.height <= maximumPoints)) {
        return false;
    }
    // Rounded up so that a fractional size is not cut off: 18.25 points make 36.5 pixels, hence
    // 37.
    const int width = static_cast<int>(std::ceil(size.width * pixelsPerPoint));
    const int height = static_cast<int>(std::ceil(size.height * pixelsPerPoint));
    // Cairo reports a failed surface or context through its status instead of a null pointer, so
    // the one check when writing the PNG covers the creation too.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cairo = cairo_create(surface);
    cairo_set_antialias(cairo, CAIRO_ANTIALIAS_BEST);
    drawImage(cairo, image, pixelsPerPoint, labelColor);
    cairo_destroy(cairo);
    // Written beside and renamed, so a panel never reads half a file.
    const std::string target = file(name).string();
    const std::string partial = target + ".partial";
    const bool written = cairo_surface_write_to_png(surface, partial.c_str()) == CAIRO_STATUS_SUCCESS &&
                         g_rename(partial.c_str(), target.c_str()) == 0;
    cairo_surface_destroy(surface);
    if (!written) g_remove(partial.c_str());
    return written && writeSymbolic(image, labelColor, name);
}

bool GtkStatusIcons::writeSymbolic(const NSImage& image, GtkColorValue labelColor, const std::string& name) const {
    const std::string target = symbolicFile(name).string();
    const std::string partial = target + ".partial";
    const std::string svg = symbolicSvg(image, labelColor);
    GError* error = nullptr;
    const bool written = g_file_set_contents(partial.c_str(), svg.data(), static_cast<gssize>(svg.size()), &error) &&
                         g_rename(partial.c_str(), target.c_str()) == 0;
    g_clear_error(&error);
    // Takes the finished PNG away as well, so a failed icon leaves neither file of the pair.
    if (!written) {
        g_remove(partial.c_str());
        g_remove(file(name).c_str());
    }
    return written;
}

}  // namespace platform
