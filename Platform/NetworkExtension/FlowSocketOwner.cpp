#include "Platform/NetworkExtension/FlowSocketOwner.h"

#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_text.h"

namespace platform {

namespace {

// One address as the tables print it: 16 bytes (IPv4 in the IPv4-mapped form) and a port.
struct TableAddress {
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;

    bool wildcard() const {
        static const std::array<std::uint8_t, 16> any{};
        static const std::array<std::uint8_t, 16> mappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
        return bytes == any || bytes == mappedAny;
    }
};

TableAddress mapped(const NWEndpoint& endpoint) {
    TableAddress address;
    address.port = endpoint.port();
    if (endpoint.isIPv6()) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(endpoint.sockaddrData());
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    } else if (!endpoint.empty()) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(endpoint.sockaddrData());
        address.bytes[10] = 0xff;
        address.bytes[11] = 0xff;
        std::memcpy(address.bytes.data() + 12, &v4->sin_addr, 4);
    }
    return address;
}

bool parseHex32(std::string_view text, std::uint32_t& value) {
    if (text.size() != 8) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "0100007F:0035" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints
// each 32-bit word of the address in host byte order.
std::optional<TableAddress> parseAddress(std::string_view text, bool ipv6) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = text.substr(0, colon);
    const auto portText = text.substr(colon + 1);
    TableAddress address;
    unsigned port = 0;
    const auto portResult = std::from_chars(portText.data(), portText.data() + portText.size(), port, 16);
    if (portResult.ec != std::errc() || portResult.ptr != portText.data() + portText.size() || port > 0xffff) {
        return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(port);
    const std::size_t words = ipv6 ? 4 : 1;
    if (host.size() != words * 8) return std::nullopt;
    std::uint8_t* out = ipv6 ? address.bytes.data() : address.bytes.data() + 12;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!parseHex32(host.substr(i * 8, 8), word)) return std::nullopt;
        std::memcpy(out + i * 4, &word, 4);
    }
    if (!ipv6) {
        address.bytes[10] = 0xff;
        address.bytes[11] = 0xff;
    }
    return address;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

enum class Match { none, wildcard, exact };

Match rowMatch(const TableAddress& local, const TableAddress& remote, const FlowSocketQuery& query) {
    const auto client = mapped(query.client);
    if (local.port != client.port) return Match::none;
    if (query.protocol == FlowProtocol::tcp) {
        const auto server = mapped(query.server);
        const bool exact = local.bytes == client.bytes && remote.bytes == server.bytes && remote.port == server.port;
        return exact ? Match::exact : Match::none;
    }
    if (local.bytes == client.bytes) return Match::exact;
    return local.wildcard() ? Match::wildcard : Match::none;
}

// The uids seen for one kind of match; more than one user means no answer.
struct Owners {
    std::optional<uid_t> uid;
    bool conflicting = false;

    void add(uid_t seen) {
        if (uid && *uid != seen) conflicting = true;
        uid = seen;
    }
    bool any() const { return uid.has_value(); }
    std::optional<uid_t> answer() const { return conflicting ? std::nullopt : uid; }
};

// Adds the owners of every matching row of one table. A socket bound to the
// client's own address is its socket; a wildcard one on the client's port
// counts only when no such socket is listed.
void collectOwners(std::string_view table, bool ipv6, const FlowSocketQuery& query, Owners& exact, Owners& wildcard) {
    bool header = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        const auto line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        const auto columns = fields(line);
        if (columns.size() < 8) continue;
        const auto local = parseAddress(columns[1], ipv6);
        const auto remote = parseAddress(columns[2], ipv6);
        if (!local || !remote) continue;
        const auto match = rowMatch(*local, *remote, query);
        if (match == Match::none) continue;
        unsigned long uid = 0;
        const auto uidText = columns[7];
        const auto result = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        if (result.ec != std::errc() || result.ptr != uidText.data() + uidText.size()) continue;
        (match == Match::exact ? exact : wildcard).add(static_cast<uid_t>(uid));
    }
}

std::optional<uid_t> decide(const Owners& exact, const Owners& wildcard) {
    return exact.any() ? exact.answer() : wildcard.answer();
}

}  // namespace

std::optional<uid_t> flowSocketOwnerInTable(std::string_view table, bool ipv6, const FlowSocketQuery& query) {
    Owners exact;
    Owners wildcard;
    collectOwners(table, ipv6, query, exact, wildcard);
    return decide(exact, wildcard);
}

FlowSocketTables FlowSocketTables::read() {
    return {duskway::readFileText("/proc/net/udp"), duskway::readFileText("/proc/net/udp6"),
            duskway::readFileText("/proc/net/tcp"), duskway::readFileText("/proc/net/tcp6")};
}

std::optional<uid_t> flowSocketOwner(const FlowSocketTables& tables, const FlowSocketQuery& query) {
    const bool tcp = query.protocol == FlowProtocol::tcp;
    Owners exact;
    Owners wildcard;
    // An IPv4 client may own an IPv4 socket or a dual-stack IPv6 one.
    if (!query.client.isIPv6()) collectOwners(tcp ? tables.tcp : tables.udp, false, query, exact, wildcard);
    collectOwners(tcp ? tables.tcp6 : tables.udp6, true, query, exact, wildcard);
    return decide(exact, wildcard);
}

std::optional<uid_t> flowSocketOwner(const FlowSocketQuery& query) {
    const bool tcp = query.protocol == FlowProtocol::tcp;
    FlowSocketTables tables;
    if (!query.client.isIPv6())
        (tcp ? tables.tcp : tables.udp) = duskway::readFileText(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    (tcp ? tables.tcp6 : tables.udp6) = duskway::readFileText(tcp ? "/proc/net/tcp6" : "/proc/net/udp6");
    return flowSocketOwner(tables, query);
}

}  // namespace platform
