#pragma once
// A modal alert: a message, an informative text and buttons, the first of them
// the default. runModal() returns only when the user has chosen a button.
//
// Main thread only. The alert is modal for input, not for the program: while it
// is open the main loop keeps running its timers and posted tasks (runModal is
// re-entrant), so a caller must check again after it returns whatever state
// those may have changed.

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class NSAlert {
public:
    virtual ~NSAlert() = default;
    NSAlert(const NSAlert&) = delete;
    NSAlert& operator=(const NSAlert&) = delete;

    virtual void setMessageText(std::string text) = 0;
    virtual std::string messageText() const = 0;
    virtual void setInformativeText(std::string text) = 0;
    virtual std::string informativeText() const = 0;
    // Buttons appear in the order added; an alert without any shows one "OK".
    virtual void addButton(std::string title) = 0;
    virtual std::vector<std::string> buttonTitles() const = 0;

    // Shows the alert and waits for the user's choice: the index of the chosen
    // button (0 is the first).
    virtual std::size_t runModal() = 0;

protected:
    NSAlert() = default;
};

}  // namespace platform
