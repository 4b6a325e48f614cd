/*
 * Decides whether a text is acceptable as a feed address and derives the signature's address from
 * it. Both paths start in parsed, which filters size and characters before libcurl's URL parser
 * sees the text, and then read single components through part. feedURLScheme applies the host,
 * port, user and scheme rules; acceptableFeedURL only asks whether it gave a result. signatureURL
 * applies none of those rules, so its result needs its own check before use.
 */
#include "Platform/Updater/FeedAddress.h"

#include <arpa/inet.h>

#include <memory>

#include <curl/curl.h>

namespace platform {
namespace {

// Longer is no feed address; it also bounds what the parser is given.
constexpr std::size_t maximumURLSize = 2048;

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

// Unreserved and reserved characters of RFC 3986 and "%": none needs escaping
// in JSON, and none is a space or a control.
bool urlCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
    return others.find(c) != std::string_view::npos;
}

// Null means refused. The copy supplies the terminating zero that a string_view need not have; a
// zero byte inside the text has already failed urlCharacter, so c_str() covers the whole of it.
// With flags 0 libcurl guesses no scheme, so "example.com/feed" is refused.
CurlUrl parsed(std::string_view text) {
    if (text.empty() || text.size() > maximumURLSize) return nullptr;
    for (const char c : text) {
        if (!urlCharacter(c)) return nullptr;
    }
    CurlUrl url(curl_url());
    if (!url) return nullptr;
    const std::string copy(text);
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

// Gives nullopt for a component the URL lacks, which callers use as the test for a port, user or
// password. libcurl allocates the text, so it is copied out and released with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    CurlText owned(value);
    return std::string(owned.get());
}

std::string withoutBrackets(std::string host) {
    // inet_pton takes IPv6 without brackets: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool loopbackAddress(const std::string& host) {
    const std::string bare = withoutBrackets(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// A host of digits and dots is meant as an IPv4 address, and must be one.
bool plausibleHost(const std::string& host) {
    if (host.empty()) return false;
    if (host.find_first_not_of("0123456789.") != std::string::npos) return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

bool plausiblePort(CURLU* url) {
    const auto port = part(url, CURLUPART_PORT);
    if (!port) return true;
    // At most five digits keeps stoul from throwing or overflowing; 99999 still gets through to
    // the range test, which refuses it.
    if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(*port);
    return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> feedURLScheme(std::string_view text) {
    const auto url = parsed(text);
    if (!url) return std::nullopt;
    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    const auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || !plausibleHost(*host) || !plausiblePort(url.get())) return std::nullopt;
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
    if (*scheme == "https" || (*scheme == "http" && loopbackAddress(*host))) return scheme;
    return std::nullopt;
}

bool acceptableFeedURL(std::string_view url) { return feedURLScheme(url).has_value(); }

std::optional<std::string> signatureURL(std::string_view feedURL) {
    const auto url = parsed(feedURL);
    if (!url) return std::nullopt;
    const auto path = part(url.get(), CURLUPART_PATH);
    if (!path) return std::nullopt;
    const std::string signaturePath = *path + ".sig";
    if (curl_url_set(url.get(), CURLUPART_PATH, signaturePath.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return part(url.get(), CURLUPART_URL);
}

}  // namespace platform
