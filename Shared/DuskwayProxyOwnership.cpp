/*
 * Rules on whether a saved preference may be changed; `enabled` counts only without a provider
 * identifier.
 */
#include "Shared/DuskwayProxyOwnership.h"

namespace duskway {

bool DuskwayProxyOwnership::mayManage(std::optional<std::string_view> providerID, bool enabled,
                                      std::string_view expected) noexcept {
    if (!providerID) return !enabled;
    return *providerID == expected;
}

}  // namespace duskway
