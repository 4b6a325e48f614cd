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

#include "Platform/Runtime/AsyncStream.h"
#include "base/expected.h"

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

// How a stream whose CONNECT tor refused ends: the reply code (1 to 255) as the
// value, or one of the two codes below. Messages read "connection refused (SOCKS
// reply 0x05)".
const std::error_category& socksReplyCategory() noexcept;
inline constexpr int kSocksReplyMalformed = 0x100;
inline constexpr int kSocksEndedBeforeReply = 0x101;

// Opens a stream to `target` through the SOCKS socket at `socksPath` on the calling
// coroutine's executor. The stream is handed over once tor has accepted the
// credential and the CONNECT is written, before tor's reply to it: what the caller
// writes then follows the CONNECT at once, and tor sends it to the exit together
// with the stream's BEGIN (one round trip through the circuit instead of two). The reply is read before the first byte
// the caller reads; a refusal ends that read (or a write or flush tor has cut short) with an error of
// socksReplyCategory(), never with data or a clean end.
asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> openSocksStream(std::filesystem::path socksPath,
                                                                                     SocksCredential credential,
                                                                                     std::string target);

}  // namespace duskway::torclient
