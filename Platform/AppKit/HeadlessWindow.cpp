/*
 * Adds to the shared window models the list of windows a test can reach, and finders over a
 * window's content. The models report through changed(), where a release takes the window off the
 * list. Queries on the order are answered by the base class and converted to headless windows.
 */
#include "Platform/AppKit/HeadlessWindow.h"

namespace platform {

namespace {

std::vector<std::shared_ptr<HeadlessWindow>> headlessWindows(const std::vector<std::shared_ptr<WindowModel>>& models) {
    std::vector<std::shared_ptr<HeadlessWindow>> windows;
    for (const auto& model : models) windows.push_back(std::dynamic_pointer_cast<HeadlessWindow>(model));
    return windows;
}

}  // namespace

void HeadlessWindowOrder::forget(const HeadlessWindow& window) {
    // Compared by address, since two windows may share a title.
    std::erase_if(made_, [&](const auto& made) { return made.get() == &window; });
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessWindowOrder::frontToBack() const {
    return headlessWindows(WindowOrderModel::frontToBack());
}

std::shared_ptr<HeadlessWindow> HeadlessWindowOrder::keyWindow() const {
    // The qualified name is needed: this method hides the base's, and a plain call would recurse
    // without end.
    return std::dynamic_pointer_cast<HeadlessWindow>(WindowOrderModel::keyWindow());
}

void HeadlessWindow::changed(Change change) {
    // Stays true once set; no later change clears it.
    if (change == Change::centered) centered_ = true;
    // The last thing this window does: the list may have held its last handle.
    if (change == Change::released) windows_.forget(*this);
}

// A window without a content view throws as well, since the finder then has nothing to search.
HeadlessButton& HeadlessWindow::button(const std::string& title) const { return findButton(contentView(), title); }

HeadlessTextField& HeadlessWindow::field(const std::string& accessibilityLabel) const {
    return findField(contentView(), accessibilityLabel);
}

HeadlessTextView& HeadlessWindow::textView(const std::string& accessibilityLabel) const {
    return findTextView(contentView(), accessibilityLabel);
}

HeadlessTextField& HeadlessWindow::label(const std::string& text) const { return findLabel(contentView(), text); }

}  // namespace platform
