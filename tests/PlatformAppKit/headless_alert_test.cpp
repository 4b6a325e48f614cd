/*
 * Puts modal alerts on a headless toolkit and checks the button index returned, the record kept
 * and the failures reported. A test queues expectations through expect, opens alerts, mostly
 * through confirm, and compares the results with shownAlerts and the failures the handler
 * collected. Time comes from a manual loop, so answer delays are exact and timers can be seen
 * firing inside the modal wait. The last two tests do without the fixture.
 */
#include "Platform/AppKit/HeadlessAlertScript.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessToolkit.h"
#include "Platform/Dispatch/ManualMainLoop.h"
#include "tests/support/HeadlessDesktop.h"

namespace headless_alert_test {

using platform::HeadlessToolkit;
using platform::ManualMainLoop;

// The alert the application's confirmation shows.
std::size_t confirm(HeadlessToolkit& toolkit, const std::string& message) {
    auto alert = toolkit.makeAlert();
    alert->setMessageText(message);
    alert->setInformativeText("This changes only the proxy configuration.");
    // Buttons are indexed in the order added, so runModal gives 0 for Continue and 1 for Cancel.
    alert->addButton("Continue");
    alert->addButton("Cancel");
    return alert->runModal();
}

class HeadlessAlertTest : public ::testing::Test {
protected:
    HeadlessAlertTest() {
        // With no handler an unexpected alert ends the process, as the death test below shows, so
        // failures are gathered here to be counted.
        toolkit.setFailureHandler([this](const std::string& failure) { failures.push_back(failure); });
    }

    // Declared before toolkit, which is built from it, because members are initialised in
    // declaration order. The clock starts at 100.
    ManualMainLoop loop{100.0};
    HeadlessToolkit toolkit{loop};
    std::vector<std::string> failures;
};

TEST_F(HeadlessAlertTest, ExpectedAlertsAreAnsweredInOrderAndRecorded) {
    toolkit.alerts().expect("Set up the extension?", "Continue");
    toolkit.alerts().expect("Request deactivation?", "Cancel");
    EXPECT_EQ(confirm(toolkit, "Set up the extension?"), 0u);
    EXPECT_EQ(confirm(toolkit, "Request deactivation?"), 1u);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(toolkit.alerts().pendingExpectations().empty());

    const auto& shown = toolkit.alerts().shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].messageText, "Request deactivation?");
    EXPECT_EQ(shown[1].informativeText, "This changes only the proxy configuration.");
    EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(shown[1].answer, 1u);
    EXPECT_TRUE(shown[1].expected);
}

TEST_F(HeadlessAlertTest, AnUnexpectedAlertFailsNamingItsTextAndIsAnsweredCancel) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> script;
        std::vector<std::string> mustMention;
    };
    const std::vector<Case> cases{
        {"nothing expected", {}, {"unexpected alert", "Quit and disable Duskway?", "Continue", "Cancel"}},
        {"another expected",
         {{"Replace Duskway extension 1 with 2?", "Continue"}},
         {"Quit and disable Duskway?", "expected \"Replace Duskway extension 1 with 2?\""}},
        {"answer missing",
         {{"Quit and disable Duskway?", "Disable and Quit"}},
         {"Quit and disable Duskway?", "no button \"Disable and Quit\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh loop and toolkit keep one case's script and recorded alerts out of the next, so
        // the counts of one below hold.
        ManualMainLoop caseLoop;
        HeadlessToolkit kit(caseLoop);
        std::vector<std::string> reported;
        kit.setFailureHandler([&](const std::string& failure) { reported.push_back(failure); });
        for (const auto& [message, answer] : c.script) kit.alerts().expect(message, answer);

        EXPECT_EQ(confirm(kit, "Quit and disable Duskway?"), 1u);
        ASSERT_EQ(reported.size(), 1u);
        for (const auto& text : c.mustMention) EXPECT_NE(reported[0].find(text), std::string::npos) << reported[0];
        ASSERT_EQ(kit.alerts().shownAlerts().size(), 1u);
        // Even when the message matched, as in the third case, an answer that names no button
        // leaves the alert recorded as not expected.
        EXPECT_FALSE(kit.alerts().shownAlerts()[0].expected);
    }
}

TEST_F(HeadlessAlertTest, WithoutCancelTheLastButtonIsTheAnswerAndNoButtonsMeansOK) {
    // Nothing is expected yet, so this alert causes the one failure counted at the end. None of
    // its buttons is Cancel, so the last, index 1, answers.
    auto alert = toolkit.makeAlert();
    alert->setMessageText("Two ways on");
    alert->addButton("Replace");
    alert->addButton("Keep");
    EXPECT_EQ(alert->runModal(), 1u);

    toolkit.alerts().expect("Note", "OK");
    auto note = toolkit.makeAlert();
    note->setMessageText("Note");
    EXPECT_EQ(note->runModal(), 0u);
    EXPECT_EQ(toolkit.alerts().shownAlerts().back().buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(HeadlessAlertTest, TimersAndPostedTasksRunWhileTheAlertIsOpen) {
    std::vector<std::pair<std::string, double>> events;
    platform::MainLoopTimer deadline = loop.postAfter(10.0, [&] { events.emplace_back("deadline", loop.now()); });
    platform::MainLoopTimer heartbeat =
        loop.addRepeatingTimer(4.0, 4.0, [&] { events.emplace_back("tick", loop.now()); });
    // The third argument holds the alert open for 11: it opens at 100 and is answered at 111,
    // after the ticks at 104 and 108 and the deadline at 110. The tick due at 112 does not run.
    toolkit.alerts().expect("Replace Duskway extension 1 with 2?", "Continue", 11.0);

    loop.post([&] {
        // Queued from inside a running task, this one can run before the answer only if the
        // alert's wait drives the loop itself.
        loop.post([&] { events.emplace_back("posted", loop.now()); });
        const auto answer = confirm(toolkit, "Replace Duskway extension 1 with 2?");
        events.emplace_back(answer == 0 ? "answered Continue" : "answered other", loop.now());
    });
    loop.runUntilIdle();

    const std::vector<std::pair<std::string, double>> expected{
        {"posted", 100.0}, {"tick", 104.0}, {"tick", 108.0}, {"deadline", 110.0}, {"answered Continue", 111.0}};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(failures.empty());
}

TEST_F(HeadlessAlertTest, AnAlertOpenedWhileAnotherIsOpenTakesTheNextExpectation) {
    std::vector<std::string> answers;
    platform::MainLoopTimer inner;
    // The callback runs while the outer alert is open. Its timer, due after 1, fires within the 2
    // that runUntil covers, so the inner alert is answered first. The outer expectation must be
    // used up by then, or the inner alert would meet it.
    toolkit.alerts().expect("outer", "Continue", [&] {
        inner = loop.postAfter(1.0, [&] { answers.push_back(confirm(toolkit, "inner") == 1 ? "inner Cancel" : "?"); });
        loop.runUntil(loop.now() + 2.0);
    });
    toolkit.alerts().expect("inner", "Cancel");
    answers.push_back(confirm(toolkit, "outer") == 0 ? "outer Continue" : "?");

    EXPECT_EQ(answers, (std::vector<std::string>{"inner Cancel", "outer Continue"}));
    const auto& shown = toolkit.alerts().shownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].messageText, "outer");
    EXPECT_EQ(shown[1].messageText, "inner");
    EXPECT_TRUE(failures.empty());
}

TEST(HeadlessDesktop, FailsTheTestOnAnUnexpectedAlertAndOnAnExpectedOneThatNeverCame) {
    EXPECT_NONFATAL_FAILURE(
        {
            duskway::testing::HeadlessDesktop desktop;
            confirm(desktop.toolkit, "Quit and disable Duskway?");
        },
        "unexpected alert \"Quit and disable Duskway?\"");
    // The block destroys the desktop inside the macro, so a failure reported at the end of its
    // life is caught too.
    EXPECT_NONFATAL_FAILURE(
        {
            duskway::testing::HeadlessDesktop desktop;
            desktop.toolkit.alerts().expect("Replace Duskway extension 1 with 2?", "Continue");
        },
        "expected alert \"Replace Duskway extension 1 with 2?\" was never shown");
}

TEST(HeadlessAlertScriptDeathTest, WithoutAFailureHandlerAnUnexpectedAlertEndsTheProcess) {
    ManualMainLoop loop;
    HeadlessToolkit toolkit(loop);
    // The pattern stops before the question mark, which a regular expression would treat as an
    // operator.
    EXPECT_DEATH(confirm(toolkit, "Quit and disable Duskway?"), "unexpected alert \"Quit and disable Duskway");
}

}  // namespace headless_alert_test
