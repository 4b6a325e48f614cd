#pragma once
// The headless backend's windows: the shared models with nothing drawn
// (WindowModels.h keeps their rules and their order), and the list of windows
// the application still has on the desktop, for a test to find and drive. A
// window stays listed until it is closed while released when closed.
//
// Made and owned by HeadlessToolkit; the loop and the order outlive every
// window. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessViews.h"
#include "Platform/AppKit/WindowModels.h"

namespace platform {

class HeadlessWindow;

class HeadlessWindowOrder final : public WindowOrderModel {
public:
    // `lastWindowClosed` runs (posted to the loop) when a close leaves no window visible.
    HeadlessWindowOrder(MainLoop& loop, std::function<void()> lastWindowClosed)
        : WindowOrderModel(loop, std::move(lastWindowClosed)) {}

    void add(const std::shared_ptr<HeadlessWindow>& window) { made_.push_back(window); }
    // A released window leaves the list; the list may have held its last handle.
    void forget(const HeadlessWindow& window);

    // Visible windows, the front one first.
    std::vector<std::shared_ptr<HeadlessWindow>> frontToBack() const;
    std::shared_ptr<HeadlessWindow> keyWindow() const;
    // Every window still kept, visible or not, in the order made.
    std::vector<std::shared_ptr<HeadlessWindow>> windows() const { return made_; }

private:
    std::vector<std::shared_ptr<HeadlessWindow>> made_;
};

class HeadlessWindow final : public WindowModel {
public:
    HeadlessWindow(MainLoop& loop, HeadlessWindowOrder& order, NSSize contentSize, NSWindowStyleMask style)
        : WindowModel(loop, order, contentSize, style), windows_(order) {}

    bool isCentered() const { return centered_; }

    // Finders over the content view (see HeadlessViews.h); each throws
    // std::out_of_range naming what is missing.
    HeadlessButton& button(const std::string& title) const;
    HeadlessTextField& field(const std::string& accessibilityLabel) const;
    HeadlessTextView& textView(const std::string& accessibilityLabel) const;
    HeadlessTextField& label(const std::string& text) const;

private:
    void changed(Change change) override;

    HeadlessWindowOrder& windows_;
    bool centered_ = false;
};

}  // namespace platform
