/*
 * Builds the nftables text that sends local DNS to the listeners, or takes that away again, and
 * runs it through one libnftables context. Installing and removing begin with the same text, and
 * whether that text first adds the table depends on installed_, which changes only after a batch
 * has succeeded. The context must live as long as the rules are wanted, since it owns the table.
 */
#include "DuskwayProvider/DNSRedirectTable.h"

#include <fmt/format.h>
#include <nftables/libnftables.h>

namespace duskway {

void DNSRedirectTable::ContextFree::operator()(nft_ctx* context) const noexcept { nft_ctx_free(context); }

Expected<DNSRedirectTable, std::string> DNSRedirectTable::open(std::uint16_t listenerPort, uid_t extensionUser) {
    std::unique_ptr<nft_ctx, ContextFree> context(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!context) return unexpected(std::string("nftables context unavailable"));
    // Messages are kept in the context instead of being printed, so that run() can return them as
    // error text.
    nft_ctx_buffer_output(context.get());
    nft_ctx_buffer_error(context.get());
    return DNSRedirectTable(std::move(context), listenerPort, extensionUser);
}

// Runs one batch: nftables applies all of it or none.
Expected<void, std::string> DNSRedirectTable::run(const std::string& batch) {
    if (nft_run_cmd_from_buffer(context_.get(), batch.c_str()) != 0) {
        const char* error = nft_ctx_get_error_buffer(context_.get());
        std::string text = error != nullptr ? error : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return unexpected(text.empty() ? std::string("nftables refused the rules") : text);
    }
    return {};
}

// Adding the table first makes the deletion valid when there is none yet.
std::string DNSRedirectTable::removeBatch() const {
    return installed_ ? fmt::format("delete table {0} {1}\n", family, name)
                      : fmt::format("add table {0} {1}\ndelete table {0} {1}\n", family, name);
}

std::string DNSRedirectTable::installBatch() const {
    // The deletion goes first so that the new chain replaces the old one. The skuid rule must
    // stand before the redirects: it ends the chain for the extension's own queries, which would
    // otherwise come back to its listeners. With port 5353 both redirects end in :5353.
    return removeBatch() + fmt::format("table {0} {1} {{\n"
                                       "  flags owner\n"
                                       "  chain output {{\n"
                                       "    type nat hook output priority -100; policy accept;\n"
                                       "    meta skuid {2} return\n"
                                       "    udp dport 53 redirect to :{3}\n"
                                       "    tcp dport 53 redirect to :{3}\n"
                                       "  }}\n"
                                       "}}\n",
                                       family, name, extensionUser_, listenerPort_);
}

Expected<void, std::string> DNSRedirectTable::install() {
    auto done = run(installBatch());
    if (done) installed_ = true;
    return done;
}

Expected<void, std::string> DNSRedirectTable::remove() {
    auto done = run(removeBatch());
    if (done) installed_ = false;
    return done;
}

}  // namespace duskway
