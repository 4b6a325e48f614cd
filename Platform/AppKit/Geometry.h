#pragma once
// Points, sizes, rectangles and edge insets in points, with the origin at the
// bottom left unless a type says otherwise. Plain values: any thread.

namespace platform {

struct NSPoint {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const NSPoint&) const = default;
};

struct NSSize {
    double width = 0.0;
    double height = 0.0;
    bool operator==(const NSSize&) const = default;
};

struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;
};

struct NSEdgeInsets {
    double top = 0.0;
    double left = 0.0;
    double bottom = 0.0;
    double right = 0.0;
    bool operator==(const NSEdgeInsets&) const = default;
};

}  // namespace platform
