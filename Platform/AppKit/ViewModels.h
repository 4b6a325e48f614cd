#pragma once
// What each view is, whatever draws it: the properties the application sets
// and the rules of the user's part. A click is refused on a disabled button
// and otherwise posts the button's action to the main loop, so it never runs
// inside the toolkit's event handling or a test's call; only a field takes what
// the user types, and a field's text is always selectable; a view arranged in a
// stack again moves to its end.
//
// Each backend derives its views from these and only draws: it is told of a
// change once the model holds it, and hands what the user typed back to the
// model. Made by a toolkit; the loop outlives every view. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSView.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

enum class ViewChange : std::uint8_t { accessibilityLabel, fixedSize };

// The properties every view shares.
template <typename Interface>
class ViewModel : public Interface {
public:
    void setAccessibilityLabel(std::string label) final {
        accessibilityLabel_ = std::move(label);
        viewChanged(ViewChange::accessibilityLabel);
    }
    std::string accessibilityLabel() const final { return accessibilityLabel_; }
    void setFixedWidth(std::optional<double> width) final {
        fixedWidth_ = width;
        viewChanged(ViewChange::fixedSize);
    }
    void setFixedHeight(std::optional<double> height) final {
        fixedHeight_ = height;
        viewChanged(ViewChange::fixedSize);
    }
    std::optional<double> fixedWidth() const final { return fixedWidth_; }
    std::optional<double> fixedHeight() const final { return fixedHeight_; }

protected:
    ViewModel() = default;
    // Told after the model took the change; a backend that draws overrides it.
    virtual void viewChanged(ViewChange) {}

private:
    std::string accessibilityLabel_;
    std::optional<double> fixedWidth_;
    std::optional<double> fixedHeight_;
};

class TextFieldModel : public ViewModel<NSTextField> {
public:
    Kind kind() const final { return kind_; }
    void setStringValue(std::string value) final;
    std::string stringValue() const final { return value_; }
    void setPlaceholderString(std::string placeholder) final;
    std::string placeholderString() const final { return placeholder_; }
    // A field stays selectable whatever is set.
    void setSelectable(bool selectable) final;
    bool isSelectable() const final { return selectable_; }
    void setFont(NSFont font) final;
    NSFont font() const final { return font_; }

    // The user replaces the text of a field; false (and no change) for a label.
    // The backend's widget shows it already: nothing is redrawn.
    bool type(std::string text);

protected:
    enum class Change : std::uint8_t { value, placeholder, selectable, font };

    TextFieldModel(Kind kind, std::string value);
    virtual void changed(Change) {}

private:
    Kind kind_;
    std::string value_;
    std::string placeholder_;
    bool selectable_;
    NSFont font_;
};

class TextViewModel : public ViewModel<NSTextView> {
public:
    void setString(std::string text) final;
    std::string string() const final { return text_; }
    void setFont(NSFont font) final;
    NSFont font() const final { return font_; }
    void setAutomaticQuoteSubstitutionEnabled(bool enabled) final { quoteSubstitution_ = enabled; }
    bool isAutomaticQuoteSubstitutionEnabled() const final { return quoteSubstitution_; }
    void setAutomaticDashSubstitutionEnabled(bool enabled) final { dashSubstitution_ = enabled; }
    bool isAutomaticDashSubstitutionEnabled() const final { return dashSubstitution_; }
    void setMinSize(NSSize size) final;
    NSSize minSize() const final { return minSize_; }
    void setMaxSize(NSSize size) final { maxSize_ = size; }
    NSSize maxSize() const final { return maxSize_; }

protected:
    enum class Change : std::uint8_t { text, font, minSize };

    TextViewModel() = default;
    virtual void changed(Change) {}
    // What the user typed, which the backend's widget shows already.
    void typed(std::string text) { text_ = std::move(text); }

private:
    std::string text_;
    NSFont font_;
    // On, as a desktop text view starts, so that switching them off is visible.
    bool quoteSubstitution_ = true;
    bool dashSubstitution_ = true;
    NSSize minSize_;
    NSSize maxSize_;
};

class ButtonModel : public ViewModel<NSButton> {
public:
    void setTitle(std::string title) final;
    std::string title() const final { return title_; }
    void setAction(NSAction action) final { action_ = std::move(action); }
    void setEnabled(bool enabled) final;
    bool isEnabled() const final { return enabled_; }

    // The user clicks: false when the button is disabled; otherwise its action
    // (if any) is posted to the main loop and the result is true.
    bool click();

protected:
    enum class Change : std::uint8_t { title, enabled };

    ButtonModel(MainLoop& loop, std::string title, NSAction action);
    virtual void changed(Change) {}

private:
    MainLoop& loop_;
    std::string title_;
    NSAction action_;
    bool enabled_ = true;
};

class ScrollViewModel : public ViewModel<NSScrollView> {
public:
    void setHasVerticalScroller(bool has) final;
    bool hasVerticalScroller() const final { return verticalScroller_; }
    void setBorderType(NSBorderType type) final;
    NSBorderType borderType() const final { return borderType_; }
    void setDocumentView(std::shared_ptr<NSView> view) final;
    std::shared_ptr<NSView> documentView() const final { return documentView_; }

protected:
    enum class Change : std::uint8_t { verticalScroller, borderType };

    ScrollViewModel() = default;
    virtual void changed(Change) {}
    // Told after the document view was replaced; `previous` (or none) lives
    // until the call returns.
    virtual void documentViewChanged(const std::shared_ptr<NSView>& /*previous*/) {}

private:
    bool verticalScroller_ = false;
    NSBorderType borderType_ = NSBorderType::noBorder;
    std::shared_ptr<NSView> documentView_;
};

class StackViewModel : public ViewModel<NSStackView> {
public:
    NSUserInterfaceLayoutOrientation orientation() const final { return orientation_; }
    void setAlignment(NSLayoutAttribute alignment) final;
    NSLayoutAttribute alignment() const final { return alignment_; }
    void setSpacing(double spacing) final;
    double spacing() const final { return spacing_; }
    void setEdgeInsets(NSEdgeInsets insets) final;
    NSEdgeInsets edgeInsets() const final { return insets_; }
    // Appends the view; one arranged here already moves to the end.
    void addArrangedSubview(std::shared_ptr<NSView> view) final;
    std::vector<std::shared_ptr<NSView>> arrangedSubviews() const final { return subviews_; }

protected:
    enum class Change : std::uint8_t { alignment, spacing, edgeInsets };

    explicit StackViewModel(NSUserInterfaceLayoutOrientation orientation) : orientation_(orientation) {}
    virtual void changed(Change) {}
    // Told after `view` was appended (or moved to the end).
    virtual void arranged(NSView& /*view*/) {}

private:
    NSUserInterfaceLayoutOrientation orientation_;
    NSLayoutAttribute alignment_ = NSLayoutAttribute::centerX;
    double spacing_ = 8.0;
    NSEdgeInsets insets_;
    std::vector<std::shared_ptr<NSView>> subviews_;
};

}  // namespace platform
