#pragma once
// The GTK backend's windows draw the shared models (WindowModels.h, which keep
// the state, the order and the rules of closing): a window is a GtkWindow with
// one content view. The user's close button is the model's performClose, and a
// window released when closed is destroyed then. The desktop's activation of a
// window (the user clicked it) brings it to the front of the order. A key
// pressed with the control key is first offered as a key equivalent (the main
// menu's shortcuts).
//
// Made by GtkToolkit, which owns the order; the loop and the order outlive every
// window. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/WindowModels.h"

using GtkWidget = struct _GtkWidget;

namespace platform {

class GtkDesktopWindow final : public WindowModel {
public:
    // Takes a key equivalent ("q", ","); true when something took it.
    using KeyEquivalents = std::function<bool(const std::string& key)>;

    GtkDesktopWindow(MainLoop& loop, WindowOrderModel& order, KeyEquivalents keyEquivalents, NSSize contentSize,
                     NSWindowStyleMask style);
    ~GtkDesktopWindow() override;

    // The GtkWindow; null once a released window was closed.
    GtkWidget* widget() const { return window_.get(); }

private:
    void changed(Change change) override;
    void contentViewChanged(const std::shared_ptr<NSView>& previous) override;
    static int deleteRequested(GtkWidget* widget, void* event, void* self);
    static void activeChanged(GtkWidget* widget, void* property, void* self);
    static int keyPressed(GtkWidget* widget, void* event, void* self);
    void centerOnScreen();
    void release();

    KeyEquivalents keyEquivalents_;
    GtkObjectRef<GtkWidget> window_;
};

// The GTK object behind a window the GTK toolkit made; another backend's is a
// programming error that ends the process.
GtkDesktopWindow& gtkWindow(NSWindow& window);

}  // namespace platform
