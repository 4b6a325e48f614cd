#pragma once
// SOCKS5 (RFC 1928) with username/password authentication (RFC 1929) to the tor
// daemon's SOCKS socket. Tor isolates streams by credentials, so each client's own
// random pair keeps its circuits apart from every other client's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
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

// The greeting (one method: username/password) and the sub-negotiation carrying one
// credential, formatted once for all the streams that use the credential.
class SocksHandshake {
public:
    // Null when the username or the password is empty or longer than 255 bytes.
    static std::shared_ptr<const SocksHandshake> of(const SocksCredential& credential);

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t> greeting() const noexcept { return std::span(bytes_).first(3); }
    std::span<const std::uint8_t> authentication() const noexcept { return std::span(bytes_).subspan(3); }

private:
    explicit SocksHandshake(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
};

// The CONNECT request for "host:port": IPv4 and bracketed IPv6 literals as addresses,
// every other host (names and onion addresses) as a name for the exit to resolve.
Expected<std::vector<std::uint8_t>, std::string> socksConnectRequest(std::string_view target);

// What a SOCKS5 reply code means, tor's extended codes included.
std::string socksReplyText(std::uint8_t code);

// How a stream whose CONNECT tor refused ends: the reply code (1 to 255) as the
// value, or one of the two codes below. Messages read "connection refused (SOCKS
// reply 0x05)"; the two refusals of the handshake read as the opening's did before
// the stream was handed over ("the tor daemon refused the SOCKS credential").
const std::error_category& socksReplyCategory() noexcept;
inline constexpr int kSocksReplyMalformed = 0x100;
inline constexpr int kSocksEndedBeforeReply = 0x101;
inline constexpr int kSocksMethodRefused = 0x102;
inline constexpr int kSocksCredentialRefused = 0x103;

// Opens a stream to `target` through the SOCKS socket at `socksPath` on the calling
// coroutine's executor. The stream is handed over as soon as the socket is connected,
// with the greeting, the credential and the CONNECT gathered but not yet sent: what the
// caller writes then leaves with them in one write (tor reads each message of the
// exchange from what has arrived, in order, and answers the greeting and the credential
// read together with the credential's reply alone), and tor sends it to the exit together
// with the stream's BEGIN. Tor's replies are read in order before the first byte the caller
// reads; a refusal ends that read (or a write or flush tor has cut short) with an error
// of socksReplyCategory(), never with data or a clean end. A server that answers the
// greeting with another method than username/password gets a second connection with
// one step at a time, which then carries what the caller wrote.
asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> openSocksStream(
    std::filesystem::path socksPath, std::shared_ptr<const SocksHandshake> handshake, std::string target);
// The same for a credential formatted on the spot.
asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> openSocksStream(std::filesystem::path socksPath,
                                                                                     SocksCredential credential,
                                                                                     std::string target);

}  // namespace duskway::torclient
