#pragma once
// The build's forwarding switch: the extension forwards DNS and the host offers mode
// actions only while it is true.

namespace duskway {

struct DuskwaySafetyPolicy {
    DuskwaySafetyPolicy() = delete;

    static constexpr bool testForwardingAllowed = true;
};

}  // namespace duskway
