#pragma once
// A property-list value: what preference dictionaries, user defaults and entitlements
// are made of. The six kinds are kept apart the way the platform's number and
// collection objects keep them: a Boolean or a Real is never an Integer, and an
// Integer is never a Real, so a rule such as "a port is an integer" can be checked.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform {

class PropertyValue {
public:
    enum class Kind { boolean, integer, real, text, list, dict };
    using List = std::vector<PropertyValue>;
    using Dict = std::map<std::string, PropertyValue, std::less<>>;

    PropertyValue(bool value) : value_(value) {}  // NOLINT: implicit, as a literal reads
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
             (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) PropertyValue(T value)
        : value_(static_cast<std::int64_t>(value)) {}  // NOLINT
    template <std::floating_point T>
    PropertyValue(T value) : value_(static_cast<double>(value)) {}         // NOLINT
    PropertyValue(const char* value) : value_(std::string(value)) {}       // NOLINT: never a Boolean
    PropertyValue(std::string_view value) : value_(std::string(value)) {}  // NOLINT
    PropertyValue(std::string value) : value_(std::move(value)) {}         // NOLINT
    PropertyValue(List value) : value_(std::move(value)) {}                // NOLINT
    PropertyValue(Dict value) : value_(std::move(value)) {}                // NOLINT

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

    // Each reader gives the value only when it is of that kind, else nullptr.
    const bool* boolean() const noexcept { return std::get_if<bool>(&value_); }
    const std::int64_t* integer() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* real() const noexcept { return std::get_if<double>(&value_); }
    const std::string* text() const noexcept { return std::get_if<std::string>(&value_); }
    const List* list() const noexcept { return std::get_if<List>(&value_); }
    const Dict* dict() const noexcept { return std::get_if<Dict>(&value_); }

    // The value under `key` of a Dict; nullptr when absent or when this is not a Dict.
    const PropertyValue* find(std::string_view key) const noexcept;

    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

private:
    std::variant<bool, std::int64_t, double, std::string, List, Dict> value_;
};

// The kind's name, as diagnostics show it: "boolean", "integer", "real", "text", "list", "dict".
std::string_view kindName(PropertyValue::Kind kind) noexcept;

}  // namespace platform
