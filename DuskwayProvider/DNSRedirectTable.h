#pragma once
// The machine's DNS sent to the extension's listeners: one nftables table of our
// own, `inet duskway`, whose output chain redirects every locally generated DNS
// packet (UDP and TCP to port 53, any address, IPv4 and IPv6) to the listeners'
// port on loopback, except the packets of the extension's own user (its tor
// daemons and its direct fallback). The table is always replaced whole in one
// transaction, never added to, so a table left by a crash is replaced, not doubled.
//
// The table is owned by this object's netlink socket (nftables' owner flag): the
// kernel removes it when the socket closes, so it cannot outlive the process that
// made it however that process ends, a SIGKILL included, and no other process can
// change it meanwhile.
//
// Used by the privileged monitor only, on its routes' thread; needs CAP_NET_ADMIN.
// The rules are our own text with two numbers in it; nothing from outside reaches
// nftables' parser.

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include "base/expected.h"

struct nft_ctx;

namespace duskway {

class DNSRedirectTable {
public:
    static constexpr std::string_view family = "inet";
    static constexpr std::string_view name = "duskway";

    // Opens the nftables context whose socket will own the table.
    static Expected<DNSRedirectTable, std::string> open(std::uint16_t listenerPort, uid_t extensionUser);

    // The whole batch that replaces the table (or makes it).
    std::string installBatch() const;
    // The batch that removes the table, and succeeds when there is none.
    std::string removeBatch() const;

    Expected<void, std::string> install();
    Expected<void, std::string> remove();

private:
    struct ContextFree {
        void operator()(nft_ctx* context) const noexcept;
    };
    DNSRedirectTable(std::unique_ptr<nft_ctx, ContextFree> context, std::uint16_t listenerPort, uid_t extensionUser)
        : context_(std::move(context)), listenerPort_(listenerPort), extensionUser_(extensionUser) {}
    Expected<void, std::string> run(const std::string& batch);

    std::unique_ptr<nft_ctx, ContextFree> context_;
    std::uint16_t listenerPort_;
    uid_t extensionUser_;
    // Whether the table is there, made by this context: nftables refuses an "add" of
    // an owned table that does not repeat its flags, so removing or replacing it is
    // a plain delete, and only a table of another (an earlier run's) is added first.
    bool installed_ = false;
};

}  // namespace duskway
