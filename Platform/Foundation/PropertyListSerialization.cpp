/*
 * Converts property values to JSON text and back, with a JSON tree as the middle step. Writing
 * goes from data through toJson, which calls itself by way of listToJson and dictToJson, and ends
 * in a dump. Reading goes from propertyList through the parser to fromJson, which recurses in the
 * same way. Both directions apply the depth and size limits, and the first failure anywhere in the
 * tree ends the whole conversion.
 */
#include "Platform/Foundation/PropertyListSerialization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace platform {
namespace {

using duskway::Expected;
using duskway::unexpected;
using Json = nlohmann::json;

FoundationError failure(FoundationError::Code code) { return FoundationError{code, 0}; }

// The parser counts the byte it stopped at from 1, one past the end when the text
// ended early; a person editing the file looks for a line and a column.
TextPosition stopPosition(std::string_view text, std::size_t byte) {
    const std::size_t offset = std::min(byte == 0 ? 0 : byte - 1, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t lastBreak = before.rfind('\n');
    const std::size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
    return TextPosition{1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
                        offset - lineStart + 1};
}

Expected<Json, FoundationError> toJson(const PropertyValue& value, int depth);

Expected<Json, FoundationError> listToJson(const PropertyValue::List& list, int depth) {
    Json out = Json::array();
    for (const auto& item : list) {
        // The container keeps its own depth and its items are one deeper. The root has depth 0, so
        // a value at exactly maximumDepth still passes.
        auto converted = toJson(item, depth + 1);
        if (!converted) return unexpected(converted.error());
        out.push_back(std::move(*converted));
    }
    return out;
}

Expected<Json, FoundationError> dictToJson(const PropertyValue::Dict& dict, int depth) {
    Json out = Json::object();
    for (const auto& [key, item] : dict) {
        // Keys are checked here because toJson sees only the values. A bad key would otherwise
        // have its bytes replaced in the dump and come back as a different key.
        if (!duskway::text::isValidUtf8(key)) return unexpected(failure(FoundationError::Code::unsupportedValue));
        auto converted = toJson(item, depth + 1);
        if (!converted) return unexpected(converted.error());
        out[key] = std::move(*converted);
    }
    return out;
}

Expected<Json, FoundationError> toJson(const PropertyValue& value, int depth) {
    if (depth > PropertyListSerialization::maximumDepth) return unexpected(failure(FoundationError::Code::tooDeep));
    switch (value.kind()) {
        case PropertyValue::Kind::boolean: return Json(*value.boolean());
        case PropertyValue::Kind::integer: return Json(*value.integer());
        case PropertyValue::Kind::real:
            // JSON has no NaN or infinity; writing null would change the kind on the way back.
            if (!std::isfinite(*value.real())) return unexpected(failure(FoundationError::Code::unsupportedValue));
            return Json(*value.real());
        case PropertyValue::Kind::text:
            if (!duskway::text::isValidUtf8(*value.text())) {
                return unexpected(failure(FoundationError::Code::unsupportedValue));
            }
            return Json(*value.text());
        case PropertyValue::Kind::list: return listToJson(*value.list(), depth);
        case PropertyValue::Kind::dict: return dictToJson(*value.dict(), depth);
    }
    return unexpected(failure(FoundationError::Code::unsupportedValue));
}

Expected<PropertyValue, FoundationError> fromJson(const Json& json, int depth);

Expected<PropertyValue, FoundationError> listFromJson(const Json& json, int depth) {
    PropertyValue::List list;
    list.reserve(json.size());
    for (const auto& item : json) {
        auto converted = fromJson(item, depth + 1);
        if (!converted) return unexpected(converted.error());
        list.push_back(std::move(*converted));
    }
    return PropertyValue(std::move(list));
}

Expected<PropertyValue, FoundationError> dictFromJson(const Json& json, int depth) {
    PropertyValue::Dict dict;
    for (const auto& [key, item] : json.items()) {
        auto converted = fromJson(item, depth + 1);
        if (!converted) return unexpected(converted.error());
        dict.insert_or_assign(key, std::move(*converted));
    }
    return PropertyValue(std::move(dict));
}

Expected<PropertyValue, FoundationError> fromJson(const Json& json, int depth) {
    if (depth > PropertyListSerialization::maximumDepth) return unexpected(failure(FoundationError::Code::tooDeep));
    switch (json.type()) {
        case Json::value_t::boolean: return PropertyValue(json.get<bool>());
        case Json::value_t::number_integer: return PropertyValue(json.get<std::int64_t>());
        // The parser reports integers without a minus sign as unsigned, so ordinary positive
        // numbers arrive here. 9223372036854775807 is the largest that fits the signed type;
        // 9223372036854775808 is refused rather than wrapped to a negative number.
        case Json::value_t::number_unsigned: {
            const auto value = json.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return unexpected(failure(FoundationError::Code::unsupportedValue));
            }
            return PropertyValue(static_cast<std::int64_t>(value));
        }
        case Json::value_t::number_float: return PropertyValue(json.get<double>());
        case Json::value_t::string: return PropertyValue(json.get<std::string>());
        case Json::value_t::array: return listFromJson(json, depth);
        case Json::value_t::object: return dictFromJson(json, depth);
        // A JSON null ends up here, so a single null inside a list or object fails the whole
        // document.
        default: return unexpected(failure(FoundationError::Code::unsupportedValue));
    }
}

}  // namespace

Expected<std::string, FoundationError> PropertyListSerialization::data(const PropertyValue& value) {
    auto json = toJson(value, 0);
    if (!json) return unexpected(json.error());
    // Every text was checked to be UTF-8 above, so dump has nothing left to throw for.
    auto text = json->dump(2, ' ', false, Json::error_handler_t::replace);
    if (text.size() > maximumBytes) return unexpected(failure(FoundationError::Code::tooLarge));
    text.push_back('\n');
    return text;
}

Expected<PropertyValue, FoundationError> PropertyListSerialization::propertyList(std::string_view text) {
    if (text.size() > maximumBytes) return unexpected(failure(FoundationError::Code::tooLarge));
    // Depth is limited while parsing, before a deep document is ever built in memory.
    int depth = 0;
    // Once set, this stays set for the rest of the parse, so it can be tested whichever way the
    // parser finishes.
    bool tooDeep = false;
    // Here depth counts the containers now open, so the root container makes it 1 while fromJson
    // calls the same container depth 0. That is why the limit is maximumDepth + 1. Plain values
    // are not counted.
    const Json::parser_callback_t limitDepth = [&](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
            if (++depth > maximumDepth + 1) tooDeep = true;
        } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
            --depth;
        }
        // Returning false makes the parser discard the element, but it still reads on through the
        // text.
        return !tooDeep;
    };
    // The parser says where it stopped only in the exception it throws; none leaves here.
    Json json;
    try {
        json = Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const Json::parse_error& error) {
        // Because parsing continues after the limit is hit, a syntax error further on can still be
        // thrown. The depth problem was met first, so it is the one reported.
        if (tooDeep) return unexpected(failure(FoundationError::Code::tooDeep));
        return unexpected(FoundationError{FoundationError::Code::malformed, 0, stopPosition(text, error.byte)});
    } catch (const Json::exception&) {
        // A number past a double's range, for one: the parser names no place.
        if (tooDeep) return unexpected(failure(FoundationError::Code::tooDeep));
        return unexpected(failure(FoundationError::Code::malformed));
    }
    // Discarding raises no error by itself, so without this test an overly deep document would not
    // be reported as tooDeep.
    if (tooDeep) return unexpected(failure(FoundationError::Code::tooDeep));
    if (json.is_discarded()) return unexpected(failure(FoundationError::Code::malformed));
    // Depth is checked again on the finished tree, which catches a plain value inside the deepest
    // permitted container, one level past the limit.
    return fromJson(json, 0);
}

}  // namespace platform
