#pragma once
// An image as a small vector drawing that every backend can render at any scale:
// stroked paths of lines and cubic curves, and filled ovals, each in a semantic
// colour (NSColor), on a canvas of a given size in points. Coordinates have their
// origin at the bottom left unless the image is flipped.
//
// A plain value, built once and handed to a view by copy; any thread.

#include <cstdint>
#include <variant>
#include <vector>

#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/NSColor.h"

namespace platform {

enum class NSLineCapStyle : std::uint8_t { butt, round, square };

// One open or closed outline; the drawing decides whether it is stroked.
class NSBezierPath {
public:
    struct MoveTo {
        NSPoint point;
        bool operator==(const MoveTo&) const = default;
    };
    struct LineTo {
        NSPoint point;
        bool operator==(const LineTo&) const = default;
    };
    struct CurveTo {
        NSPoint point;
        NSPoint controlPoint1;
        NSPoint controlPoint2;
        bool operator==(const CurveTo&) const = default;
    };
    using Element = std::variant<MoveTo, LineTo, CurveTo>;

    void move(NSPoint to) { elements_.emplace_back(MoveTo{to}); }
    // A line or curve continues from the last point; without one it starts at (0, 0).
    void line(NSPoint to) { elements_.emplace_back(LineTo{to}); }
    void curve(NSPoint to, NSPoint controlPoint1, NSPoint controlPoint2) {
        elements_.emplace_back(CurveTo{to, controlPoint1, controlPoint2});
    }

    const std::vector<Element>& elements() const { return elements_; }

    double lineWidth = 1.0;
    NSLineCapStyle lineCapStyle = NSLineCapStyle::butt;

    bool operator==(const NSBezierPath&) const = default;

private:
    std::vector<Element> elements_;
};

class NSImage {
public:
    struct Stroke {
        NSBezierPath path;
        NSColor color = NSColor::labelColor;
        bool operator==(const Stroke&) const = default;
    };
    // The oval inscribed in `rect` (a circle when the rect is square).
    struct FilledOval {
        NSRect rect;
        NSColor color = NSColor::labelColor;
        bool operator==(const FilledOval&) const = default;
    };
    using Shape = std::variant<Stroke, FilledOval>;

    NSImage() = default;
    NSImage(NSSize size, bool flipped) : size_(size), flipped_(flipped) {}

    // Shapes are drawn in the order they were added, later ones on top.
    void stroke(NSBezierPath path, NSColor color) { shapes_.emplace_back(Stroke{std::move(path), color}); }
    void fillOval(NSRect rect, NSColor color) { shapes_.emplace_back(FilledOval{rect, color}); }

    NSSize size() const { return size_; }
    bool isFlipped() const { return flipped_; }
    const std::vector<Shape>& shapes() const { return shapes_; }

    // A template image is drawn by the system in its own monochrome style; a
    // coloured status dot must keep its colour, so images default to not-template.
    bool isTemplate = false;

    bool operator==(const NSImage&) const = default;

private:
    NSSize size_;
    bool flipped_ = false;
    std::vector<Shape> shapes_;
};

}  // namespace platform
