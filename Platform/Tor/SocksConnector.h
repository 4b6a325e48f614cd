#pragma once
// SOCKS5 (RFC 1928) with username/password authentication (RFC 1929) to the tor
// daemon's SOCKS socket. Tor isolates streams by credentials, so each client's own
// random pair keeps its circuits apart from every other client's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/support/expected.h"
#include "src/tor_streams.h"

namespace duskway::torclient {

struct SocksCredential {
    std::string username;
    std::string password;

    // A fresh random pair. Never starts with "<torS0X>", which tor reads as an extension marker.
    static SocksCredential random();
};

// The CONNECT request for "host:port": IPv4 and bracketed IPv6 literals as addresses,
// every other host (names and onion addresses) as a name for the exit to resolve.
Expected<std::vector<std::uint8_t>, std::string> socksConnectRequest(std::string_view target);

// What a SOCKS5 reply code means, tor's extended codes included.
std::string socksReplyText(std::uint8_t code);

// Opens a stream to `target` through the SOCKS socket at `socksPath` on the calling
// coroutine's executor.
asio::awaitable<Expected<tor::AsyncStreamPtr, std::string>> openSocksStream(std::filesystem::path socksPath,
                                                                           SocksCredential credential,
                                                                           std::string target);

}  // namespace duskway::torclient
