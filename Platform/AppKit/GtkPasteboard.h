#pragma once
// The general pasteboard as GTK's CLIPBOARD selection, with plain text. While
// the application owns the clipboard it answers from what it put there; text
// another application owns is asked for with a deadline (reading runs the main
// context meanwhile, as a modal alert does). A clipboard manager, when the
// desktop has one, keeps the text after the application ends; without one it
// goes with the application.
//
// Owned by GtkToolkit. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/AppKit/GtkObjectRef.h"
#include "Platform/AppKit/NSPasteboard.h"

using GObject = struct _GObject;

namespace platform {

class GtkClipboardPasteboard final : public NSPasteboard {
public:
    // How long string() waits for another application's text.
    static constexpr double readSeconds = 2.0;

    GtkClipboardPasteboard();
    ~GtkClipboardPasteboard() override;

    std::int64_t clearContents() override;
    bool setString(std::string text) override;
    std::optional<std::string> string() const override;

private:
    bool isOwner() const;
    bool take(std::optional<std::string> text);

    // Marks this pasteboard as the clipboard's owner.
    GtkObjectRef<GObject> owner_;
    std::optional<std::string> text_;
    std::int64_t changeCount_ = 0;
};

}  // namespace platform
