#pragma once
// What every toolkit does the same way, whatever draws: it keeps the main menu
// and the activation policy the application set, delivers the desktop's events
// to the registered AppKitEvents on a turn of the loop of their own (where the
// application may run a modal alert), hands menu items a sink for their edit
// actions, and takes the main menu's key equivalents. Nothing it hands out
// reaches the toolkit once it is gone.
//
// A backend derives from it, makes the objects and sends edit actions to the
// view with the keyboard focus. The loop outlives the toolkit. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/AppKit/MenuModels.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class ToolkitModel : public AppKitToolkit {
public:
    ~ToolkitModel() override;

    void setMainMenu(std::shared_ptr<NSMenu> menu) final { mainMenu_ = std::move(menu); }
    void setActivationPolicy(NSApplicationActivationPolicy policy) final { activationPolicy_ = policy; }
    void setEvents(AppKitEvents* events) final { events_ = events; }

    NSApplicationActivationPolicy activationPolicy() const { return activationPolicy_; }

    // The user's shortcut in one of the application's windows: chooses the main
    // menu's item with this key equivalent (see performKeyEquivalent); false
    // when there is no main menu or no item took it.
    bool performMainMenuKeyEquivalent(const std::string& key);

protected:
    enum class Event : std::uint8_t { reopen, lastWindowClosed, termination };

    // Whether the toolkit that handed it out still exists; any copy may outlive it.
    class Lifeline {
    public:
        explicit Lifeline(std::weak_ptr<bool> alive) : alive_(std::move(alive)) {}
        bool holds() const {
            const auto alive = alive_.lock();
            return alive && *alive;
        }

    private:
        std::weak_ptr<bool> alive_;
    };

    explicit ToolkitModel(MainLoop& loop);

    Lifeline lifeline() const { return Lifeline(alive_); }

    // The event, delivered only while the toolkit exists.
    std::function<void()> guarded(Event event);
    // Posts the event to the loop.
    void deliver(Event event);
    // For a menu item: sends its edit actions on while the toolkit exists.
    MenuItemModel::EditActionSink editActionSink();
    // performMainMenuKeyEquivalent, while the toolkit exists.
    std::function<bool(const std::string& key)> keyEquivalentSink();

    const std::shared_ptr<NSMenu>& currentMainMenu() const { return mainMenu_; }
    MainLoop& loop() const { return loop_; }

private:
    // The edit action of a chosen menu item, on the loop.
    virtual void sendEditAction(NSStandardEditAction action) = 0;

    MainLoop& loop_;
    // False from the toolkit's end; what it hands out checks it (see Lifeline).
    std::shared_ptr<bool> alive_;
    AppKitEvents* events_ = nullptr;
    std::shared_ptr<NSMenu> mainMenu_;
    NSApplicationActivationPolicy activationPolicy_ = NSApplicationActivationPolicy::regular;
};

}  // namespace platform
