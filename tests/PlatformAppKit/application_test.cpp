/*
 * Checks how NSApplication launches, ends and passes on desktop events, on a headless desktop with
 * a scripted delegate. Requests come directly or through the toolkit, whose events wait for a turn
 * of the loop, and the tests then compare the delegate's record of calls and the loop's time.
 * Alerts are part of it because they run the loop inside a callback, so ending the application has
 * to unwind them as well.
 */
#include "Platform/AppKit/NSApplication.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessToolkit.h"
#include "tests/support/HeadlessDesktop.h"

namespace application_test {

using platform::NSApplication;
using platform::NSApplicationTerminateReply;
using Reply = NSApplicationTerminateReply;

// A delegate that answers from a script and records every call.
class RecordingDelegate final : public platform::NSApplicationDelegate {
public:
    void applicationDidFinishLaunching() override { calls.push_back("launched"); }
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override {
        calls.push_back(hasVisibleWindows ? "reopen visible" : "reopen hidden");
        return true;
    }
    NSApplicationTerminateReply applicationShouldTerminate() override {
        calls.push_back("should terminate");
        // With the script used up the answer is cancel, so a question too many does not end the
        // application but still shows in `calls`.
        if (replies.empty()) return Reply::terminateCancel;
        const auto reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override {
        calls.push_back("last window closed");
        return quitAfterLastWindow;
    }
    void applicationWillTerminate() override { calls.push_back("will terminate"); }

    // Used from the front, one for each termination question.
    std::vector<Reply> replies;
    bool quitAfterLastWindow = false;
    std::vector<std::string> calls;
};

class ApplicationTest : public ::testing::Test {
protected:
    ApplicationTest() { app.setDelegate(&delegate); }

    // The application is built on the desktop and points to the delegate, so it is declared last:
    // members are destroyed in reverse order, and it goes before both.
    duskway::testing::HeadlessDesktop desktop;
    RecordingDelegate delegate;
    NSApplication app{desktop.loop, desktop.toolkit, {"Duskway", "--activate-extension"}};
};

TEST(Application, TerminationFollowsTheDelegatesAnswerAndItsLateReply) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::vector<bool> lateReplies;  // given after the first request, in order
        bool terminated;
        // True only while a terminateLater answer still waits for its reply; an application that
        // has ended is no longer pending.
        bool pending;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"now", {Reply::terminateNow}, {}, true, false, {"should terminate", "will terminate"}},
        {"cancel", {Reply::terminateCancel}, {}, false, false, {"should terminate"}},
        {"later, unanswered", {Reply::terminateLater}, {}, false, true, {"should terminate"}},
        {"later, then yes", {Reply::terminateLater}, {true}, true, false, {"should terminate", "will terminate"}},
        {"later, then no", {Reply::terminateLater}, {false}, false, false, {"should terminate"}},
        // Only the first late reply counts: the second finds nothing pending.
        {"later, no, then yes", {Reply::terminateLater}, {false, true}, false, false, {"should terminate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own desktop, delegate and application, since an ended application
        // would ask nothing in the next case.
        duskway::testing::HeadlessDesktop desktop;
        RecordingDelegate delegate;
        delegate.replies = c.replies;
        NSApplication app(desktop.loop, desktop.toolkit, {"Duskway"});
        app.setDelegate(&delegate);

        app.terminate();
        for (bool reply : c.lateReplies) app.replyToApplicationShouldTerminate(reply);
        EXPECT_EQ(app.isTerminated(), c.terminated);
        EXPECT_EQ(app.isTerminationPending(), c.pending);
        // Comparing the whole record also catches a repeated question or a second "will
        // terminate".
        EXPECT_EQ(delegate.calls, c.calls);
    }
}

TEST_F(ApplicationTest, ASecondRequestWhilePendingAsksAgainAndLeavesTheFirstPending) {
    // The third answer is cancel, yet it does not withdraw the termination that the first two left
    // pending.
    delegate.replies = {Reply::terminateLater, Reply::terminateLater, Reply::terminateCancel};
    app.terminate();
    app.terminate();
    app.terminate();
    EXPECT_TRUE(app.isTerminationPending());
    EXPECT_FALSE(app.isTerminated());

    // One yes settles both postponed requests, so "will terminate" is recorded once.
    app.replyToApplicationShouldTerminate(true);
    EXPECT_TRUE(app.isTerminated());
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"should terminate", "should terminate", "should terminate", "will terminate"}));
    // Once ended, nothing asks the delegate again.
    app.terminate();
    // Still the three questions and the one "will terminate" from before.
    EXPECT_EQ(delegate.calls.size(), 4u);
}

TEST_F(ApplicationTest, RunLaunchesOnTheFirstTurnAndReturnsWhenTheApplicationEnds) {
    delegate.replies = {Reply::terminateLater};
    // Quit through the desktop once launched; the reply comes a second later.
    platform::MainLoopTimer quitSoon = desktop.loop.postAfter(1.0, [&] { desktop.toolkit.requestTermination(); });
    platform::MainLoopTimer reply = desktop.loop.postAfter(2.0, [&] { app.replyToApplicationShouldTerminate(true); });
    // Fires only if the run fails to return at 2.0, and so turns an endless run into a failure.
    platform::MainLoopTimer never = desktop.loop.postAfter(60.0, [&] { ADD_FAILURE() << "ran past termination"; });

    app.run();
    EXPECT_TRUE(app.isTerminated());
    // The loop's time stands exactly at the reply's timer, so the run neither ended at the request
    // at 1.0 nor went on to a later timer.
    EXPECT_EQ(desktop.loop.now(), 2.0);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"launched", "should terminate", "will terminate"}));
    EXPECT_EQ(app.arguments(), (std::vector<std::string>{"Duskway", "--activate-extension"}));
}

// The question the application would ask while the user waits for an update
// to be announced, or for a quit to finish.
std::size_t ask(platform::HeadlessToolkit& toolkit, const std::string& message) {
    // The result is the button's index in the order added: 0 for "Allow Checks", 1 for "Cancel".
    // An alert that is closed or refused by a termination also gives 1. runModal returns only when
    // the alert is over, and timers go on firing meanwhile.
    auto alert = toolkit.makeAlert();
    alert->setMessageText(message);
    alert->addButton("Allow Checks");
    alert->addButton("Cancel");
    return alert->runModal();
}

// Two alerts are open, one inside the other, and the user leaves them for an
// hour; meanwhile a quit is requested and answered yes. The answer closes both
// as cancelled and the run ends at once; an alert asked for while the answer
// was outstanding was never shown.
TEST_F(ApplicationTest, EndingClosesEveryOpenAlertAndEndsEveryLoop) {
    auto& alerts = desktop.toolkit.alerts();
    std::vector<std::size_t> answers;
    // Both scripted answers are an hour away. If either were waited for, the result would be 0 and
    // the loop's time far past 2.0.
    alerts.expect("Allow automatic update checks?", "Allow Checks", 3600.0);
    alerts.expect("Update 2.0 available", "Allow Checks", 3600.0);
    delegate.replies = {Reply::terminateLater};
    // Posted rather than called, so the outer alert opens inside the application's run.
    desktop.loop.post([&] { answers.push_back(ask(desktop.toolkit, "Allow automatic update checks?")); });
    platform::MainLoopTimer inner =
        desktop.loop.postAfter(0.5, [&] { answers.push_back(ask(desktop.toolkit, "Update 2.0 available")); });
    platform::MainLoopTimer quit = desktop.loop.postAfter(1.0, [&] { desktop.toolkit.requestTermination(); });
    // At 1.5 the quit has been asked for but not answered. A new alert is refused at once, while
    // the two already open stay up until the reply at 2.0.
    platform::MainLoopTimer whilePending = desktop.loop.postAfter(1.5, [&] {
        EXPECT_TRUE(app.isTerminationPending());
        answers.push_back(ask(desktop.toolkit, "Save and enable DNS through Tor?"));
    });
    platform::MainLoopTimer reply = desktop.loop.postAfter(2.0, [&] { app.replyToApplicationShouldTerminate(true); });

    app.run();
    EXPECT_TRUE(app.isTerminated());
    EXPECT_EQ(desktop.loop.now(), 2.0) << "the run outlived the application";
    // The refused one answered first; then the inner alert, then the outer.
    EXPECT_EQ(answers, (std::vector<std::size_t>{1, 1, 1}));
    EXPECT_EQ(alerts.refusedAlerts(), std::vector<std::string>{"Save and enable DNS through Tor?"});
    const auto& shown = alerts.shownAlerts();
    // Stops the test on a wrong count, since the lines below index both entries.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].closed);
    EXPECT_TRUE(shown[1].closed);
    EXPECT_EQ(desktop.toolkit.alertSessions().openCount(), 0u);

    // Once ended, no alert opens again.
    EXPECT_EQ(ask(desktop.toolkit, "Quit and disable Duskway?"), 1u);
    // The one refused while the answer was outstanding, and the one just now.
    EXPECT_EQ(alerts.refusedAlerts().size(), 2u);
}

TEST_F(ApplicationTest, AlertsOpenAgainOnceATerminationIsAnsweredNo) {
    delegate.replies = {Reply::terminateLater};
    app.terminate();
    // No answer is scripted yet: the alert is refused because a termination is pending, and counts
    // as cancelled.
    EXPECT_EQ(ask(desktop.toolkit, "Update 2.0 available"), 1u);
    app.replyToApplicationShouldTerminate(false);
    desktop.toolkit.alerts().expect("Update 2.0 available", "Allow Checks");
    // The same question now opens and gets its scripted answer, 0 for "Allow Checks".
    EXPECT_EQ(ask(desktop.toolkit, "Update 2.0 available"), 0u);
    EXPECT_EQ(desktop.toolkit.alerts().refusedAlerts().size(), 1u);
    // `closed` marks an alert ended by the application; this one was ended by its button.
    EXPECT_FALSE(desktop.toolkit.alerts().shownAlerts().back().closed);
}

TEST_F(ApplicationTest, DesktopEventsArriveOnTheLoopNotInline) {
    auto window = desktop.toolkit.makeWindow(
        {560, 700}, platform::NSWindowStyleMask::titled | platform::NSWindowStyleMask::closable);
    // The window is shown again after it has closed, so closing must not release it.
    window->setReleasedWhenClosed(false);

    desktop.toolkit.reopen();
    EXPECT_TRUE(delegate.calls.empty());
    // Runs the first reopen before the window is shown, so the delegate hears of no visible
    // windows; the second comes after and reports one.
    desktop.loop.runUntilIdle();
    window->makeKeyAndOrderFront();
    desktop.toolkit.reopen();
    desktop.loop.runUntilIdle();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"reopen hidden", "reopen visible"}));

    // Closing the last window asks the delegate; it says keep running.
    delegate.calls.clear();
    ASSERT_TRUE(desktop.toolkit.window("").performClose());
    // The close was accepted but is carried out only on the loop's next turn, so the window is
    // still visible here.
    EXPECT_TRUE(window->isVisible());
    desktop.loop.runUntilIdle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"last window closed"}));
    EXPECT_FALSE(app.isTerminated());

    // Told to quit after the last window, it asks for termination.
    delegate.calls.clear();
    delegate.quitAfterLastWindow = true;
    delegate.replies = {Reply::terminateNow};
    window->makeKeyAndOrderFront();
    // Closed by the program this time instead of by the user; the delegate is asked about the last
    // window all the same.
    window->close();
    desktop.loop.runUntilIdle();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"last window closed", "should terminate", "will terminate"}));
    EXPECT_TRUE(app.isTerminated());
}

TEST_F(ApplicationTest, MenuActivationAndPolicyReachTheToolkit) {
    auto menu = desktop.toolkit.makeMenu("");
    app.setMainMenu(menu);
    app.setActivationPolicy(platform::NSApplicationActivationPolicy::accessory);
    app.activateIgnoringOtherApps();
    // Called twice to show that each activation reaches the toolkit and none is merged: the count
    // below is 2.
    app.activateIgnoringOtherApps();
    EXPECT_EQ(app.mainMenu(), menu);
    // Compares addresses: the toolkit holds the very menu that was set, not a copy.
    EXPECT_EQ(&desktop.toolkit.mainMenu(), menu.get());
    EXPECT_EQ(desktop.toolkit.activationPolicy(), platform::NSApplicationActivationPolicy::accessory);
    EXPECT_EQ(desktop.toolkit.activationCount(), 2);
}

TEST_F(ApplicationTest, EventsAfterTheApplicationIsGoneAreDropped) {
    // Held by pointer so that the test can destroy it while an event is still queued.
    auto other = std::make_unique<NSApplication>(desktop.loop, desktop.toolkit, std::vector<std::string>{});
    RecordingDelegate late;
    other->setDelegate(&late);
    desktop.toolkit.requestTermination();
    // The request is already waiting on the loop here. Delivering it later must not reach the
    // destroyed application or its delegate, which is still alive and would record the call.
    other.reset();
    desktop.loop.runUntilIdle();
    EXPECT_TRUE(late.calls.empty());
}

}  // namespace application_test
