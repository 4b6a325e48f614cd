/*
 * Flattens a tree of views into a list and searches that list for a control. Each finder supplies
 * a type, a test and a description to findFirst(), which walks the result of viewTree() and throws
 * with the description when nothing fits. The headless() overloads instead convert a single view
 * that the caller already holds.
 */
#include "Platform/AppKit/HeadlessViews.h"

#include <stdexcept>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

namespace {

// Returns the first view that is a T and passes `match`. The list of handles dies on return, so
// the reference relies on the tree to keep the view alive. A null root gives an empty list and so
// the exception.
template <typename T, typename Match>
T& findFirst(const std::shared_ptr<NSView>& root, Match match, const std::string& description) {
    for (const auto& view : viewTree(root)) {
        if (auto* found = dynamic_cast<T*>(view.get()); found && match(*found)) return *found;
    }
    throw std::out_of_range("no " + description);
}

}  // namespace

std::vector<std::shared_ptr<NSView>> viewTree(const std::shared_ptr<NSView>& root) {
    std::vector<std::shared_ptr<NSView>> views;
    std::vector<std::shared_ptr<NSView>> pending{root};
    while (!pending.empty()) {
        auto view = std::move(pending.back());
        pending.pop_back();
        // Covers a null root and a scroll view without a document view, whose null is pushed
        // below.
        if (!view) continue;
        std::vector<std::shared_ptr<NSView>> children;
        if (auto* stack = dynamic_cast<NSStackView*>(view.get())) children = stack->arrangedSubviews();
        if (auto* scroll = dynamic_cast<NSScrollView*>(view.get())) children.push_back(scroll->documentView());
        // The children are read before this move, which leaves `view` null.
        views.push_back(std::move(view));
        // Pushed in reverse because the last entry is taken first. For a stack of A and B, pending
        // becomes B, A; A is popped, and its own children go on top of B, so they are listed
        // before it.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return views;
}

HeadlessButton& findButton(const std::shared_ptr<NSView>& root, const std::string& title) {
    return findFirst<HeadlessButton>(
        root, [&](const HeadlessButton& button) { return button.title() == title; }, "button titled \"" + title + "\"");
}

HeadlessTextField& findField(const std::shared_ptr<NSView>& root, const std::string& accessibilityLabel) {
    return findFirst<HeadlessTextField>(
        root,
        [&](const HeadlessTextField& field) {
            // The kind is checked so that a label with the same accessibility label is not taken
            // for the field.
            return field.kind() == NSTextField::Kind::field && field.accessibilityLabel() == accessibilityLabel;
        },
        "text field labelled \"" + accessibilityLabel + "\"");
}

HeadlessTextView& findTextView(const std::shared_ptr<NSView>& root, const std::string& accessibilityLabel) {
    return findFirst<HeadlessTextView>(
        root, [&](const HeadlessTextView& view) { return view.accessibilityLabel() == accessibilityLabel; },
        "text view labelled \"" + accessibilityLabel + "\"");
}

// Matches part of the text, with case, in text fields of either kind; an empty `text` matches the
// first one in the tree.
HeadlessTextField& findLabel(const std::shared_ptr<NSView>& root, const std::string& text) {
    return findFirst<HeadlessTextField>(
        root, [&](const HeadlessTextField& field) { return field.stringValue().find(text) != std::string::npos; },
        "label containing \"" + text + "\"");
}

HeadlessTextField& headless(NSTextField& view) {
    return backendObject<HeadlessTextField>(view, headlessBackend, "a text field was not made by the headless toolkit");
}

HeadlessTextView& headless(NSTextView& view) {
    return backendObject<HeadlessTextView>(view, headlessBackend, "a text view was not made by the headless toolkit");
}

HeadlessButton& headless(NSButton& view) {
    return backendObject<HeadlessButton>(view, headlessBackend, "a button was not made by the headless toolkit");
}

}  // namespace platform
