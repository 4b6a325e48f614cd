#pragma once
// The one rule for the update feed's address, used by the updater before it
// fetches anything and by the configure step, through a small tool built from
// this file alone (tools/update-feed-address), before the address is sealed
// into the host bundle: https://, or http:// to a numeric loopback address
// (127.0.0.0/8, [::1]) for tests and demos on one machine. The address is
// parsed as libcurl, which fetches it, parses it; on top of that it holds only
// characters of a URL that JSON takes as they are, names a host without user
// or password, a dotted-number host only as a valid IPv4 address, and a port,
// when it has one, from 1 to 65535.
//
// Depends on libcurl and the C library only, so the configure step can build
// it before anything else. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The address is one the updater may fetch.
bool acceptableFeedURL(std::string_view url);
// The scheme of an acceptable address, in lower case ("https" or "http").
std::optional<std::string> feedURLScheme(std::string_view url);
// The signature's address: the feed's path with ".sig" appended (query kept).
std::optional<std::string> signatureURL(std::string_view feedURL);

}  // namespace platform
