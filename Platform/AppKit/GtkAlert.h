#pragma once
// The GTK backend's modal alert: a GtkMessageDialog run with gtk_dialog_run(),
// which spins a nested GLib loop on the main context, so the main loop's timers
// and posted tasks go on running while the alert is open (and may open alerts
// of their own). The first button is the default. Escape or closing the dialog
// chooses the answer that changes least: the "Cancel" button, else the last
// one (the only one, when there is just one).
//
// Every alert opens centred on the screen. The informative text is plain text
// in a view that scrolls once it is taller than half the screen's work area,
// so that however long the text, the buttons stay on screen.
//
// The toolkit's alert sessions decide whether the alert may open; one that may
// not answers at once, unshown, and an open one that they close answers as if
// cancelled, which ends its nested loop.
//
// Made by GtkToolkit; `parent` gives the window the dialog belongs to (the key
// window), or none. Main thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSAlertSessions.h"

using GtkWidget = struct _GtkWidget;
using GtkWindow = struct _GtkWindow;

namespace platform {

class GtkMessageAlert final : public NSAlert {
public:
    using ParentWindow = std::function<GtkWindow*()>;

    GtkMessageAlert(NSAlertSessions& sessions, ParentWindow parent);

    void setMessageText(std::string text) override { messageText_ = std::move(text); }
    std::string messageText() const override { return messageText_; }
    void setInformativeText(std::string text) override { informativeText_ = std::move(text); }
    std::string informativeText() const override { return informativeText_; }
    void addButton(std::string title) override { buttons_.push_back(std::move(title)); }
    std::vector<std::string> buttonTitles() const override { return buttons_; }

    std::size_t runModal() override;

    // The answer of a dialog that ended with GTK's `response` id.
    static std::size_t answerFor(int response, const std::vector<std::string>& buttons);

    // The most the informative text's view grows to before it scrolls, in pixels.
    static int maximumInformativeHeight();

private:
    GtkWidget* makeDialog() const;

    NSAlertSessions& sessions_;
    ParentWindow parent_;
    std::string messageText_;
    std::string informativeText_;
    std::vector<std::string> buttons_;
};

}  // namespace platform
