#pragma once
// Images and pixel reading for the GTK backend's tests: a status icon drawn like
// the application's gate (an outline in the label colour, a coloured dot), and
// the colour of one pixel of a PNG the backend wrote. Plain functions.

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

#include "Platform/AppKit/GtkImageDrawing.h"
#include "Platform/AppKit/NSImage.h"

namespace duskway::testing {

// 18 x 18 points: a top beam, a cross beam at y = 11.5 and two posts in the label
// colour, and a dot of 5 x 5 points at `dotOrigin` in `dot`.
inline platform::NSImage gateImage(platform::NSColor dot, platform::NSPoint dotOrigin = {6.5, 5.0}) {
    platform::NSImage image(platform::NSSize{18.0, 18.0}, false);
    platform::NSBezierPath path;
    path.lineWidth = 1.7;
    path.lineCapStyle = platform::NSLineCapStyle::round;
    path.move({1.5, 15.5});
    path.curve({16.5, 15.5}, {6.0, 13.8}, {12.0, 13.8});
    path.move({3.0, 11.5});
    path.line({15.0, 11.5});
    path.move({5.0, 14.5});
    path.line({4.0, 2.0});
    path.move({13.0, 14.5});
    path.line({14.0, 2.0});
    image.stroke(path, platform::NSColor::labelColor);
    image.fillOval({dotOrigin, {5.0, 5.0}}, dot);
    return image;
}

// 8-bit channels, not premultiplied.
struct Pixel {
    int red = 0;
    int green = 0;
    int blue = 0;
    int alpha = 0;
};

// The pixel at the point (x, y) of an image drawn at `pixelsPerPoint`, with
// the origin at the bottom left as the image has it; nothing when the file
// does not load.
inline std::optional<Pixel> pixelAt(const std::filesystem::path& png, double x, double y, double pixelsPerPoint) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_surface_flush(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int column = static_cast<int>(x * pixelsPerPoint);
    const int row = height - 1 - static_cast<int>(y * pixelsPerPoint);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::uint32_t argb = 0;
    std::memcpy(&argb, data + row * stride + column * 4, sizeof argb);
    cairo_surface_destroy(surface);
    Pixel pixel;
    pixel.alpha = static_cast<int>(argb >> 24);
    const auto unpremultiply = [&](std::uint32_t channel) {
        const auto alpha = static_cast<std::uint32_t>(pixel.alpha);
        return alpha == 0 ? 0 : static_cast<int>((channel * 255 + alpha / 2) / alpha);
    };
    pixel.red = unpremultiply((argb >> 16) & 0xff);
    pixel.green = unpremultiply((argb >> 8) & 0xff);
    pixel.blue = unpremultiply(argb & 0xff);
    return pixel;
}

// Whether `pixel` shows `color` (opaque), to within rounding.
inline bool shows(const Pixel& pixel, platform::GtkColorValue color) {
    const auto near = [](int channel, double value) {
        const int expected = static_cast<int>(value * 255.0 + 0.5);
        return channel >= expected - 2 && channel <= expected + 2;
    };
    return pixel.alpha == 255 && near(pixel.red, color.red) && near(pixel.green, color.green) &&
           near(pixel.blue, color.blue);
}

}  // namespace duskway::testing
