#include "DuskwayProvider/DNSRedirectTable.h"

#include <memory>

#include <fmt/format.h>
#include <nftables/libnftables.h>

namespace duskway {
namespace {

// Runs one batch: nftables applies all of it or none.
Expected<void, std::string> run(const std::string& batch) {
    const std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
    if (!context) return unexpected(std::string("nftables context unavailable"));
    nft_ctx_buffer_output(context.get());
    nft_ctx_buffer_error(context.get());
    if (nft_run_cmd_from_buffer(context.get(), batch.c_str()) != 0) {
        const char* error = nft_ctx_get_error_buffer(context.get());
        std::string text = error != nullptr ? error : "";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return unexpected(text.empty() ? std::string("nftables refused the rules") : text);
    }
    return {};
}

}  // namespace

std::string DNSRedirectTable::installBatch() const {
    // Adding the table first makes the deletion valid when there is none yet.
    return fmt::format("add table {0} {1}\n"
                       "delete table {0} {1}\n"
                       "table {0} {1} {{\n"
                       "  chain output {{\n"
                       "    type nat hook output priority -100; policy accept;\n"
                       "    meta skuid {2} return\n"
                       "    udp dport 53 redirect to :{3}\n"
                       "    tcp dport 53 redirect to :{3}\n"
                       "  }}\n"
                       "}}\n",
                       family, name, extensionUser_, listenerPort_);
}

std::string DNSRedirectTable::removeBatch() {
    return fmt::format("add table {0} {1}\ndelete table {0} {1}\n", family, name);
}

Expected<void, std::string> DNSRedirectTable::install() const { return run(installBatch()); }

Expected<void, std::string> DNSRedirectTable::remove() const { return run(removeBatch()); }

}  // namespace duskway
