#include "Platform/AppKit/GtkImageDrawing.h"

#include <cairo.h>

#include <numbers>

namespace platform {

namespace {

constexpr GtkColorValue rgb(int red, int green, int blue) { return {red / 255.0, green / 255.0, blue / 255.0, 1.0}; }

void setColor(cairo_t* cairo, GtkColorValue color) {
    cairo_set_source_rgba(cairo, color.red, color.green, color.blue, color.alpha);
}

cairo_line_cap_t lineCap(NSLineCapStyle style) {
    switch (style) {
        case NSLineCapStyle::butt: return CAIRO_LINE_CAP_BUTT;
        case NSLineCapStyle::round: return CAIRO_LINE_CAP_ROUND;
        case NSLineCapStyle::square: return CAIRO_LINE_CAP_SQUARE;
    }
    return CAIRO_LINE_CAP_BUTT;
}

// A line or curve without a point before it starts at the origin, where cairo
// would otherwise start it at its own end.
void ensureCurrentPoint(cairo_t* cairo) {
    if (!cairo_has_current_point(cairo)) cairo_move_to(cairo, 0.0, 0.0);
}

void stroke(cairo_t* cairo, const NSImage::Stroke& shape, GtkColorValue labelColor) {
    cairo_new_path(cairo);
    for (const auto& element : shape.path.elements()) {
        if (const auto* move = std::get_if<NSBezierPath::MoveTo>(&element)) {
            cairo_move_to(cairo, move->point.x, move->point.y);
        } else if (const auto* line = std::get_if<NSBezierPath::LineTo>(&element)) {
            ensureCurrentPoint(cairo);
            cairo_line_to(cairo, line->point.x, line->point.y);
        } else if (const auto* curve = std::get_if<NSBezierPath::CurveTo>(&element)) {
            ensureCurrentPoint(cairo);
            cairo_curve_to(cairo, curve->controlPoint1.x, curve->controlPoint1.y, curve->controlPoint2.x,
                           curve->controlPoint2.y, curve->point.x, curve->point.y);
        }
    }
    cairo_set_line_width(cairo, shape.path.lineWidth);
    cairo_set_line_cap(cairo, lineCap(shape.path.lineCapStyle));
    setColor(cairo, colorValue(shape.color, labelColor));
    cairo_stroke(cairo);
}

void fillOval(cairo_t* cairo, const NSImage::FilledOval& shape, GtkColorValue labelColor) {
    const NSRect& rect = shape.rect;
    if (!(rect.size.width > 0.0) || !(rect.size.height > 0.0)) return;
    cairo_new_path(cairo);
    cairo_save(cairo);
    cairo_translate(cairo, rect.origin.x + rect.size.width / 2.0, rect.origin.y + rect.size.height / 2.0);
    cairo_scale(cairo, rect.size.width / 2.0, rect.size.height / 2.0);
    cairo_arc(cairo, 0.0, 0.0, 1.0, 0.0, 2.0 * std::numbers::pi);
    cairo_restore(cairo);
    setColor(cairo, colorValue(shape.color, labelColor));
    cairo_fill(cairo);
}

}  // namespace

GtkColorValue colorValue(NSColor color, GtkColorValue labelColor) {
    switch (color) {
        case NSColor::labelColor: return labelColor;
        case NSColor::systemGray: return rgb(0x9a, 0x99, 0x96);
        case NSColor::systemYellow: return rgb(0xf6, 0xd3, 0x2d);
        case NSColor::systemRed: return rgb(0xe0, 0x1b, 0x24);
        case NSColor::systemGreen: return rgb(0x33, 0xd1, 0x7a);
    }
    return labelColor;
}

void drawImage(cairo_t* cairo, const NSImage& image, double pixelsPerPoint, GtkColorValue labelColor) {
    cairo_save(cairo);
    if (image.isFlipped()) {
        cairo_scale(cairo, pixelsPerPoint, pixelsPerPoint);
    } else {
        cairo_translate(cairo, 0.0, image.size().height * pixelsPerPoint);
        cairo_scale(cairo, pixelsPerPoint, -pixelsPerPoint);
    }
    for (const auto& shape : image.shapes()) {
        if (const auto* line = std::get_if<NSImage::Stroke>(&shape)) {
            stroke(cairo, *line, labelColor);
        } else if (const auto* oval = std::get_if<NSImage::FilledOval>(&shape)) {
            fillOval(cairo, *oval, labelColor);
        }
    }
    cairo_restore(cairo);
}

}  // namespace platform
