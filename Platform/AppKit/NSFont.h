#pragma once
// A font as the application asks for it: the system font (regular or bold) or the
// monospaced system font, at a size in points. Backends pick the concrete face.
// Plain values.

#include <cstdint>

namespace platform {

struct NSFont {
    enum class Family : std::uint8_t { system, monospacedSystem };
    enum class Weight : std::uint8_t { regular, bold };

    // Size 0 stands for the backend's default size for the control.
    static NSFont systemFont(double size) { return {Family::system, Weight::regular, size}; }
    static NSFont boldSystemFont(double size) { return {Family::system, Weight::bold, size}; }
    static NSFont monospacedSystemFont(double size, Weight weight) { return {Family::monospacedSystem, weight, size}; }

    Family family = Family::system;
    Weight weight = Weight::regular;
    double pointSize = 0.0;

    bool operator==(const NSFont&) const = default;
};

}  // namespace platform
