#pragma once
// The GTK backend's views: each view of the application layer is a GTK widget
// (labels and fields as GtkLabel and GtkEntry, text views, buttons, scrolled
// windows, boxes) that the view object holds for its life. Setters go straight
// to the widget; getters return what was set, or what the user typed into an
// editable widget. A click on an enabled button posts its action to the main
// loop, so the action never runs inside GTK's event handling.
//
// Made by GtkToolkit; the loop outlives every view. A container holds its
// subviews' objects, so a widget stays with the view that made it. Main thread
// only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/NSView.h"
#include "Platform/Dispatch/MainLoop.h"

using GtkWidget = struct _GtkWidget;
using GtkCssProvider = struct _GtkCssProvider;

namespace platform {

// What every GTK view shares: its widget, its accessible name, its fixed size
// and its font.
class GtkViewBase {
public:
    GtkWidget* widget() const { return widget_.get(); }

protected:
    // Adopts `widget` and shows it (a view is visible inside its window).
    explicit GtkViewBase(GtkWidget* widget);
    ~GtkViewBase();
    GtkViewBase(const GtkViewBase&) = delete;
    GtkViewBase& operator=(const GtkViewBase&) = delete;

    void applyAccessibilityLabel(const std::string& label);
    void applyFixedSize(std::optional<double> width, std::optional<double> height);
    void applyFont(const NSFont& font);

private:
    GtkObjectRef<GtkWidget> widget_;
    GtkObjectRef<GtkCssProvider> font_;
};

template <typename Interface>
class GtkDesktopView : public Interface, public GtkViewBase {
public:
    void setAccessibilityLabel(std::string label) override {
        accessibilityLabel_ = std::move(label);
        applyAccessibilityLabel(accessibilityLabel_);
    }
    std::string accessibilityLabel() const override { return accessibilityLabel_; }
    void setFixedWidth(std::optional<double> width) override {
        fixedWidth_ = width;
        applyFixedSize(fixedWidth_, fixedHeight_);
    }
    void setFixedHeight(std::optional<double> height) override {
        fixedHeight_ = height;
        applyFixedSize(fixedWidth_, fixedHeight_);
    }
    std::optional<double> fixedWidth() const override { return fixedWidth_; }
    std::optional<double> fixedHeight() const override { return fixedHeight_; }

protected:
    explicit GtkDesktopView(GtkWidget* widget) : GtkViewBase(widget) {}

private:
    std::string accessibilityLabel_;
    std::optional<double> fixedWidth_;
    std::optional<double> fixedHeight_;
};

// A label is a GtkLabel (wrapping at the width it is given, when it wraps); a
// field is a GtkEntry.
class GtkDesktopTextField final : public GtkDesktopView<NSTextField> {
public:
    GtkDesktopTextField(Kind kind, std::string value);

    Kind kind() const override { return kind_; }
    void setStringValue(std::string value) override;
    std::string stringValue() const override;
    void setPlaceholderString(std::string placeholder) override;
    std::string placeholderString() const override { return placeholder_; }
    void setSelectable(bool selectable) override;
    bool isSelectable() const override { return selectable_; }
    void setFont(NSFont font) override;
    NSFont font() const override { return font_; }

private:
    Kind kind_;
    std::string value_;
    std::string placeholder_;
    bool selectable_;
    NSFont font_;
};

// A GtkTextView that wraps at its width. GTK never substitutes quotes or
// dashes while the user types, so the substitution flags are kept but change
// nothing.
class GtkDesktopTextView final : public GtkDesktopView<NSTextView> {
public:
    GtkDesktopTextView();

    void setString(std::string text) override;
    std::string string() const override;
    void setFont(NSFont font) override;
    NSFont font() const override { return font_; }
    void setAutomaticQuoteSubstitutionEnabled(bool enabled) override { quoteSubstitution_ = enabled; }
    bool isAutomaticQuoteSubstitutionEnabled() const override { return quoteSubstitution_; }
    void setAutomaticDashSubstitutionEnabled(bool enabled) override { dashSubstitution_ = enabled; }
    bool isAutomaticDashSubstitutionEnabled() const override { return dashSubstitution_; }
    void setMinSize(NSSize size) override;
    NSSize minSize() const override { return minSize_; }
    void setMaxSize(NSSize size) override { maxSize_ = size; }
    NSSize maxSize() const override { return maxSize_; }

private:
    NSFont font_;
    bool quoteSubstitution_ = true;
    bool dashSubstitution_ = true;
    NSSize minSize_;
    NSSize maxSize_;
};

class GtkDesktopButton final : public GtkDesktopView<NSButton> {
public:
    GtkDesktopButton(MainLoop& loop, std::string title, NSAction action);
    ~GtkDesktopButton();

    void setTitle(std::string title) override;
    std::string title() const override { return title_; }
    void setAction(NSAction action) override { action_ = std::move(action); }
    void setEnabled(bool enabled) override;
    bool isEnabled() const override { return enabled_; }

private:
    static void clicked(GtkWidget* widget, void* self);

    MainLoop& loop_;
    std::string title_;
    NSAction action_;
    bool enabled_ = true;
};

// A GtkScrolledWindow that never scrolls sideways: its document view is as wide
// as the visible area and grows downwards.
class GtkDesktopScrollView final : public GtkDesktopView<NSScrollView> {
public:
    GtkDesktopScrollView();

    void setHasVerticalScroller(bool has) override;
    bool hasVerticalScroller() const override { return verticalScroller_; }
    void setBorderType(NSBorderType type) override;
    NSBorderType borderType() const override { return borderType_; }
    void setDocumentView(std::shared_ptr<NSView> view) override;
    std::shared_ptr<NSView> documentView() const override { return documentView_; }

private:
    bool verticalScroller_ = false;
    NSBorderType borderType_ = NSBorderType::noBorder;
    std::shared_ptr<NSView> documentView_;
    // The viewport GTK needs around a document that does not scroll by itself.
    GtkObjectRef<GtkWidget> viewport_;
};

// A GtkBox; the stack's alignment places each subview across its direction.
class GtkDesktopStackView final : public GtkDesktopView<NSStackView> {
public:
    explicit GtkDesktopStackView(NSUserInterfaceLayoutOrientation orientation);

    NSUserInterfaceLayoutOrientation orientation() const override { return orientation_; }
    void setAlignment(NSLayoutAttribute alignment) override;
    NSLayoutAttribute alignment() const override { return alignment_; }
    void setSpacing(double spacing) override;
    double spacing() const override { return spacing_; }
    void setEdgeInsets(NSEdgeInsets insets) override;
    NSEdgeInsets edgeInsets() const override { return insets_; }
    void addArrangedSubview(std::shared_ptr<NSView> view) override;
    std::vector<std::shared_ptr<NSView>> arrangedSubviews() const override { return subviews_; }

private:
    void align(GtkWidget* child) const;

    NSUserInterfaceLayoutOrientation orientation_;
    NSLayoutAttribute alignment_ = NSLayoutAttribute::centerX;
    double spacing_ = 8.0;
    NSEdgeInsets insets_;
    std::vector<std::shared_ptr<NSView>> subviews_;
};

// The widget of a view the GTK toolkit made; a view of another backend is a
// programming error that ends the process.
GtkWidget* gtkWidget(const NSView& view);

// Takes `widget` out of the container it is in, if any, so that it can be
// placed elsewhere (a view moves to its new container, as on the desktop).
void detachFromParent(GtkWidget* widget);

}  // namespace platform
