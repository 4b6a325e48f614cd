/*
 * Answers DNS queries on one loopback port, over UDP and TCP, with whatever the test has scripted,
 * and keeps every query it could parse. One background thread runs all the socket coroutines,
 * while the test's thread changes the script and reads the queries, so a mutex guards those shared
 * tables. A query is parsed, recorded, matched to a response and then encoded, left unanswered or
 * used to close the connection. The free functions build and read the wire format, and names are
 * compared in lower case without a final dot.
 */
#include "tests/support/ScriptedDnsServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace duskway::test {

namespace {

// Errors come back as values beside the result, so a loop can look at one and go on, where an
// exception would end its coroutine.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Network byte order, high byte first: 0xC00C becomes C0 0C.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Where the question ends (after type and class), or 0 when malformed.
std::size_t questionEnd(std::span<const std::uint8_t> message) {
    // The fixed header takes the first 12 bytes. Each step skips a length byte and its label: for
    // "a.b", i goes 12, 14, 16 and stops on the zero byte.
    std::size_t i = 12;
    while (i < message.size() && message[i] != 0) {
        if ((message[i] & 0xC0) != 0) return 0;  // queries carry no compression
        i += message[i] + 1u;
    }
    // The 5 are the zero byte, two of type and two of class, so "a.b" ends at 21. The test also
    // catches a name that ran past the end of the message.
    return i + 5 <= message.size() ? i + 5 : 0;
}

}  // namespace

// Reads the first question only, and accepts a question count from 1 to 255. The name comes out in
// lower case with dots between labels and none at the end, the form normalName gives the script's
// keys; the root name is empty.
std::optional<std::pair<std::string, std::uint16_t>> parseDnsQuestion(std::span<const std::uint8_t> message) {
    if (message.size() < 12 || message[4] != 0 || message[5] == 0) return std::nullopt;
    std::size_t end = questionEnd(message);
    if (end == 0) return std::nullopt;
    std::string name;
    // No bounds checks are needed here, because questionEnd has already walked these same labels
    // and found the type and class inside the message.
    for (std::size_t i = 12; message[i] != 0; i += message[i] + 1u) {
        if (!name.empty()) name += '.';
        for (std::size_t k = 1; k <= message[i]; ++k) {
            name += static_cast<char>(std::tolower(message[i + k]));
        }
    }
    // Counted back from the end: two bytes of type, then two of class. With an end of 21 the type
    // is at 17 and 18.
    std::uint16_t type = static_cast<std::uint16_t>((message[end - 4] << 8) | message[end - 3]);
    return std::make_pair(name, type);
}

ScriptedDnsServer::Record ScriptedDnsServer::Record::a(const std::string& ipv4, std::uint32_t ttl) {
    Record record{1, ttl, std::vector<std::uint8_t>(4)};
    ::inet_pton(AF_INET, ipv4.c_str(), record.data.data());
    return record;
}

ScriptedDnsServer::Record ScriptedDnsServer::Record::aaaa(const std::string& ipv6, std::uint32_t ttl) {
    Record record{28, ttl, std::vector<std::uint8_t>(16)};
    ::inet_pton(AF_INET6, ipv6.c_str(), record.data.data());
    return record;
}

// Each label gets a length byte before it and a zero byte ends the name: "a.bc" becomes 1 a 2 b c
// 0. A final dot adds no empty label, and an empty name gives the single zero byte of the root.
// Case is kept as given.
std::vector<std::uint8_t> encodeDnsName(const std::string& name) {
    std::vector<std::uint8_t> out;
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The header asks for recursion and announces one question; class 1 (Internet) ends the message.
// For the name "a" that makes 12 + 3 + 4 = 19 bytes. The name's case goes out unchanged, so a test
// can send mixed case.
std::vector<std::uint8_t> dnsQuery(const std::string& name, std::uint16_t type, std::uint16_t id) {
    std::vector<std::uint8_t> message{
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const auto wire = encodeDnsName(name);
    message.insert(message.end(), wire.begin(), wire.end());
    message.insert(message.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xff), 0, 1});
    return message;
}

ScriptedDnsServer::Record ScriptedDnsServer::Record::mx(std::uint16_t preference, const std::string& exchange,
                                                        std::uint32_t ttl) {
    // The preference goes before the exchange name, high byte first: 10 becomes 00 0A.
    Record record{15, ttl, {static_cast<std::uint8_t>(preference >> 8), static_cast<std::uint8_t>(preference & 0xff)}};
    const auto name = encodeDnsName(normalName(exchange));
    record.data.insert(record.data.end(), name.begin(), name.end());
    return record;
}

ScriptedDnsServer::Record ScriptedDnsServer::Record::txt(const std::string& text, std::uint32_t ttl) {
    // Sized once and copied into, for the same GCC 12 bounds warning as framed() in WireTestServers.
    Record record{16, ttl, std::vector<std::uint8_t>(1 + text.size())};
    // TXT data is a length byte and then the text, and a single such string holds at most 255
    // bytes.
    record.data[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), record.data.begin() + 1);
    return record;
}

ScriptedDnsServer::Record ScriptedDnsServer::Record::cname(const std::string& target, std::uint32_t ttl) {
    return Record{5, ttl, encodeDnsName(normalName(target))};
}

// The one form in which names are stored and compared: "Example.COM." becomes "example.com".
// Script keys and countFor pass through here, and parseDnsQuestion produces the same form, so a
// lookup does not depend on how a name was typed.
std::string ScriptedDnsServer::normalName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// All the sockets share one port number. The IPv6 pair is either wholly present or wholly absent.
// The loops hold references to these members, so the object must stay in place until the thread
// has stopped.
struct ScriptedDnsServer::Sockets {
    asio::ip::udp::socket udp4;
    asio::ip::tcp::acceptor tcp4;
    std::optional<asio::ip::udp::socket> udp6;
    std::optional<asio::ip::tcp::acceptor> tcp6;
};

namespace {

// Binds every socket of the server to one port; false when the port is taken.
template <typename Socket, typename Endpoint>
std::error_code bindTo(Socket& socket, const Endpoint& endpoint, bool v6) {
    std::error_code error;
    socket.open(endpoint.protocol(), error);
    if (error) return error;
    // Has to come before bind, since the option cannot be changed on a bound socket.
    if (v6) socket.set_option(asio::ip::v6_only(true), error);
    socket.bind(endpoint, error);
    return error;
}

}  // namespace

// Finds a port that is free for both protocols, starts the loops and only then the thread, so the
// context already has work when run() is entered and does not return at once.
Expected<std::unique_ptr<ScriptedDnsServer>, std::string> ScriptedDnsServer::start() {
    std::unique_ptr<ScriptedDnsServer> server(new ScriptedDnsServer());
    auto& context = server->context_;
    for (int attempt = 0; attempt < 100 && !server->sockets_; ++attempt) {
        auto sockets = std::make_unique<Sockets>(
            Sockets{asio::ip::udp::socket(context), asio::ip::tcp::acceptor(context), std::nullopt, std::nullopt});
        // The system picks the port for TCP, and the other sockets must then get the same number.
        // A set error code means failure; continuing destroys this attempt's sockets and so
        // releases the port before the next try.
        if (bindTo(sockets->tcp4, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), false)) continue;
        std::uint16_t port = sockets->tcp4.local_endpoint().port();
        if (bindTo(sockets->udp4, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), false)) continue;
        sockets->udp6.emplace(context);
        sockets->tcp6.emplace(context);
        auto udp6 = bindTo(*sockets->udp6, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), port), true);
        // After a UDP failure TCP is not tried; both results then carry the same error for the
        // checks below.
        auto tcp6 =
            udp6 ? udp6 : bindTo(*sockets->tcp6, asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port), true);
        // A port taken on IPv6 calls for another number, while any other IPv6 error leaves the
        // server on IPv4 alone.
        if (udp6 == asio::error::address_in_use || tcp6 == asio::error::address_in_use) continue;
        if (udp6 || tcp6) {  // no IPv6 loopback on this machine
            sockets->udp6.reset();
            sockets->tcp6.reset();
        }
        std::error_code error;
        sockets->tcp4.listen(asio::socket_base::max_listen_connections, error);
        if (error) continue;
        if (sockets->tcp6) sockets->tcp6->listen(asio::socket_base::max_listen_connections, error);
        if (error) continue;
        // Set only after every bind and listen has succeeded; a filled sockets_ is also what ends
        // the loop.
        server->port_ = port;
        server->hasIpv6_ = sockets->tcp6.has_value();
        server->sockets_ = std::move(sockets);
    }
    if (!server->sockets_) return unexpected(std::string("no free loopback port for the scripted DNS server"));

    ScriptedDnsServer* self = server.get();
    auto& s = *self->sockets_;
    asio::co_spawn(context, udpLoop(self, s.udp4), asio::detached);
    asio::co_spawn(context, tcpLoop(self, s.tcp4), asio::detached);
    if (s.udp6) asio::co_spawn(context, udpLoop(self, *s.udp6), asio::detached);
    if (s.tcp6) asio::co_spawn(context, tcpLoop(self, *s.tcp6), asio::detached);
    self->thread_ = std::thread([self] { self->context_.run(); });
    return server;
}

asio::awaitable<void> ScriptedDnsServer::udpLoop(ScriptedDnsServer* self, asio::ip::udp::socket& socket) {
    // Large enough for any UDP datagram, so no query is cut short.
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
        asio::ip::udp::endpoint peer;
        auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, tuple);
        if (error == asio::error::operation_aborted) co_return;
        if (error) continue;
        auto question = parseDnsQuestion(std::span(buffer.data(), n));
        // A datagram that does not parse is dropped without a reply and without a record.
        if (!question) continue;
        Query query{question->first, question->second, false, {buffer.begin(), buffer.begin() + static_cast<long>(n)}};
        {
            // Recorded before any answer goes out, so a test that has received a reply finds its
            // query in queries(). Queries met with silence are recorded too.
            std::lock_guard lock(self->mutex_);
            self->queries_.push_back(query);
        }
        bool close = false;
        auto reply = self->replyTo(query, close);
        // Over UDP there is no connection to close, so Close has the same effect as Silence here.
        if (!reply) continue;
        const auto response = self->responseTo(query);
        if (const auto* late = std::get_if<Late>(&response)) {
            // Sent on its own, so that later queries are not held behind it.
            asio::co_spawn(self->context_, lateReply(socket, peer, std::move(*reply), late->after), asio::detached);
            continue;
        }
        co_await socket.async_send_to(asio::buffer(*reply), peer, tuple);
    }
}

// The peer and the reply are taken by value because the loop goes on to its next datagram while
// this coroutine waits. The socket is a reference to the server's own.
asio::awaitable<void> ScriptedDnsServer::lateReply(asio::ip::udp::socket& socket, asio::ip::udp::endpoint peer,
                                                   std::vector<std::uint8_t> reply, std::chrono::milliseconds after) {
    asio::steady_timer timer(socket.get_executor(), after);
    co_await timer.async_wait(tuple);
    co_await socket.async_send_to(asio::buffer(reply), peer, tuple);
}
// Serves queries on one connection in turn until an error, a malformed message or a Close. The
// coroutine owns the socket, so returning closes the connection.
asio::awaitable<void> ScriptedDnsServer::tcpSession(ScriptedDnsServer* self, asio::ip::tcp::socket socket) {
    for (;;) {
        std::vector<std::uint8_t> prefix(2);
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(prefix), tuple);
        if (error) co_return;
        // Over TCP each message follows its length in two bytes, high byte first: 01 02 means 258
        // bytes. A length of zero gives an empty message, which fails to parse and ends the
        // session.
        std::vector<std::uint8_t> message(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
        std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(message), tuple);
        if (error) co_return;
        auto question = parseDnsQuestion(message);
        if (!question) co_return;
        Query query{question->first, question->second, true, message};
        {
            std::lock_guard lock(self->mutex_);
            self->queries_.push_back(query);
        }
        bool close = false;
        auto reply = self->replyTo(query, close);
        if (close) co_return;
        if (!reply) continue;  // silence: the connection stays open without an answer
        const auto response = self->responseTo(query);
        if (const auto* late = std::get_if<Late>(&response)) {
            // Waiting here delays later queries on this connection, but other connections and UDP
            // go on, because the thread is not blocked.
            asio::steady_timer timer(socket.get_executor(), late->after);
            co_await timer.async_wait(tuple);
        }
        std::vector<std::uint8_t> framed;
        put16(framed, static_cast<std::uint16_t>(reply->size()));
        framed.insert(framed.end(), reply->begin(), reply->end());
        std::tie(error, n) = co_await asio::async_write(socket, asio::buffer(framed), tuple);
        if (error) co_return;
    }
}
asio::awaitable<void> ScriptedDnsServer::tcpLoop(ScriptedDnsServer* self, asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(tuple);
        if (error == asio::error::operation_aborted) co_return;
        if (error) continue;
        // Each connection gets its own coroutine, so a silent or late one does not keep others
        // from being accepted.
        asio::co_spawn(self->context_, tcpSession(self, std::move(socket)), asio::detached);
    }
}

// The order matters: once the context is stopped and the thread joined, no coroutine can be using
// a socket, and only then are the sockets destroyed, while the context they belong to still
// exists.
ScriptedDnsServer::~ScriptedDnsServer() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
    sockets_.reset();
}

// Replaces an earlier response for the same name and type, and may be called while the server
// runs; the response stays in force for repeated queries.
void ScriptedDnsServer::script(const std::string& name, std::uint16_t type, Response response) {
    std::lock_guard lock(mutex_);
    script_.insert_or_assign(std::make_pair(normalName(name), type), std::move(response));
}

void ScriptedDnsServer::scriptDefault(Response response) {
    std::lock_guard lock(mutex_);
    default_ = std::move(response);
}

// Covers queries of this type whose name has no script entry of its own, ahead of the general
// default.
void ScriptedDnsServer::scriptDefault(std::uint16_t type, Response response) {
    std::lock_guard lock(mutex_);
    typeDefaults_.insert_or_assign(type, std::move(response));
}

// Returns a copy made under the lock, since the server's thread may append at any time.
std::vector<ScriptedDnsServer::Query> ScriptedDnsServer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

// Counts queries of every type, over UDP and TCP alike.
std::size_t ScriptedDnsServer::countFor(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto wanted = normalName(name);
    return static_cast<std::size_t>(
        std::count_if(queries_.begin(), queries_.end(), [&](const Query& q) { return q.name == wanted; }));
}

// The most specific entry wins: name and type first, then type alone, then the general default.
// The result is a copy, so callers use it without holding the lock.
ScriptedDnsServer::Response ScriptedDnsServer::responseTo(const Query& query) const {
    std::lock_guard lock(mutex_);
    if (auto it = script_.find({query.name, query.type}); it != script_.end()) return it->second;
    if (auto typed = typeDefaults_.find(query.type); typed != typeDefaults_.end()) return typed->second;
    return default_;
}

// An empty result means nothing is to be sent, and `close` tells whether the connection should end
// as well. The query must have passed parseDnsQuestion, because the header bytes and the question
// are read here without further checks.
std::optional<std::vector<std::uint8_t>> ScriptedDnsServer::replyTo(const Query& query, bool& close) const {
    const Response response = responseTo(query);
    close = false;
    if (std::holds_alternative<Silence>(response)) return std::nullopt;
    if (std::holds_alternative<Close>(response)) {
        close = true;
        return std::nullopt;
    }
    // Runs with the lock released, so the function may itself call script() or queries(). Its
    // result is sent as it is, with no header added.
    if (const auto* custom = std::get_if<Custom>(&response)) return (*custom)(query);
    // A Late response is encoded like a plain answer; the delay is left to the caller.
    const auto& answer =
        std::holds_alternative<Late>(response) ? std::get<Late>(response).answer : std::get<Answer>(response);
    const auto& message = query.message;
    std::vector<std::uint8_t> reply{message[0], message[1]};
    // The mask keeps the opcode and the recursion-desired bit of the query and clears the rest: 01
    // becomes 81, and 83 when the answer is marked truncated.
    std::uint8_t flags = static_cast<std::uint8_t>(0x80 | (message[2] & 0x79));  // QR, opcode, RD
    if (answer.truncated) flags |= 0x02;
    reply.push_back(flags);
    reply.push_back(static_cast<std::uint8_t>(0x80 | (answer.rcode & 0x0f)));  // RA, rcode
    // The four counts: one question, the answers, then no authority and no additional records.
    put16(reply, 1);
    put16(reply, static_cast<std::uint16_t>(answer.records.size()));
    put16(reply, 0);
    put16(reply, 0);
    // The question is copied byte for byte, so the asker's spelling of the name comes back
    // unchanged.
    reply.insert(reply.end(), message.begin() + 12, message.begin() + static_cast<long>(questionEnd(message)));
    for (const auto& record : answer.records) {
        // A compression pointer to offset 12, where the question's name begins. Every record
        // therefore belongs to the name asked for, including those listed after a CNAME.
        put16(reply, 0xC00C);  // the question's name
        put16(reply, record.type);
        put16(reply, 1);
        // The 32-bit TTL goes out as two halves, high one first: 300 becomes 00 00 01 2C.
        put16(reply, static_cast<std::uint16_t>(record.ttl >> 16));
        put16(reply, static_cast<std::uint16_t>(record.ttl & 0xffff));
        put16(reply, static_cast<std::uint16_t>(record.data.size()));
        reply.insert(reply.end(), record.data.begin(), record.data.end());
    }
    return reply;
}

}  // namespace duskway::test
