#include "Platform/AppKit/GtkImageDrawing.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Curves are drawn as this many straight pieces in the symbolic icon.
constexpr int curvePieces = 16;

std::string hex(GtkColorValue color) {
    const auto channel = [](double value) {
        return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
    };
    return fmt::format("#{:02x}{:02x}{:02x}", channel(color.red), channel(color.green), channel(color.blue));
}

// The path's points, its curves cut into straight pieces; a new list at each move.
std::vector<std::vector<NSPoint>> polylines(const NSBezierPath& path) {
    std::vector<std::vector<NSPoint>> lines;
    const auto current = [&]() -> std::vector<NSPoint>& {
        if (lines.empty()) lines.push_back({NSPoint{0.0, 0.0}});
        return lines.back();
    };
    for (const auto& element : path.elements()) {
        if (const auto* move = std::get_if<NSBezierPath::MoveTo>(&element)) {
            lines.push_back({move->point});
        } else if (const auto* line = std::get_if<NSBezierPath::LineTo>(&element)) {
            current().push_back(line->point);
        } else if (const auto* curve = std::get_if<NSBezierPath::CurveTo>(&element)) {
            auto& points = current();
            const NSPoint start = points.back();
            for (int piece = 1; piece <= curvePieces; ++piece) {
                const double t = piece / static_cast<double>(curvePieces);
                const double u = 1.0 - t;
                const double a = u * u * u;
                const double b = 3.0 * u * u * t;
                const double c = 3.0 * u * t * t;
                const double d = t * t * t;
                points.push_back(
                    {a * start.x + b * curve->controlPoint1.x + c * curve->controlPoint2.x + d * curve->point.x,
                     a * start.y + b * curve->controlPoint1.y + c * curve->controlPoint2.y + d * curve->point.y});
            }
        }
    }
    return lines;
}

// The outline of one straight piece of a stroke, in SVG path data, with the
// stroke's caps; SVG's y is `height` - y, a reflection, after which each end's
// half circle runs clockwise on screen. Every piece runs the same way round,
// so the pieces of one path add up under the nonzero rule.
std::string pieceOutline(NSPoint from, NSPoint to, double width, NSLineCapStyle cap, double height) {
    const double r = width / 2.0;
    double dx = to.x - from.x;
    double dy = to.y - from.y;
    const double length = std::hypot(dx, dy);
    if (!(length > 0.0)) {
        if (cap == NSLineCapStyle::butt) return {};
        dx = 1.0;
        dy = 0.0;
    } else {
        dx /= length;
        dy /= length;
    }
    if (cap == NSLineCapStyle::square) {
        from = {from.x - dx * r, from.y - dy * r};
        to = {to.x + dx * r, to.y + dy * r};
    }
    const double nx = -dy * r;
    const double ny = dx * r;
    const auto point = [height](double x, double y) { return fmt::format("{:.3f} {:.3f}", x, height - y); };
    if (cap == NSLineCapStyle::round) {
        return fmt::format("M{}L{}A{:.3f} {:.3f} 0 0 1 {}L{}A{:.3f} {:.3f} 0 0 1 {}Z", point(from.x + nx, from.y + ny),
                           point(to.x + nx, to.y + ny), r, r, point(to.x - nx, to.y - ny),
                           point(from.x - nx, from.y - ny), r, r, point(from.x + nx, from.y + ny));
    }
    return fmt::format("M{}L{}L{}L{}Z", point(from.x + nx, from.y + ny), point(to.x + nx, to.y + ny),
                       point(to.x - nx, to.y - ny), point(from.x - nx, from.y - ny));
}

// How a shape of `color` is painted in the symbolic icon. A recolouring panel
// fills every shape with its text colour but those marked success, warning
// and error, which take its own colours for those; a panel that uses a colour
// scheme sets the colours of the ColorScheme classes; any other panel shows the
// colours the icon's style sheet gives those classes. The grey of an unknown
// state is left partly transparent, so it stays a quiet dot in any colour.
std::string symbolicPaint(NSColor color) {
    switch (color) {
        case NSColor::labelColor: return "class=\"ColorScheme-Text\" style=\"fill:currentColor\"";
        case NSColor::systemGreen: return "class=\"success ColorScheme-PositiveText\" style=\"fill:currentColor\"";
        case NSColor::systemYellow: return "class=\"warning ColorScheme-NeutralText\" style=\"fill:currentColor\"";
        case NSColor::systemRed: return "class=\"error ColorScheme-NegativeText\" style=\"fill:currentColor\"";
        case NSColor::systemGray: break;
    }
    return fmt::format("style=\"fill:{};fill-opacity:0.6\"", hex(colorValue(NSColor::systemGray, {})));
}

}  // namespace

std::string symbolicSvg(const NSImage& image, GtkColorValue labelColor) {
    const double width = image.size().width;
    const double height = image.size().height;
    // A flipped image already has its origin at the top left.
    const double flip = image.isFlipped() ? 0.0 : height;
    const auto y = [&](double value) { return image.isFlipped() ? value : flip - value; };
    std::string body;
    for (const auto& shape : image.shapes()) {
        if (const auto* line = std::get_if<NSImage::Stroke>(&shape)) {
            std::string data;
            for (const auto& points : polylines(line->path)) {
                for (std::size_t i = 1; i < points.size(); ++i) {
                    const NSPoint from{points[i - 1].x, image.isFlipped() ? -points[i - 1].y : points[i - 1].y};
                    const NSPoint to{points[i].x, image.isFlipped() ? -points[i].y : points[i].y};
                    data += pieceOutline(from, to, line->path.lineWidth, line->path.lineCapStyle, flip);
                }
            }
            if (data.empty()) continue;
            body += fmt::format("  <path {} d=\"{}\"/>\n", symbolicPaint(line->color), data);
        } else if (const auto* oval = std::get_if<NSImage::FilledOval>(&shape)) {
            const NSRect& rect = oval->rect;
            if (!(rect.size.width > 0.0) || !(rect.size.height > 0.0)) continue;
            body += fmt::format("  <ellipse cx=\"{:.3f}\" cy=\"{:.3f}\" rx=\"{:.3f}\" ry=\"{:.3f}\" {}/>\n",
                                rect.origin.x + rect.size.width / 2.0, y(rect.origin.y + rect.size.height / 2.0),
                                rect.size.width / 2.0, rect.size.height / 2.0, symbolicPaint(oval->color));
        }
    }
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.3f}\" height=\"{:.3f}\" viewBox=\"0 0 {:.3f} {:.3f}\">\n"
        "  <style id=\"current-color-scheme\" type=\"text/css\">.ColorScheme-Text {{ color:{}; }} "
        ".ColorScheme-PositiveText {{ color:{}; }} .ColorScheme-NeutralText {{ color:{}; }} "
        ".ColorScheme-NegativeText {{ color:{}; }}</style>\n"
        "{}</svg>\n",
        width, height, width, height, hex(labelColor), hex(colorValue(NSColor::systemGreen, labelColor)),
        hex(colorValue(NSColor::systemYellow, labelColor)), hex(colorValue(NSColor::systemRed, labelColor)), body);
}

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
