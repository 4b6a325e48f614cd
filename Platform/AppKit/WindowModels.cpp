/*
 * Keeps shown windows in a front-to-back list of weak references. A window changes its own state,
 * tells the backend and then the order, and the key window is worked out from the list on each
 * request instead of being stored. A close that empties the list posts the callback.
 */
#include "Platform/AppKit/WindowModels.h"

#include <utility>

namespace platform {

WindowOrderModel::WindowOrderModel(MainLoop& loop, std::function<void()> lastWindowClosed)
    : loop_(loop), lastWindowClosed_(std::move(lastWindowClosed)) {}

void WindowOrderModel::orderFront(const std::shared_ptr<WindowModel>& window) {
    // Taking the window out first lists it once: bringing C forward in A, B, C gives C, A, B.
    // Expired entries go at the same time.
    std::erase_if(stack_, [&](const auto& entry) { return entry.expired() || entry.lock() == window; });
    stack_.insert(stack_.begin(), window);
}

void WindowOrderModel::closed(const WindowModel& window) {
    std::erase_if(stack_, [&](const auto& entry) {
        auto held = entry.lock();
        return !held || held.get() == &window;
    });
    if (stack_.empty() && lastWindowClosed_) loop_.post(lastWindowClosed_);
}

std::vector<std::shared_ptr<WindowModel>> WindowOrderModel::frontToBack() const {
    std::vector<std::shared_ptr<WindowModel>> visible;
    for (const auto& entry : stack_) {
        if (auto window = entry.lock(); window && window->isVisible()) visible.push_back(std::move(window));
    }
    return visible;
}

std::shared_ptr<WindowModel> WindowOrderModel::keyWindow() const {
    auto visible = frontToBack();
    return visible.empty() ? nullptr : visible.front();
}

WindowModel::WindowModel(MainLoop& loop, WindowOrderModel& order, NSSize contentSize, NSWindowStyleMask style)
    : loop_(loop), order_(order), contentSize_(contentSize), style_(style) {}

void WindowModel::changed(Change) {}

void WindowModel::contentViewChanged(const std::shared_ptr<NSView>&) {}

void WindowModel::setTitle(std::string title) {
    title_ = std::move(title);
    changed(Change::title);
}

void WindowModel::setContentView(std::shared_ptr<NSView> view) {
    const auto previous = std::exchange(contentView_, std::move(view));
    contentViewChanged(previous);
}

void WindowModel::makeKeyAndOrderFront() {
    if (released_) return;
    visible_ = true;
    changed(Change::orderedFront);
    order_.orderFront(shared_from_this());
}

void WindowModel::close() {
    // Without this a second close would reach the order again and could post lastWindowClosed
    // twice.
    if (!visible_) return;
    visible_ = false;
    changed(Change::closed);
    order_.closed(*this);
    if (!releasedWhenClosed_) return;
    released_ = true;
    changed(Change::released);
}

bool WindowModel::isKeyWindow() const { return order_.keyWindow().get() == this; }

bool WindowModel::performClose() {
    if (!visible_ || !contains(style_, NSWindowStyleMask::closable)) return false;
    // The weak reference lets a window destroyed before the loop's turn drop out quietly; `alive`
    // then holds an existing one until close returns, even if the backend lets go of it.
    loop_.post([window = weak_from_this()] {
        if (auto alive = window.lock()) alive->close();
    });
    return true;
}

void WindowModel::activatedByDesktop() {
    if (visible_) order_.orderFront(shared_from_this());
}

}  // namespace platform
