/*
 * Looks up dictionary entries without copying them, and names kinds for diagnostics.
 */
#include "Platform/Foundation/PropertyValue.h"

namespace platform {

const PropertyValue* PropertyValue::find(std::string_view key) const noexcept {
    const auto* entries = dict();
    if (entries == nullptr) return nullptr;
    // The map's std::less<> compares the string_view directly, so no std::string is built. The
    // returned pointer aims into this value's own map and dies with that entry.
    const auto found = entries->find(key);
    return found == entries->end() ? nullptr : &found->second;
}

std::string_view kindName(PropertyValue::Kind kind) noexcept {
    switch (kind) {
        case PropertyValue::Kind::boolean: return "boolean";
        case PropertyValue::Kind::integer: return "integer";
        case PropertyValue::Kind::real: return "real";
        case PropertyValue::Kind::text: return "text";
        case PropertyValue::Kind::list: return "list";
        case PropertyValue::Kind::dict: return "dict";
    }
    return "unknown";
}

}  // namespace platform
