/*
 * Stores each property first and then tells the backend through a change hook, so a hook that
 * reads the model sees the new value. Text typed by the user is stored without a hook, and a click
 * hands its action to the loop instead of running it in place.
 */
#include "Platform/AppKit/ViewModels.h"

#include <algorithm>
#include <utility>

namespace platform {

TextFieldModel::TextFieldModel(Kind kind, std::string value)
    : kind_(kind), value_(std::move(value)), selectable_(kind == Kind::field) {}

void TextFieldModel::setStringValue(std::string value) {
    value_ = std::move(value);
    changed(Change::value);
}

void TextFieldModel::setPlaceholderString(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    changed(Change::placeholder);
}

void TextFieldModel::setSelectable(bool selectable) {
    // The constructor made a field selectable, so returning here keeps it so and the backend hears
    // of no change.
    if (kind_ == Kind::field) return;
    selectable_ = selectable;
    changed(Change::selectable);
}

void TextFieldModel::setFont(NSFont font) {
    font_ = font;
    changed(Change::font);
}

bool TextFieldModel::type(std::string text) {
    if (kind_ != Kind::field) return false;
    value_ = std::move(text);
    return true;
}

void TextViewModel::setString(std::string text) {
    text_ = std::move(text);
    changed(Change::text);
}

void TextViewModel::setFont(NSFont font) {
    font_ = font;
    changed(Change::font);
}

void TextViewModel::setMinSize(NSSize size) {
    minSize_ = size;
    changed(Change::minSize);
}

ButtonModel::ButtonModel(MainLoop& loop, std::string title, NSAction action)
    : loop_(loop), title_(std::move(title)), action_(std::move(action)) {}

void ButtonModel::setTitle(std::string title) {
    title_ = std::move(title);
    changed(Change::title);
}

void ButtonModel::setEnabled(bool enabled) {
    enabled_ = enabled;
    changed(Change::enabled);
}

bool ButtonModel::click() {
    if (!enabled_) return false;
    // A button without an action still counts as clicked: nothing is posted and the result is
    // true.
    if (action_) loop_.post(action_);
    return true;
}

void ScrollViewModel::setHasVerticalScroller(bool has) {
    verticalScroller_ = has;
    changed(Change::verticalScroller);
}

void ScrollViewModel::setBorderType(NSBorderType type) {
    borderType_ = type;
    changed(Change::borderType);
}

void ScrollViewModel::setDocumentView(std::shared_ptr<NSView> view) {
    // The local keeps the old view alive during the hook, even if the model held its last
    // reference.
    const auto previous = std::exchange(documentView_, std::move(view));
    documentViewChanged(previous);
}

void StackViewModel::setAlignment(NSLayoutAttribute alignment) {
    alignment_ = alignment;
    changed(Change::alignment);
}

void StackViewModel::setSpacing(double spacing) {
    spacing_ = spacing;
    changed(Change::spacing);
}

void StackViewModel::setEdgeInsets(NSEdgeInsets insets) {
    insets_ = insets;
    changed(Change::edgeInsets);
}

void StackViewModel::addArrangedSubview(std::shared_ptr<NSView> view) {
    if (!view) return;
    // Removing first keeps a view in the list once: with A, B, C arranged, adding A again gives B,
    // C, A.
    std::erase(subviews_, view);
    subviews_.push_back(view);
    arranged(*view);
}

}  // namespace platform
