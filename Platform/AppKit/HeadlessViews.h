#pragma once
// The headless backend's views: the shared models with nothing drawn, which a
// test reads back and drives as the user (type() into a field, click() a
// button; the rules are ViewModels.h's), and finders over a tree of them.
//
// Made by HeadlessToolkit; the loop must outlive every view. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/ViewModels.h"

namespace platform {

class HeadlessTextField final : public TextFieldModel {
public:
    HeadlessTextField(Kind kind, std::string value) : TextFieldModel(kind, std::move(value)) {}
};

class HeadlessTextView final : public TextViewModel {};

class HeadlessButton final : public ButtonModel {
public:
    HeadlessButton(MainLoop& loop, std::string title, NSAction action)
        : ButtonModel(loop, std::move(title), std::move(action)) {}
};

class HeadlessScrollView final : public ScrollViewModel {};

class HeadlessStackView final : public StackViewModel {
public:
    explicit HeadlessStackView(NSUserInterfaceLayoutOrientation orientation) : StackViewModel(orientation) {}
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
