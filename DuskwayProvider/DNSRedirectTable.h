#pragma once
// The machine's DNS sent to the extension's listeners: one nftables table of our
// own, `inet duskway`, whose output chain redirects every locally generated DNS
// packet (UDP and TCP to port 53, any address, IPv4 and IPv6) to the listeners'
// port on loopback, except the packets of the extension's own user (its tor
// daemons and its direct fallback). The table is always replaced whole in one
// transaction, never added to, so a table left by a crash is replaced, not doubled.
//
// Used by the privileged monitor only, on its one thread; needs CAP_NET_ADMIN.
// The rules are our own text with two numbers in it; nothing from outside reaches
// nftables' parser.

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "base/expected.h"

namespace duskway {

class DNSRedirectTable {
public:
    static constexpr std::string_view family = "inet";
    static constexpr std::string_view name = "duskway";

    DNSRedirectTable(std::uint16_t listenerPort, uid_t extensionUser)
        : listenerPort_(listenerPort), extensionUser_(extensionUser) {}

    // The whole batch that replaces the table (or makes it).
    std::string installBatch() const;
    // The batch that removes the table, and succeeds when there is none.
    static std::string removeBatch();

    Expected<void, std::string> install() const;
    Expected<void, std::string> remove() const;

private:
    const std::uint16_t listenerPort_;
    const uid_t extensionUser_;
};

}  // namespace duskway
