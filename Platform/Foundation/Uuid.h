#pragma once
// A UUID value: 16 bytes, compared and hashed by value, with the usual text form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero). Tokens always come from random().
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A random version-4 UUID from the kernel's CSPRNG; challenges and tokens rely on it
    // being unpredictable.
    static Uuid random();

    // Parses "8-4-4-4-12" hexadecimal text in either letter case; nothing for any other text.
    static std::optional<Uuid> fromString(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    bool isNil() const noexcept;

    // Upper-case "8-4-4-4-12" text.
    std::string uuidString() const;

    friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;
    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::Uuid> {
    std::size_t operator()(const platform::Uuid& uuid) const noexcept;
};
