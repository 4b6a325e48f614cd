#pragma once
// The headless backend's views: each keeps what the application set and lets a
// test read it back and act as the user (type into a field, click a button).
// A click is refused on a disabled button and otherwise posts the action to the
// main loop, as a desktop toolkit delivers it, so the action runs on the next
// turn of the loop and never inside the test's call.
//
// Made by HeadlessToolkit; the loop must outlive every view. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSView.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

// The properties every view shares.
template <typename Interface>
class HeadlessView : public Interface {
public:
    void setAccessibilityLabel(std::string label) override { accessibilityLabel_ = std::move(label); }
    std::string accessibilityLabel() const override { return accessibilityLabel_; }
    void setFixedWidth(std::optional<double> width) override { fixedWidth_ = width; }
    void setFixedHeight(std::optional<double> height) override { fixedHeight_ = height; }
    std::optional<double> fixedWidth() const override { return fixedWidth_; }
    std::optional<double> fixedHeight() const override { return fixedHeight_; }

private:
    std::string accessibilityLabel_;
    std::optional<double> fixedWidth_;
    std::optional<double> fixedHeight_;
};

class HeadlessTextField final : public HeadlessView<NSTextField> {
public:
    HeadlessTextField(Kind kind, std::string value);

    Kind kind() const override { return kind_; }
    void setStringValue(std::string value) override { value_ = std::move(value); }
    std::string stringValue() const override { return value_; }
    void setPlaceholderString(std::string placeholder) override { placeholder_ = std::move(placeholder); }
    std::string placeholderString() const override { return placeholder_; }
    void setSelectable(bool selectable) override { selectable_ = selectable; }
    bool isSelectable() const override { return selectable_; }
    void setFont(NSFont font) override { font_ = font; }
    NSFont font() const override { return font_; }

    // The user replaces the text of a field; false (and no change) for a label.
    bool type(std::string text);

private:
    Kind kind_;
    std::string value_;
    std::string placeholder_;
    bool selectable_;
    NSFont font_;
};

class HeadlessTextView final : public HeadlessView<NSTextView> {
public:
    void setString(std::string text) override { text_ = std::move(text); }
    std::string string() const override { return text_; }
    void setFont(NSFont font) override { font_ = font; }
    NSFont font() const override { return font_; }
    void setAutomaticQuoteSubstitutionEnabled(bool enabled) override { quoteSubstitution_ = enabled; }
    bool isAutomaticQuoteSubstitutionEnabled() const override { return quoteSubstitution_; }
    void setAutomaticDashSubstitutionEnabled(bool enabled) override { dashSubstitution_ = enabled; }
    bool isAutomaticDashSubstitutionEnabled() const override { return dashSubstitution_; }
    void setMinSize(NSSize size) override { minSize_ = size; }
    NSSize minSize() const override { return minSize_; }
    void setMaxSize(NSSize size) override { maxSize_ = size; }
    NSSize maxSize() const override { return maxSize_; }

private:
    std::string text_;
    NSFont font_;
    // On, as a desktop text view starts, so that switching them off is visible.
    bool quoteSubstitution_ = true;
    bool dashSubstitution_ = true;
    NSSize minSize_;
    NSSize maxSize_;
};

class HeadlessButton final : public HeadlessView<NSButton> {
public:
    HeadlessButton(MainLoop& loop, std::string title, NSAction action);

    void setTitle(std::string title) override { title_ = std::move(title); }
    std::string title() const override { return title_; }
    void setAction(NSAction action) override { action_ = std::move(action); }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }

    // The user clicks: false when the button is disabled; otherwise its action
    // (if any) is posted to the main loop and the result is true.
    bool click();

private:
    MainLoop& loop_;
    std::string title_;
    NSAction action_;
    bool enabled_ = true;
};

class HeadlessScrollView final : public HeadlessView<NSScrollView> {
public:
    void setHasVerticalScroller(bool has) override { verticalScroller_ = has; }
    bool hasVerticalScroller() const override { return verticalScroller_; }
    void setBorderType(NSBorderType type) override { borderType_ = type; }
    NSBorderType borderType() const override { return borderType_; }
    void setDocumentView(std::shared_ptr<NSView> view) override { documentView_ = std::move(view); }
    std::shared_ptr<NSView> documentView() const override { return documentView_; }

private:
    bool verticalScroller_ = false;
    NSBorderType borderType_ = NSBorderType::noBorder;
    std::shared_ptr<NSView> documentView_;
};

class HeadlessStackView final : public HeadlessView<NSStackView> {
public:
    explicit HeadlessStackView(NSUserInterfaceLayoutOrientation orientation) : orientation_(orientation) {}

    NSUserInterfaceLayoutOrientation orientation() const override { return orientation_; }
    void setAlignment(NSLayoutAttribute alignment) override { alignment_ = alignment; }
    NSLayoutAttribute alignment() const override { return alignment_; }
    void setSpacing(double spacing) override { spacing_ = spacing; }
    double spacing() const override { return spacing_; }
    void setEdgeInsets(NSEdgeInsets insets) override { insets_ = insets; }
    NSEdgeInsets edgeInsets() const override { return insets_; }
    void addArrangedSubview(std::shared_ptr<NSView> view) override;
    std::vector<std::shared_ptr<NSView>> arrangedSubviews() const override { return subviews_; }

private:
    NSUserInterfaceLayoutOrientation orientation_;
    NSLayoutAttribute alignment_ = NSLayoutAttribute::centerX;
    double spacing_ = 8.0;
    NSEdgeInsets insets_;
    std::vector<std::shared_ptr<NSView>> subviews_;
};

// Every view of the tree under `root` (itself first), depth first in layout
// order: stack views' arranged subviews, scroll views' document views.
std::vector<std::shared_ptr<NSView>> viewTree(const std::shared_ptr<NSView>& root);

// Finders for tests. Each throws std::out_of_range naming what it looked for
// when no view matches, so a failing test says which control was missing.
HeadlessButton& findButton(const std::shared_ptr<NSView>& root, const std::string& title);
// A field or text view by its accessibility label.
HeadlessTextField& findField(const std::shared_ptr<NSView>& root, const std::string& accessibilityLabel);
HeadlessTextView& findTextView(const std::shared_ptr<NSView>& root, const std::string& accessibilityLabel);
// The first label or field whose text contains `text`.
HeadlessTextField& findLabel(const std::shared_ptr<NSView>& root, const std::string& text);

// The headless object behind a view the headless toolkit made; a view of
// another backend is a programming error that ends the process.
HeadlessTextField& headless(NSTextField& view);
HeadlessTextView& headless(NSTextView& view);
HeadlessButton& headless(NSButton& view);

}  // namespace platform
