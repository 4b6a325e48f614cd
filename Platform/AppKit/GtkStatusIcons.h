#pragma once
// The status item's icons as files: the panel draws an indicator's icon from a
// name it looks up in a folder, not from pixels the application hands over. Each
// distinct image (with the label colour it was drawn in) is rendered once with
// cairo into a PNG, and written as a symbolic SVG beside it, in a private folder (mode 0700 under the user's
// runtime folder) and then known by its name, so switching colours is switching
// names. Names are never reused for other pixels, since hosts cache by name;
// beyond a small number of images the least recently used file is removed.
//
// Owned by the status bar of GtkToolkit; the folder and its files are removed
// when it goes. Main thread only.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/GtkImageDrawing.h"
#include "Platform/AppKit/NSImage.h"
#include "base/expected.h"

namespace platform {

class GtkStatusIcons {
public:
    // Pixels per point of the PNGs: panels scale icons down to their height, so
    // the files carry twice the points for sharp edges on high-density screens.
    static constexpr double pixelsPerPoint = 2.0;
    // Distinct icons kept as files at once.
    static constexpr std::size_t maximumIcons = 16;

    // Makes the private folder; a message when it cannot be made.
    static duskway::Expected<std::unique_ptr<GtkStatusIcons>, std::string> make();
    ~GtkStatusIcons();
    GtkStatusIcons(const GtkStatusIcons&) = delete;
    GtkStatusIcons& operator=(const GtkStatusIcons&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // The icon name of `image`, rendering its file when it is new; nothing when
    // the file cannot be written (the caller keeps the icon it has).
    std::optional<std::string> iconName(const NSImage& image, GtkColorValue labelColor);
    std::filesystem::path file(const std::string& iconName) const { return folder_ / (iconName + ".png"); }
    // The same image as a symbolic icon (see symbolicSvg), which a panel host
    // recolours to its own text colour; its file lies beside the PNG.
    static std::string symbolicName(const std::string& iconName) { return iconName + "-symbolic"; }
    std::filesystem::path symbolicFile(const std::string& iconName) const {
        return folder_ / (symbolicName(iconName) + ".svg");
    }
    // How many files have been rendered so far; it grows exactly when a new name appears.
    unsigned long rendered() const { return nextNumber_ - 1; }

private:
    explicit GtkStatusIcons(std::filesystem::path folder) : folder_(std::move(folder)) {}

    struct Icon {
        NSImage image;
        GtkColorValue labelColor;
        std::string name;
    };

    bool render(const NSImage& image, GtkColorValue labelColor, const std::string& name) const;
    bool writeSymbolic(const NSImage& image, GtkColorValue labelColor, const std::string& name) const;

    std::filesystem::path folder_;
    // Least recently used first.
    std::vector<Icon> icons_;
    unsigned long nextNumber_ = 1;
};

}  // namespace platform
