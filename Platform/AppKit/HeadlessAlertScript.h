#pragma once
// The headless backend's alerts: a test says in advance which alerts the
// application will show and which button the user chooses in each, in order.
// An alert that does not match the next expectation (or comes when none is
// left) is reported through the failure handler with its text, and answered
// with its "Cancel" button (the last button when it has none), the answer that
// changes least. Every alert shown is recorded with the answer it got.
//
// While an expected alert is open the script may let time pass on the main
// loop, running its timers and posted tasks inside runModal(), as a user who
// takes that long to answer would; an alert opened meanwhile is matched against
// the next expectation (alerts nest).
//
// An alert the application refuses (a termination waits for its answer) is
// not shown: it is recorded among the refused ones and meets no expectation.
// One the application closes as it ends stops letting time pass at once and
// answers with the answer that changes least.
//
// Owned by HeadlessToolkit; the loop outlives it. Main thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSAlertSessions.h"
#include "Platform/Dispatch/MainLoop.h"

namespace platform {

class HeadlessAlertScript {
public:
    using FailureHandler = std::function<void(const std::string& failure)>;

    struct ShownAlert {
        std::string messageText;
        std::string informativeText;
        std::vector<std::string> buttons;
        std::size_t answer = 0;
        bool expected = false;
        // Closed by the application's end before the user answered.
        bool closed = false;
    };

    HeadlessAlertScript(MainLoop& loop, NSAlertSessions& sessions);

    // Without a handler a failure ends the process with its text.
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

    // The next alert must have this message text; the user chooses the button
    // titled `answer` after `openSeconds` on the loop's clock (0: at once,
    // without a turn of the loop).
    void expect(std::string messageText, std::string answer, double openSeconds = 0.0);
    // The same, running `whileOpen` inside the modal before answering.
    void expect(std::string messageText, std::string answer, std::function<void()> whileOpen);

    // Message texts of the expectations not yet met.
    std::vector<std::string> pendingExpectations() const;
    // In the order they were shown; an answer is known once the alert closed.
    const std::vector<ShownAlert>& shownAlerts() const { return shown_; }
    // Message texts of the alerts that were refused instead of shown, in order.
    const std::vector<std::string>& refusedAlerts() const { return refused_; }

    // Makes an alert whose runModal() consults this script.
    std::unique_ptr<NSAlert> makeAlert();

    // runModal() of a headless alert.
    std::size_t present(const std::string& messageText, const std::string& informativeText,
                        const std::vector<std::string>& buttons);

private:
    struct Expectation {
        std::string messageText;
        std::string answer;
        std::function<void()> whileOpen;
    };

    void fail(const std::string& failure) const;

    MainLoop& loop_;
    NSAlertSessions& sessions_;
    FailureHandler failureHandler_;
    std::deque<Expectation> expected_;
    std::vector<ShownAlert> shown_;
    std::vector<std::string> refused_;
};

}  // namespace platform
