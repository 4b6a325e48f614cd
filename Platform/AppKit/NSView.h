#pragma once
// The views of a window: a base NSView and the controls the application uses.
// Every view is an interface: the application sets and reads properties through
// it, and each backend (headless for tests, a desktop toolkit for users) keeps
// them. Getters return what was last set, or what the user typed into an
// editable view. Views are made by the AppKitToolkit and shared: a container
// holds its subviews strongly, and the application may keep its own handles.
//
// Main thread only. An action closure runs on the main loop, never inline in the
// user's click; it should hold its target weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/Geometry.h"
#include "Platform/AppKit/NSFont.h"

namespace platform {

using NSAction = std::function<void()>;

class NSView {
public:
    virtual ~NSView() = default;
    NSView(const NSView&) = delete;
    NSView& operator=(const NSView&) = delete;

    // The name assistive technology reads for the view (empty: none).
    virtual void setAccessibilityLabel(std::string label) = 0;
    virtual std::string accessibilityLabel() const = 0;

    // A fixed width or height in points, as a layout constraint; none lets the
    // layout decide.
    virtual void setFixedWidth(std::optional<double> width) = 0;
    virtual void setFixedHeight(std::optional<double> height) = 0;
    virtual std::optional<double> fixedWidth() const = 0;
    virtual std::optional<double> fixedHeight() const = 0;

protected:
    NSView() = default;
};

// A line of text: a static label (one line or wrapping) or an editable field.
// The kind is chosen when it is made and does not change.
class NSTextField : public NSView {
public:
    enum class Kind : std::uint8_t { label, wrappingLabel, field };

    virtual Kind kind() const = 0;

    virtual void setStringValue(std::string value) = 0;
    virtual std::string stringValue() const = 0;
    // Shown greyed in an empty field.
    virtual void setPlaceholderString(std::string placeholder) = 0;
    virtual std::string placeholderString() const = 0;
    // Whether the user may select and copy a label's text (fields always may).
    virtual void setSelectable(bool selectable) = 0;
    virtual bool isSelectable() const = 0;
    virtual void setFont(NSFont font) = 0;
    virtual NSFont font() const = 0;
};

// Multi-line editable text. Plain text only: there is no rich-text mode to leave.
class NSTextView : public NSView {
public:
    virtual void setString(std::string text) = 0;
    virtual std::string string() const = 0;
    virtual void setFont(NSFont font) = 0;
    virtual NSFont font() const = 0;
    // Typing "smart" quotes and dashes would corrupt host names and addresses.
    virtual void setAutomaticQuoteSubstitutionEnabled(bool enabled) = 0;
    virtual bool isAutomaticQuoteSubstitutionEnabled() const = 0;
    virtual void setAutomaticDashSubstitutionEnabled(bool enabled) = 0;
    virtual bool isAutomaticDashSubstitutionEnabled() const = 0;
    // The text grows downwards (vertically resizable) within these bounds and
    // wraps at the width of its enclosing scroll view.
    virtual void setMinSize(NSSize size) = 0;
    virtual NSSize minSize() const = 0;
    virtual void setMaxSize(NSSize size) = 0;
    virtual NSSize maxSize() const = 0;
};

class NSButton : public NSView {
public:
    virtual void setTitle(std::string title) = 0;
    virtual std::string title() const = 0;
    virtual void setAction(NSAction action) = 0;
    // A disabled button is greyed and ignores clicks.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

enum class NSBorderType : std::uint8_t { noBorder, bezelBorder };

// Shows part of its document view and scrolls it. The document view is laid out
// at the top, as wide as the visible area, and grows downwards.
class NSScrollView : public NSView {
public:
    virtual void setHasVerticalScroller(bool has) = 0;
    virtual bool hasVerticalScroller() const = 0;
    virtual void setBorderType(NSBorderType type) = 0;
    virtual NSBorderType borderType() const = 0;
    virtual void setDocumentView(std::shared_ptr<NSView> view) = 0;
    virtual std::shared_ptr<NSView> documentView() const = 0;
};

enum class NSUserInterfaceLayoutOrientation : std::uint8_t { horizontal, vertical };
// Where views sit across the stack's direction: leading is the left edge of a
// vertical stack (in left-to-right languages), the top of a horizontal one.
enum class NSLayoutAttribute : std::uint8_t { leading, centerX, trailing, top, centerY, bottom };

// Lays out its arranged subviews one after another.
class NSStackView : public NSView {
public:
    virtual NSUserInterfaceLayoutOrientation orientation() const = 0;
    virtual void setAlignment(NSLayoutAttribute alignment) = 0;
    virtual NSLayoutAttribute alignment() const = 0;
    virtual void setSpacing(double spacing) = 0;
    virtual double spacing() const = 0;
    virtual void setEdgeInsets(NSEdgeInsets insets) = 0;
    virtual NSEdgeInsets edgeInsets() const = 0;
    virtual void addArrangedSubview(std::shared_ptr<NSView> view) = 0;
    virtual std::vector<std::shared_ptr<NSView>> arrangedSubviews() const = 0;
};

}  // namespace platform
