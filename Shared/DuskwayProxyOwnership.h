#pragma once
// Whether a saved DNS-proxy preference is ours to change, so that another product's
// preference is never touched.

#include <optional>
#include <string_view>

namespace duskway {

struct DuskwayProxyOwnership {
    DuskwayProxyOwnership() = delete;

    // Without a provider identifier the preference may be managed only while it is
    // disabled; with one, only when it is exactly `expected` (letter case counts).
    static bool mayManage(std::optional<std::string_view> providerID, bool enabled, std::string_view expected) noexcept;
};

}  // namespace duskway
