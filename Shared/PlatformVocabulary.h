#pragma once
// The names of this platform's places and controls that user-facing texts
// send the reader to: where an approval is given, what stops the proxy when
// the application cannot, how a reinstall is done. Both programs' texts join
// these nouns at compile time, so a port to another platform changes this
// one file and every text stays a constant.

#include <array>
#include <cstddef>
#include <string_view>

namespace duskway::vocabulary {

// Where the administrator approves a privileged step (setup, removal, a saved preference).
inline constexpr char approvalPlace[] = "the polkit authorisation prompt";
// The security layer a user must not work around to get past an approval.
inline constexpr char approvalControls[] = "polkit";
// What disables this application's DNS proxy when the application itself cannot.
inline constexpr char recoveryCommand[] = "Duskway --stop-proxy";
// What shows the saved DNS-proxy preference without changing it.
inline constexpr char inspectionCommand[] = "Duskway --inspect-proxy";
// What a manual install or reinstall is made from.
inline constexpr char releasePackage[] = "the signed release archive";
// The one place the application runs from (the build's host location: /opt/duskway/Duskway.app by default).
inline constexpr char requiredPlace[] = "Duskway.app in the install prefix";

// A text joined from literals at compile time; it converts to the view the texts are used as.
template <std::size_t Size>
struct JoinedText {
    std::array<char, Size + 1> characters{};
    constexpr operator std::string_view() const noexcept { return {characters.data(), Size}; }
    constexpr std::string_view view() const noexcept { return *this; }
    friend constexpr bool operator==(const JoinedText& text, std::string_view other) noexcept {
        return text.view() == other;
    }
};

template <std::size_t... Sizes>
consteval JoinedText<((Sizes - 1) + ... + 0)> join(const char (&... parts)[Sizes]) {
    JoinedText<((Sizes - 1) + ... + 0)> joined;
    std::size_t at = 0;
    for (const std::string_view part : {std::string_view(parts, Sizes - 1)...}) {
        for (const char c : part) joined.characters[at++] = c;
    }
    return joined;
}

}  // namespace duskway::vocabulary
