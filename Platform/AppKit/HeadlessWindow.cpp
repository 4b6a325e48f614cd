#include "Platform/AppKit/HeadlessWindow.h"

namespace platform {

HeadlessWindowOrder::HeadlessWindowOrder(MainLoop& loop, std::function<void()> lastWindowClosed)
    : loop_(loop), lastWindowClosed_(std::move(lastWindowClosed)) {}

void HeadlessWindowOrder::add(const std::shared_ptr<HeadlessWindow>& window) { made_.push_back(window); }

std::shared_ptr<HeadlessWindow> HeadlessWindowOrder::shared(const HeadlessWindow& window) const {
    for (const auto& made : made_) {
        if (made.get() == &window) return made;
    }
    return nullptr;
}

void HeadlessWindowOrder::orderFront(const HeadlessWindow& window) {
    auto shared = this->shared(window);
    if (!shared) return;
    std::erase_if(stack_, [&](const auto& entry) { return entry.lock() == shared; });
    stack_.insert(stack_.begin(), shared);
    key_ = shared;
}

void HeadlessWindowOrder::closed(const HeadlessWindow& window) {
    auto shared = this->shared(window);
    if (!shared) return;
    std::erase_if(stack_, [&](const auto& entry) { return entry.expired() || entry.lock() == shared; });
    if (key_.lock() == shared) key_ = stack_.empty() ? std::weak_ptr<HeadlessWindow>{} : stack_.front();
    if (window.isReleasedWhenClosed()) std::erase(made_, shared);
    if (stack_.empty() && lastWindowClosed_) loop_.post(lastWindowClosed_);
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessWindowOrder::frontToBack() const {
    std::vector<std::shared_ptr<HeadlessWindow>> visible;
    for (const auto& entry : stack_) {
        if (auto window = entry.lock()) visible.push_back(std::move(window));
    }
    return visible;
}

std::shared_ptr<HeadlessWindow> HeadlessWindowOrder::keyWindow() const { return key_.lock(); }

bool HeadlessWindowOrder::hasVisibleWindows() const { return !frontToBack().empty(); }

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessWindowOrder::windows() const { return made_; }

HeadlessWindow::HeadlessWindow(MainLoop& loop, HeadlessWindowOrder& order, NSSize contentSize, NSWindowStyleMask style)
    : loop_(loop), order_(order), contentSize_(contentSize), style_(style) {}

void HeadlessWindow::makeKeyAndOrderFront() {
    visible_ = true;
    order_.orderFront(*this);
}

void HeadlessWindow::close() {
    if (!visible_) return;
    visible_ = false;
    order_.closed(*this);
}

bool HeadlessWindow::isKeyWindow() const { return order_.keyWindow().get() == this; }

bool HeadlessWindow::performClose() {
    if (!visible_ || !contains(style_, NSWindowStyleMask::closable)) return false;
    loop_.post([window = std::weak_ptr<HeadlessWindow>(order_.shared(*this))] {
        if (auto alive = window.lock()) alive->close();
    });
    return true;
}

HeadlessButton& HeadlessWindow::button(const std::string& title) const { return findButton(contentView_, title); }

HeadlessTextField& HeadlessWindow::field(const std::string& accessibilityLabel) const {
    return findField(contentView_, accessibilityLabel);
}

HeadlessTextView& HeadlessWindow::textView(const std::string& accessibilityLabel) const {
    return findTextView(contentView_, accessibilityLabel);
}

HeadlessTextField& HeadlessWindow::label(const std::string& text) const { return findLabel(contentView_, text); }

}  // namespace platform
