#include "Platform/Tor/SocksConnector.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <array>
#include <charconv>
#include <optional>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "Platform/Tor/ControlProtocol.h"
#include "Platform/Tor/SocketStream.h"
#include "base/text.h"

namespace duskway::torclient {

namespace {

std::string randomHex(std::size_t bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    return hexText(buffer);
}

using LocalSocket = asio::local::stream_protocol::socket;

}  // namespace

SocksCredential SocksCredential::random() { return SocksCredential{"dw-" + randomHex(8), randomHex(16)}; }

Expected<std::vector<std::uint8_t>, std::string> socksConnectRequest(std::string_view target) {
    auto bad = [&](std::string_view why) {
        return unexpected(fmt::format("invalid stream target {}: {}", text::quoted(target), why));
    };
    std::string_view host;
    std::string_view portText;
    if (target.starts_with('[')) {
        auto close = target.find(']');
        if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') {
            return bad("expected [IPv6]:port");
        }
        host = target.substr(1, close - 1);
        portText = target.substr(close + 2);
    } else {
        auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return bad("no port");
        host = target.substr(0, colon);
        portText = target.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("an IPv6 address needs square brackets");
    }
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return bad("the port must be a number from 1 to 65535");
    }
    if (host.empty()) return bad("no host");
    for (unsigned char c : text::byteValues(host)) {
        if (c <= 0x20 || c == 0x7f) return bad("the host contains a space or a control character");
    }

    std::vector<std::uint8_t> request{0x05, 0x01, 0x00};
    std::string hostText(host);
    std::array<std::uint8_t, 16> address{};
    if (target.starts_with('[')) {
        if (::inet_pton(AF_INET6, hostText.c_str(), address.data()) != 1) return bad("not an IPv6 address");
        request.push_back(0x04);
        request.insert(request.end(), address.begin(), address.end());
    } else if (::inet_pton(AF_INET, hostText.c_str(), address.data()) == 1) {
        request.push_back(0x01);
        request.insert(request.end(), address.begin(), address.begin() + 4);
    } else {
        if (host.size() > 255) return bad("the host name is longer than 255 bytes");
        request.push_back(0x03);
        request.push_back(static_cast<std::uint8_t>(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    }
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xff));
    return request;
}

std::string socksReplyText(std::uint8_t code) {
    switch (code) {
        case 0x01: return "general failure";
        case 0x02: return "connection not allowed by the exit's policy";
        case 0x03: return "network unreachable";
        case 0x04: return "host unreachable";
        case 0x05: return "connection refused";
        case 0x06: return "timed out at the exit";
        case 0x07: return "command not supported";
        case 0x08: return "address type not supported";
        case 0xF0: return "onion service descriptor not found";
        case 0xF1: return "onion service descriptor is invalid";
        case 0xF2: return "onion service introduction failed";
        case 0xF3: return "onion service rendezvous failed";
        case 0xF4: return "onion service needs client authorization";
        case 0xF5: return "onion service client authorization is wrong";
        case 0xF6: return "invalid onion service address";
        case 0xF7: return "onion service introduction timed out";
        default: return fmt::format("unknown reply {:#04x}", code);
    }
}

namespace {

class SocksReplyCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "socks"; }
    std::string message(int code) const override {
        if (code == kSocksReplyMalformed) return "the SOCKS reply is malformed";
        if (code == kSocksEndedBeforeReply) return "the tor daemon ended the stream before its SOCKS reply";
        return fmt::format("{} (SOCKS reply {:#04x})", socksReplyText(static_cast<std::uint8_t>(code)), code);
    }
};

struct Exchange {
    LocalSocket& socket;

    asio::awaitable<std::error_code> write(const std::vector<std::uint8_t>& bytes) {
        auto [error, n] =
            co_await asio::async_write(socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        co_return error;
    }
    asio::awaitable<std::error_code> read(std::uint8_t* into, std::size_t size) {
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(into, size),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        co_return error;
    }
};

std::string streamFailure(std::string_view target, std::string_view why) {
    return fmt::format("tor stream to {} failed: {}", target, why);
}

std::error_code socksError(int code) { return std::error_code(code, socksReplyCategory()); }

// The stream after the CONNECT: until tor's reply has been read and found to be a
// success, no byte the exit sent is handed to the reader.
class SocksStream final : public platform::rt::AsyncStream {
public:
    explicit SocksStream(LocalSocket socket) : inner_(std::move(socket)) {}

    asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) override {
        if (!reply_) {
            if (auto flushed = co_await inner_.flush(); !flushed)
                co_return unexpected(co_await failureAfter(flushed.error()));
            reply_ = co_await readReply();
        }
        if (*reply_) co_return unexpected(*reply_);
        co_return co_await inner_.readSome(buffer);
    }

    asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) override {
        if (reply_ && *reply_) co_return unexpected(*reply_);
        auto written = co_await inner_.writeAll(bytes);
        if (!written) co_return unexpected(co_await failureAfter(written.error()));
        co_return written;
    }

    asio::awaitable<Expected<void, std::error_code>> flush() override {
        if (reply_ && *reply_) co_return unexpected(*reply_);
        auto flushed = co_await inner_.flush();
        if (!flushed) co_return unexpected(co_await failureAfter(flushed.error()));
        co_return flushed;
    }

    void close() noexcept override { inner_.close(); }

private:
    // Reads exactly `into.size()` bytes; a stream that ends first is an error of its own.
    asio::awaitable<std::error_code> readExact(std::span<std::uint8_t> into) {
        std::size_t filled = 0;
        while (filled < into.size()) {
            auto n = co_await inner_.readSome(into.subspan(filled));
            if (!n) co_return n.error();
            if (*n == 0) co_return socksError(kSocksEndedBeforeReply);
            filled += *n;
        }
        co_return std::error_code{};
    }

    // The CONNECT reply and its bound address; an empty code for a success.
    asio::awaitable<std::error_code> readReply() {
        std::uint8_t head[4] = {};
        if (auto error = co_await readExact(head)) co_return error;
        if (head[0] != 0x05) co_return socksError(kSocksReplyMalformed);
        if (head[1] != 0x00) co_return socksError(head[1]);
        std::size_t addressSize = 0;
        if (head[3] == 0x01) {
            addressSize = 4;
        } else if (head[3] == 0x04) {
            addressSize = 16;
        } else if (head[3] == 0x03) {
            std::uint8_t length[1] = {};
            if (auto error = co_await readExact(length)) co_return error;
            addressSize = length[0];
        } else {
            co_return socksError(kSocksReplyMalformed);
        }
        std::vector<std::uint8_t> bound(addressSize + 2);
        co_return co_await readExact(bound);
    }

    // A write that tor cut short: tor closes a refused stream right after its reply,
    // and that reply says more than "broken pipe".
    asio::awaitable<std::error_code> failureAfter(std::error_code error) {
        if (reply_) co_return *reply_ ? *reply_ : error;
        if (error != asio::error::broken_pipe && error != asio::error::connection_reset) co_return error;
        reply_ = co_await readReply();
        co_return *reply_ ? *reply_ : error;
    }

    SocketStream<LocalSocket> inner_;
    std::optional<std::error_code> reply_;
};

}  // namespace

const std::error_category& socksReplyCategory() noexcept {
    static const SocksReplyCategory category;
    return category;
}

asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> openSocksStream(std::filesystem::path socksPath,
                                                                                     SocksCredential credential,
                                                                                     std::string target) {
    auto request = socksConnectRequest(target);
    if (!request) co_return unexpected(request.error());
    if (credential.username.empty() || credential.username.size() > 255 || credential.password.empty() ||
        credential.password.size() > 255) {
        co_return unexpected(streamFailure(target, "the SOCKS credential does not fit"));
    }

    LocalSocket socket(co_await asio::this_coro::executor);
    auto [connectError] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socksPath.string()),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (connectError) {
        co_return unexpected(streamFailure(
            target, fmt::format("cannot reach the tor daemon's SOCKS socket: {}", connectError.message())));
    }
    Exchange io{socket};
    auto lost = [&](std::error_code error) {
        return unexpected(
            streamFailure(target, fmt::format("the tor daemon ended the SOCKS exchange: {}", error.message())));
    };

    // Each step waits for tor's answer: tor reads the credential only after it has
    // answered the greeting, and would leave bytes sent along with the greeting unread.
    std::vector<std::uint8_t> choice(2);
    const std::vector<std::uint8_t> greeting{0x05, 0x01, 0x02};  // one method: username/password
    if (auto error = co_await io.write(greeting)) co_return lost(error);
    if (auto error = co_await io.read(choice.data(), choice.size())) co_return lost(error);
    if (choice[0] != 0x05 || choice[1] != 0x02) {
        co_return unexpected(streamFailure(target, "the tor daemon refused username/password authentication"));
    }

    std::vector<std::uint8_t> auth{0x01, static_cast<std::uint8_t>(credential.username.size())};
    auth.insert(auth.end(), credential.username.begin(), credential.username.end());
    auth.push_back(static_cast<std::uint8_t>(credential.password.size()));
    auth.insert(auth.end(), credential.password.begin(), credential.password.end());
    std::vector<std::uint8_t> authReply(2);
    if (auto error = co_await io.write(auth)) co_return lost(error);
    if (auto error = co_await io.read(authReply.data(), authReply.size())) co_return lost(error);
    if (authReply[1] != 0x00) {
        co_return unexpected(streamFailure(target, "the tor daemon refused the SOCKS credential"));
    }
    // The CONNECT, and no wait for its reply: the caller's first bytes reach tor
    // while the stream waits for the exit, which is when tor sends them optimistically.
    if (auto error = co_await io.write(*request)) co_return lost(error);
    co_return platform::rt::AsyncStreamPtr(std::make_unique<SocksStream>(std::move(socket)));
}

}  // namespace duskway::torclient
