#pragma once
// The GTK backend's views draw the shared models (ViewModels.h, which keep the
// properties and the rules of clicking and typing): each view is a GTK widget
// (labels and fields as GtkLabel and GtkEntry, text views, buttons, scrolled
// windows, boxes) that the view object holds for its life. A change goes to the
// widget once the model holds it; what the user types goes back to the model.
//
// Made by GtkToolkit; the loop outlives every view. A container holds its
// subviews' objects, so a widget stays with the view that made it. Main thread
// only.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/ViewModels.h"

using GtkWidget = struct _GtkWidget;
using GtkCssProvider = struct _GtkCssProvider;
using GtkTextBuffer = struct _GtkTextBuffer;

namespace platform {

// What every GTK view shares: its widget, its accessible name, its fixed size
// and its font.
class GtkViewBase {
public:
    GtkWidget* widget() const { return widget_.get(); }

protected:
    // Adopts `widget` and shows it (a view is visible inside its window).
    explicit GtkViewBase(GtkWidget* widget);
    ~GtkViewBase();
    GtkViewBase(const GtkViewBase&) = delete;
    GtkViewBase& operator=(const GtkViewBase&) = delete;

    void applyAccessibilityLabel(const std::string& label);
    void applyFixedSize(std::optional<double> width, std::optional<double> height);
    void applyFont(const NSFont& font);

private:
    GtkObjectRef<GtkWidget> widget_;
    GtkObjectRef<GtkCssProvider> font_;
};

// A view model drawn on its widget. The model comes second, so that the views
// it holds (subviews, a document) leave the widget before the widget goes.
template <typename Model>
class GtkDesktopView : public GtkViewBase, public Model {
protected:
    template <typename... ModelArguments>
    explicit GtkDesktopView(GtkWidget* widget, ModelArguments&&... model)
        : GtkViewBase(widget), Model(std::forward<ModelArguments>(model)...) {}

private:
    void viewChanged(ViewChange change) final {
        switch (change) {
            case ViewChange::accessibilityLabel: applyAccessibilityLabel(this->accessibilityLabel()); break;
            case ViewChange::fixedSize: applyFixedSize(this->fixedWidth(), this->fixedHeight()); break;
        }
    }
};

// A label is a GtkLabel (wrapping at the width it is given, when it wraps); a
// field is a GtkEntry, whose edits the model takes as the user's typing.
class GtkDesktopTextField final : public GtkDesktopView<TextFieldModel> {
public:
    GtkDesktopTextField(Kind kind, std::string value);
    ~GtkDesktopTextField() override;

private:
    void changed(Change change) override;
    static void edited(GtkWidget* widget, void* self);
};

// A GtkTextView that wraps at its width. GTK never substitutes quotes or
// dashes while the user types, so the substitution flags are kept but change
// nothing.
class GtkDesktopTextView final : public GtkDesktopView<TextViewModel> {
public:
    GtkDesktopTextView();
    ~GtkDesktopTextView() override;

private:
    void changed(Change change) override;
    static void edited(GtkTextBuffer* buffer, void* self);

    // Held apart from the widget: the widget lets go of it when destroyed.
    GtkObjectRef<GtkTextBuffer> buffer_;
};

class GtkDesktopButton final : public GtkDesktopView<ButtonModel> {
public:
    GtkDesktopButton(MainLoop& loop, std::string title, NSAction action);
    ~GtkDesktopButton() override;

private:
    void changed(Change change) override;
    static void clicked(GtkWidget* widget, void* self);
};

// A GtkScrolledWindow that never scrolls sideways: its document view is as wide
// as the visible area and grows downwards.
class GtkDesktopScrollView final : public GtkDesktopView<ScrollViewModel> {
public:
    GtkDesktopScrollView();

private:
    void changed(Change change) override;
    void documentViewChanged(const std::shared_ptr<NSView>& previous) override;

    // The viewport GTK needs around a document that does not scroll by itself.
    GtkObjectRef<GtkWidget> viewport_;
};

// A GtkBox; the stack's alignment places each subview across its direction.
class GtkDesktopStackView final : public GtkDesktopView<StackViewModel> {
public:
    explicit GtkDesktopStackView(NSUserInterfaceLayoutOrientation orientation);

private:
    void changed(Change change) override;
    void arranged(NSView& view) override;
    void align(GtkWidget* child) const;
};

// The widget of a view the GTK toolkit made; a view of another backend is a
// programming error that ends the process.
GtkWidget* gtkWidget(const NSView& view);

// Takes `widget` out of the container it is in, if any, so that it can be
// placed elsewhere (a view moves to its new container, as on the desktop).
void detachFromParent(GtkWidget* widget);

}  // namespace platform
