/*
 * Opens streams through a SOCKS5 proxy on a Unix socket and leaves the proxy's answers unread
 * until they are needed. openSocksStream checks the target, connects, and wraps the socket in a
 * SocksStream whose queueHandshake gathers greeting, credential and CONNECT without sending them.
 * The first flush carries them out with the caller's bytes; the first read, or a write cut short,
 * runs settle, which takes the replies in order, and the outcome stays in reply_. When the server
 * picks another method, stepByStep opens a second connection and replays the CONNECT and the kept
 * bytes there.
 */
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
#include "base/limits.h"
#include "base/text.h"

namespace duskway::torclient {

namespace {

std::string randomHex(std::size_t bytes) {
    std::vector<std::uint8_t> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        // getrandom may be interrupted or return fewer bytes than asked, so each round continues
        // at `filled` instead of starting again.
        ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    return hexText(buffer);
}

using LocalSocket = asio::local::stream_protocol::socket;

}  // namespace

// The fixed "dw-" in front is what keeps the username from ever starting with the marker the
// header mentions. The username carries 8 random bytes, the password 16.
SocksCredential SocksCredential::random() { return SocksCredential{"dw-" + randomHex(8), randomHex(16)}; }

// Splits the target into host and port, checks both, and then picks the address type: brackets
// mean IPv6, text that inet_pton takes as IPv4 goes as four bytes, and the rest goes as a name. No
// lookup happens here, so names reach the proxy unresolved.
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
        // For "[::1]:443" the bracket closes at index 4: the host is the three characters from
        // index 1, "::1", and the port text starts at index 6, "443".
        host = target.substr(1, close - 1);
        portText = target.substr(close + 2);
    } else {
        // Splitting at the last colon and then refusing a host that still has one catches bare
        // IPv6: "::1:443" would give the host "::1", and the address's own last group could not be
        // told from a port.
        auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return bad("no port");
        host = target.substr(0, colon);
        portText = target.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("an IPv6 address needs square brackets");
    }
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character it cannot use, so the comparison with the end of the
    // text is what refuses "80a"; a number too large for unsigned comes back as an error.
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return bad("the port must be a number from 1 to 65535");
    }
    if (host.empty()) return bad("no host");
    // A zero byte must not get past this loop: inet_pton reads a C string and would see just the
    // part before it, so the address sent would differ from the text that was checked.
    for (unsigned char c : text::byteValues(host)) {
        if (c <= 0x20 || c == 0x7f) return bad("the host contains a space or a control character");
    }

    // Protocol version 5, the CONNECT command and a reserved zero; the address type, the address
    // and the port follow in that order.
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
        // The length travels in a single byte, so a longer name would wrap around in the cast
        // below and leave the proxy reading the wrong number of bytes.
        if (host.size() > 255) return bad("the host name is longer than 255 bytes");
        request.push_back(0x03);
        request.push_back(static_cast<std::uint8_t>(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    }
    // The port goes high byte first: 443 is 0x01BB and is sent as 0x01, 0xBB.
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xff));
    return request;
}

// Codes up to 0x08 are the standard ones. Those from 0xF0 on are tor's own, which the daemon sends
// because its SocksPort is opened with ExtendedErrors.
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
        if (code == kSocksMethodRefused) return "the tor daemon refused username/password authentication";
        if (code == kSocksCredentialRefused) return "the tor daemon refused the SOCKS credential";
        // The four local codes lie above 255 and have returned by now, so the cast to one byte
        // loses nothing for a code that came from a reply.
        return fmt::format("{} (SOCKS reply {:#04x})", socksReplyText(static_cast<std::uint8_t>(code)), code);
    }
};

// Plain reads and writes on a raw socket for stepByStep, where nothing may be gathered because
// each step waits for its answer. It borrows the socket, which has to outlive it.
struct Exchange {
    LocalSocket& socket;

    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> bytes) {
        auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        co_return error;
    }
    asio::awaitable<std::error_code> read(std::uint8_t* into, std::size_t size) {
        // async_read completes when `size` bytes are in or with an error, so a connection that
        // ends early shows up here as asio's end-of-file error and not as kSocksEndedBeforeReply.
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

// The first byte is the protocol version, the second the method the server picked; 0x02 is
// username/password, the one method the greeting offers.
bool usernamePasswordChosen(const std::uint8_t (&choice)[2]) { return choice[0] == 0x05 && choice[1] == 0x02; }

// The stream after the CONNECT: until tor's replies have been read and found to be
// successes, no byte the exit sent is handed to the reader.
class SocksStream final : public platform::rt::AsyncStream {
public:
    SocksStream(LocalSocket socket, std::string socksPath, std::shared_ptr<const SocksHandshake> handshake,
                std::vector<std::uint8_t> request)
        : executor_(socket.get_executor()),
          socksPath_(std::move(socksPath)),
          handshake_(std::move(handshake)),
          request_(std::move(request)) {
        // The socket is moved here in the body, after the initializer list has taken its executor;
        // stepByStep needs that executor for the second connection.
        inner_.emplace(std::move(socket));
    }

    // Gathers the whole exchange up to the CONNECT; it leaves with the caller's first write.
    asio::awaitable<void> queueHandshake() {
        // Both stay far below the gathering limit: nothing is written yet, nothing can fail.
        (void)co_await inner_->writeAll(handshake_->bytes());
        (void)co_await inner_->writeAll(request_);
    }

    asio::awaitable<Expected<std::size_t, std::error_code>> readSome(std::span<std::uint8_t> buffer) override {
        // An empty reply_ means that the replies are still unread. The gathered exchange has to be
        // flushed first, or the server would have nothing to answer and the read would wait for
        // ever.
        if (!reply_) {
            if (auto flushed = co_await inner_->flush(); !flushed) {
                if (auto after = co_await failureAfter(flushed.error()); !after) co_return unexpected(after.error());
            }
            // failureAfter may already have settled the replies through the fallback. Settling
            // again would take the exit's first bytes for a SOCKS reply.
            if (!reply_) reply_ = co_await settle();
        }
        if (*reply_) co_return unexpected(*reply_);
        co_return co_await inner_->readSome(buffer);
    }

    asio::awaitable<Expected<void, std::error_code>> writeAll(std::span<const std::uint8_t> bytes) override {
        // An unread reply does not hold a write back; that is how the caller's first bytes can
        // leave together with the CONNECT.
        if (reply_ && *reply_) co_return unexpected(*reply_);
        // Kept before the write is tried: if this very write fails and the fallback runs, its
        // bytes must already be in replay_, as failureAfter then reports the write as done.
        keepForReplay(bytes);
        auto written = co_await inner_->writeAll(bytes);
        if (!written) co_return co_await failureAfter(written.error());
        co_return written;
    }

    asio::awaitable<Expected<void, std::error_code>> flush() override {
        if (reply_ && *reply_) co_return unexpected(*reply_);
        auto flushed = co_await inner_->flush();
        if (!flushed) co_return co_await failureAfter(flushed.error());
        co_return flushed;
    }

    void close() noexcept override {
        inner_->close();
        // second_ is set while stepByStep is under way; closing it ends the step that is waiting.
        // The overload with an error code is used because this method may not throw.
        if (second_) {
            std::error_code ignored;
            second_->close(ignored);
        }
    }

private:
    // Until tor has taken the credential, what the caller wrote may have to go again
    // over a second connection: kept up to one framed DNS message, beyond which a
    // refused method stays refused.
    void keepForReplay(std::span<const std::uint8_t> bytes) {
        if (confirmed_ || !replayable_) return;
        // Going over the limit is final for this stream: a replay with a piece missing would
        // corrupt what the exit receives, so everything kept is dropped. A total equal to the
        // limit is still kept.
        if (replay_.size() + bytes.size() > limits::framedMessageBytes) {
            replayable_ = false;
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<std::uint8_t>().swap(replay_);
            return;
        }
        replay_.insert(replay_.end(), bytes.begin(), bytes.end());
    }

    // Reads exactly `into.size()` bytes; a stream that ends first is an error of its own.
    asio::awaitable<std::error_code> readExact(std::span<std::uint8_t> into) {
        std::size_t filled = 0;
        while (filled < into.size()) {
            auto n = co_await inner_->readSome(into.subspan(filled));
            if (!n) co_return n.error();
            // A read of zero bytes is the end of the stream; without this check the loop would
            // spin without making progress.
            if (*n == 0) co_return socksError(kSocksEndedBeforeReply);
            filled += *n;
        }
        co_return std::error_code{};
    }

    // Every reply up to and including the CONNECT's; an empty code once all succeeded.
    asio::awaitable<std::error_code> settle() {
        if (auto error = co_await confirmHandshake()) co_return error;
        co_return co_await readReply();
    }

    // The replies to the greeting and to the credential. Tor answers the messages it
    // read together with one reply, the last one's: a greeting that arrived with the
    // credential gets no reply of its own, and the credential's (version 1) comes first.
    asio::awaitable<std::error_code> confirmHandshake() {
        if (confirmed_) co_return std::error_code{};
        std::uint8_t first[2] = {};
        if (auto error = co_await readExact(first)) co_return error;
        std::uint8_t status[2] = {first[0], first[1]};
        // Three cases: 01 00 is the credential's reply and the handshake is done; 05 02 is the
        // greeting's own reply, so the two status bytes still have to be read; 05 FF or 05 00
        // names another method and leads to the second connection.
        if (first[0] != 0x01) {
            if (!usernamePasswordChosen(first)) co_return co_await stepByStep();
            if (auto error = co_await readExact(status)) co_return error;
        }
        if (status[1] != 0x00) co_return socksError(kSocksCredentialRefused);
        confirm();
        co_return std::error_code{};
    }

    // Marks the credential as accepted. From here on keepForReplay stores nothing, so the copy of
    // the caller's bytes can go.
    void confirm() {
        confirmed_ = true;
        std::vector<std::uint8_t>().swap(replay_);
    }

    // The fallback for a server that did not take the exchange in one piece: a second
    // connection on which each step waits for its answer, then the CONNECT with
    // everything the caller has written behind it.
    asio::awaitable<std::error_code> stepByStep() {
        inner_->close();
        // Some of the caller's bytes are no longer kept, so a second connection could not repeat
        // the stream in full.
        if (!replayable_) co_return socksError(kSocksMethodRefused);
        // Kept where close() finds it: the caller's deadline ends these steps too.
        auto& socket = second_.emplace(executor_);
        auto [connectError] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socksPath_),
                                                            asio::experimental::as_tuple(asio::use_awaitable));
        if (connectError) co_return connectError;
        Exchange io{socket};
        std::uint8_t choice[2] = {};
        if (auto error = co_await io.write(handshake_->greeting())) co_return error;
        if (auto error = co_await io.read(choice, sizeof choice)) co_return error;
        if (!usernamePasswordChosen(choice)) co_return socksError(kSocksMethodRefused);
        std::uint8_t status[2] = {};
        if (auto error = co_await io.write(handshake_->authentication())) co_return error;
        if (auto error = co_await io.read(status, sizeof status)) co_return error;
        if (status[1] != 0x00) co_return socksError(kSocksCredentialRefused);
        // `socket` refers to the object inside second_, so it has to be moved out before the reset
        // and must not be used after it.
        inner_.emplace(std::move(socket));
        second_.reset();
        // The credential is accepted, so the CONNECT and the kept bytes can go out together. The
        // flush is needed because inner_ gathers writes, and confirm has to wait until replay_ is
        // written, since it empties it.
        if (auto written = co_await inner_->writeAll(request_); !written) co_return written.error();
        if (auto written = co_await inner_->writeAll(replay_); !written) co_return written.error();
        if (auto flushed = co_await inner_->flush(); !flushed) co_return flushed.error();
        replayed_ = true;
        confirm();
        co_return std::error_code{};
    }

    // The CONNECT reply and its bound address; an empty code for a success.
    asio::awaitable<std::error_code> readReply() {
        // The four bytes are the version, the reply code, a reserved byte and the type of the
        // address that follows.
        std::uint8_t head[4] = {};
        if (auto error = co_await readExact(head)) co_return error;
        if (head[0] != 0x05) co_return socksError(kSocksReplyMalformed);
        // A refusal's code becomes the error value as it is. The address behind it stays unread,
        // as no data will follow.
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
        std::uint8_t bound[255 + 2] = {};
        // The bound address is of no use here but must be consumed with its two port bytes, or the
        // caller would get them as the exit's first data. For IPv4 that is 4 + 2 = 6 bytes; the
        // buffer fits the longest name, 255 + 2.
        co_return co_await readExact(std::span(bound, addressSize + 2));
    }

    // A write that tor cut short: tor closes a refused stream right after its reply,
    // and that reply says more than "broken pipe". After the fallback the second
    // connection has carried everything written, and the write stands.
    asio::awaitable<Expected<void, std::error_code>> failureAfter(std::error_code error) {
        // With the replies already read, a stored refusal wins over the write's own error.
        // Settling a second time is not possible.
        if (reply_) co_return unexpected(*reply_ ? *reply_ : error);
        if (error != asio::error::broken_pipe && error != asio::error::connection_reset) co_return unexpected(error);
        reply_ = co_await settle();
        if (*reply_) co_return unexpected(*reply_);
        if (replayed_) co_return Expected<void, std::error_code>{};
        // The server accepted the stream and no replay took place, so the write really was lost
        // and its own error is the answer.
        co_return unexpected(error);
    }

    asio::any_io_executor executor_;
    std::string socksPath_;
    std::shared_ptr<const SocksHandshake> handshake_;
    // Kept after queueHandshake has passed it on, because stepByStep sends it again.
    std::vector<std::uint8_t> request_;
    // Optional so that the fallback can put a new stream in its place.
    std::optional<SocketStream<LocalSocket>> inner_;
    std::optional<LocalSocket> second_;  // the fallback's connection while it takes its steps
    std::vector<std::uint8_t> replay_;
    bool replayable_ = true;
    bool confirmed_ = false;
    // Set once the second connection has carried replay_; failureAfter reads it to turn a failed
    // write into a success.
    bool replayed_ = false;
    // Empty until the replies are read, then a zero code for success or the error that later calls
    // return.
    std::optional<std::error_code> reply_;
};

}  // namespace

// Lays out greeting and credential in one block that greeting() and authentication() cut at byte
// 3, so the first initializer must stay three bytes long. Each text has a one-byte length in
// front, hence the limit of 255. A username of 5 and a password of 4 bytes give 3 + 3 + 5 + 4 = 15
// bytes.
std::shared_ptr<const SocksHandshake> SocksHandshake::of(const SocksCredential& credential) {
    const auto& user = credential.username;
    const auto& password = credential.password;
    if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) return nullptr;
    std::vector<std::uint8_t> bytes{0x05, 0x01, 0x02};  // one method: username/password
    bytes.reserve(3 + 3 + user.size() + password.size());
    bytes.push_back(0x01);
    bytes.push_back(static_cast<std::uint8_t>(user.size()));
    bytes.insert(bytes.end(), user.begin(), user.end());
    bytes.push_back(static_cast<std::uint8_t>(password.size()));
    bytes.insert(bytes.end(), password.begin(), password.end());
    // make_shared cannot reach the private constructor, so the object is created here with new.
    return std::shared_ptr<const SocksHandshake>(new SocksHandshake(std::move(bytes)));
}

const std::error_category& socksReplyCategory() noexcept {
    // Error codes compare their categories by address, so there has to be exactly one object.
    static const SocksReplyCategory category;
    return category;
}

asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> openSocksStream(
    std::filesystem::path socksPath, std::shared_ptr<const SocksHandshake> handshake, std::string target) {
    // The target is checked before a socket is opened, so a bad one costs no connection. Its
    // message already names the target and is passed on without streamFailure.
    auto request = socksConnectRequest(target);
    if (!request) co_return unexpected(request.error());
    if (!handshake) co_return unexpected(streamFailure(target, "the SOCKS credential does not fit"));

    LocalSocket socket(co_await asio::this_coro::executor);
    auto [connectError] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socksPath.string()),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (connectError) {
        co_return unexpected(streamFailure(
            target, fmt::format("cannot reach the tor daemon's SOCKS socket: {}", connectError.message())));
    }
    auto stream =
        std::make_unique<SocksStream>(std::move(socket), socksPath.string(), std::move(handshake), std::move(*request));
    co_await stream->queueHandshake();
    co_return platform::rt::AsyncStreamPtr(std::move(stream));
}

asio::awaitable<Expected<platform::rt::AsyncStreamPtr, std::string>> openSocksStream(std::filesystem::path socksPath,
                                                                                     SocksCredential credential,
                                                                                     std::string target) {
    // A credential that does not fit gives a null handshake, which the other overload turns into
    // an error.
    co_return co_await openSocksStream(std::move(socksPath), SocksHandshake::of(credential), std::move(target));
}

}  // namespace duskway::torclient
