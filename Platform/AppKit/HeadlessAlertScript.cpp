/*
 * Answers modal alerts from a queue of expectations instead of showing them. A HeadlessAlert
 * gathers its texts and buttons, and its runModal() passes them to present(), which opens a
 * session, records the alert, matches it against the front of the queue and returns a button
 * index. Alerts can nest, since an expectation may run the main loop or a callback while its alert
 * is open, so the queue and the record can change in the middle of present().
 */
#include "Platform/AppKit/HeadlessAlertScript.h"

#include <algorithm>

#include "Platform/AppKit/BackendObject.h"

namespace platform {

namespace {

constexpr const char* defaultButtonTitle = "OK";
constexpr const char* cancelButtonTitle = "Cancel";

// Keeps a reference to the script, which must therefore outlive each alert it makes.
class HeadlessAlert final : public NSAlert {
public:
    explicit HeadlessAlert(HeadlessAlertScript& script) : script_(script) {}

    void setMessageText(std::string text) override { messageText_ = std::move(text); }
    std::string messageText() const override { return messageText_; }
    void setInformativeText(std::string text) override { informativeText_ = std::move(text); }
    std::string informativeText() const override { return informativeText_; }
    void addButton(std::string title) override { buttons_.push_back(std::move(title)); }
    std::vector<std::string> buttonTitles() const override { return buttons_; }

    std::size_t runModal() override {
        // An alert without buttons gets "OK" for good: buttonTitles() reports it afterwards, and a
        // second run adds no other. present() depends on this, as it takes the last index of a
        // list that must not be empty.
        if (buttons_.empty()) buttons_.emplace_back(defaultButtonTitle);
        return script_.present(messageText_, informativeText_, buttons_);
    }

private:
    HeadlessAlertScript& script_;
    std::string messageText_;
    std::string informativeText_;
    std::vector<std::string> buttons_;
};

// The match is exact, including case, and with duplicate titles the first button wins.
std::optional<std::size_t> indexOf(const std::vector<std::string>& buttons, const std::string& title) {
    const auto found = std::find(buttons.begin(), buttons.end(), title);
    if (found == buttons.end()) return std::nullopt;
    return static_cast<std::size_t>(found - buttons.begin());
}

// For the message "Quit?" with no informative text and buttons OK and Cancel, this gives: "Quit?"
// with buttons "OK" "Cancel".
std::string describe(const std::string& messageText, const std::string& informativeText,
                     const std::vector<std::string>& buttons) {
    std::string text = "\"" + messageText + "\"";
    if (!informativeText.empty()) text += " (\"" + informativeText + "\")";
    text += " with buttons";
    for (const auto& button : buttons) text += " \"" + button + "\"";
    return text;
}

}  // namespace

HeadlessAlertScript::HeadlessAlertScript(MainLoop& loop, NSAlertSessions& sessions)
    : loop_(loop), sessions_(sessions) {}

void HeadlessAlertScript::expect(std::string messageText, std::string answer, double openSeconds) {
    std::function<void()> whileOpen;
    if (openSeconds > 0.0) {
        // The end time is worked out when the alert opens, not when the expectation is written, so
        // time that passes in between does not shorten the wait.
        whileOpen = [this, openSeconds] { loop_.runUntil(loop_.now() + openSeconds); };
    }
    expect(std::move(messageText), std::move(answer), std::move(whileOpen));
}

void HeadlessAlertScript::expect(std::string messageText, std::string answer, std::function<void()> whileOpen) {
    expected_.push_back({std::move(messageText), std::move(answer), std::move(whileOpen)});
}

std::vector<std::string> HeadlessAlertScript::pendingExpectations() const {
    std::vector<std::string> texts;
    for (const auto& expectation : expected_) texts.push_back(expectation.messageText);
    return texts;
}

std::unique_ptr<NSAlert> HeadlessAlertScript::makeAlert() { return std::make_unique<HeadlessAlert>(*this); }

std::size_t HeadlessAlertScript::present(const std::string& messageText, const std::string& informativeText,
                                         const std::vector<std::string>& buttons) {
    loop_.preconditionMainThread("NSAlert::runModal");
    // With Delete, Cancel and Help this is 1, the place of Cancel; with Save and Discard it is
    // also 1, the last button.
    const std::size_t leastChange = indexOf(buttons, cancelButtonTitle).value_or(buttons.size() - 1);
    // Closing makes the time the user takes end at once: the loop run inside
    // returns, as a desktop's nested loop does when its dialog goes.
    auto session = sessions_.open([this] { loop_.quit(); });
    // Without a session the alert is refused before anything is recorded as shown, and the queue
    // stays as it was.
    if (!session) {
        refused_.push_back(messageText);
        return leastChange;
    }
    // Recorded when shown, so that alerts opened while this one is open follow it.
    const std::size_t shownIndex = shown_.size();
    // Until the alert ends, its entry holds the cautious answer and counts as not expected.
    shown_.push_back({messageText, informativeText, buttons, leastChange, false});
    // Finds the entry by index at each write. A nested alert appends to shown_, which may move its
    // elements, so a reference kept from before would dangle.
    const auto record = [&](std::size_t answer, bool expected) {
        shown_[shownIndex].answer = answer;
        shown_[shownIndex].expected = expected;
        return answer;
    };

    // Only the front of the queue is compared. On a mismatch it stays there, so one stray alert
    // does not use up the expectation meant for the next.
    if (expected_.empty() || expected_.front().messageText != messageText) {
        std::string failure = "unexpected alert " + describe(messageText, informativeText, buttons);
        if (!expected_.empty()) failure += "; expected \"" + expected_.front().messageText + "\"";
        fail(failure);
        return record(leastChange, false);
    }
    // Moved out and popped before whileOpen runs, so that an alert opened inside meets the
    // following expectation rather than this one again.
    Expectation expectation = std::move(expected_.front());
    expected_.pop_front();
    const auto answer = indexOf(buttons, expectation.answer);
    // The expectation is already used up here, so a wrong button title does not block the alerts
    // after it.
    if (!answer) {
        fail("alert " + describe(messageText, informativeText, buttons) + " has no button \"" + expectation.answer +
             "\"");
        return record(leastChange, false);
    }
    if (expectation.whileOpen) expectation.whileOpen();
    // The application may have closed the alert while whileOpen ran. The scripted answer then no
    // longer counts, yet the alert is still recorded as expected, because its text matched.
    if (session->closed()) {
        shown_[shownIndex].closed = true;
        // The quit that ended the run inside was meant for every run: the
        // enclosing one ends too.
        loop_.quit();
        return record(leastChange, true);
    }
    return record(*answer, true);
}

// A handler that returns lets present() carry on and answer with the button that changes least, so
// one run can report several failures.
void HeadlessAlertScript::fail(const std::string& failure) const {
    if (failureHandler_) {
        failureHandler_(failure);
        return;
    }
    duskway::preconditionFailure(headlessBackend, failure.c_str());
}

}  // namespace platform
