/*
 * Wraps desktop events, menu edit actions and key equivalents in closures that first check a
 * shared flag, so one that runs after the toolkit's destruction does nothing. Events take a turn
 * of the loop, while the other two sinks act within the call.
 */
#include "Platform/AppKit/ToolkitModel.h"

namespace platform {

ToolkitModel::ToolkitModel(MainLoop& loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {}

ToolkitModel::~ToolkitModel() { *alive_ = false; }

bool ToolkitModel::performMainMenuKeyEquivalent(const std::string& key) {
    return mainMenu_ && performKeyEquivalent(*mainMenu_, key);
}

std::function<void()> ToolkitModel::guarded(Event event) {
    return [this, alive = lifeline(), event] {
        // events_ is read when the closure runs, not when it is made: a receiver set in between
        // gets the event.
        if (!alive.holds() || !events_) return;
        switch (event) {
            case Event::reopen: events_->reopenRequested(); break;
            case Event::lastWindowClosed: events_->lastWindowClosed(); break;
            case Event::termination: events_->terminationRequested(); break;
        }
    };
}

void ToolkitModel::deliver(Event event) { loop_.post(guarded(event)); }

MenuItemModel::EditActionSink ToolkitModel::editActionSink() {
    return [this, alive = lifeline()](NSStandardEditAction action) {
        if (alive.holds()) sendEditAction(action);
    };
}

std::function<bool(const std::string& key)> ToolkitModel::keyEquivalentSink() {
    return [this, alive = lifeline()](const std::string& key) {
        return alive.holds() && performMainMenuKeyEquivalent(key);
    };
}

}  // namespace platform
