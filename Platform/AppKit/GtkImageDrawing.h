#pragma once
// Draws the layer's vector images (NSImage) with cairo, and maps the semantic
// colours to concrete ones: the label colour is the desktop theme's text colour,
// which the caller reads from GTK; the others are fixed, readable on light and
// dark panels alike. Plain functions; any thread (cairo contexts are not shared).

#include <string>

#include "Platform/AppKit/NSColor.h"
#include "Platform/AppKit/NSImage.h"

using cairo_t = struct _cairo;

namespace platform {

struct GtkColorValue {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 1.0;
    bool operator==(const GtkColorValue&) const = default;
};

GtkColorValue colorValue(NSColor color, GtkColorValue labelColor);

// Draws `image` onto `cairo` at `pixelsPerPoint`, its origin where the image
// says (bottom left unless flipped), on an area of the image's size times the scale.
void drawImage(cairo_t* cairo, const NSImage& image, double pixelsPerPoint, GtkColorValue labelColor);

// `image` as a symbolic SVG icon, which a panel recolours to its own colours:
// strokes become filled outlines (panels recolour fills, not strokes), the
// label colour is the panel's text colour, green, yellow and red its success,
// warning and error colours, grey its text colour partly transparent. Without
// a panel that recolours it shows `labelColor` and the fixed colours.
std::string symbolicSvg(const NSImage& image, GtkColorValue labelColor);

}  // namespace platform
