#pragma once
// A program's bundle: the folder <bundle>/Contents/MacOS/<program> lies in, and
// the info dictionary in <bundle>/Contents/Info.json (identifier, build version
// and the bundle's other settings, each value keeping its kind).
//
// A plain value, read once when it is made; safe to share between threads.
// A program outside a bundle, or one whose info file is missing or does not
// parse, has an empty info dictionary: no identifier, no version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/PropertyValue.h"

namespace platform {

class Bundle {
public:
    static constexpr std::string_view infoFileName = "Info.json";

    // The running program's bundle (from /proc/self/exe).
    static Bundle main();
    // The bundle of the program at `executable`.
    static Bundle forExecutable(const std::filesystem::path& executable);

    // Absolute and lexically normal; empty when the program's path is unknown.
    const std::filesystem::path& bundlePath() const noexcept { return bundlePath_; }
    const PropertyValue::Dict& infoDictionary() const noexcept { return info_; }
    const PropertyValue* object(std::string_view key) const;

    // "CFBundleIdentifier" and "CFBundleVersion" as text; a value of another
    // kind counts as missing.
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> version() const;

private:
    std::optional<std::string> text(std::string_view key) const;

    std::filesystem::path bundlePath_;
    PropertyValue::Dict info_;
};

}  // namespace platform
