#pragma once
// The update feed and its detached signature. The feed is a JSON document
//   {"items": [{"version": "1.4.2", "shortVersion": "1.4.2", "notes": "..."}]}
// where "version" is dotted numbers (the build, compared with the running
// "CFBundleVersion"), "shortVersion" the version shown to people (printable
// ASCII) and "notes" optional plain text: lines and tabs, but no character of
// the Unicode classes Cc, Cf, Co, Cn, Cs, Zl or Zp and none of the tag block
// (U+E0000 to U+E007F), which would let a feed make an alert show something
// other than what it says. An item with any of them makes the feed malformed. The signature is an Ed25519 signature
// over the feed's exact bytes, written as 128 hex digits (one trailing newline allowed).
//
// The signature is checked before the document is parsed, so only the key's
// holder can make the parser see anything. Pure functions; any thread.

#include <compare>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Security/SigningCrypto.h"
#include "Platform/Updater/UpdaterDelegate.h"
#include "Platform/Updater/UpdaterError.h"
#include "base/expected.h"

namespace platform {

struct UpdateFeed {
    std::vector<UpdateItem> items;
};

inline constexpr std::size_t maximumFeedSize = 256 * 1024;
inline constexpr std::size_t maximumSignatureSize = 256;
inline constexpr std::size_t maximumFeedItems = 256;
inline constexpr std::size_t maximumNotesSize = 16 * 1024;
inline constexpr std::size_t maximumShortVersionSize = 64;

// One to eight numbers of one to nine digits, separated by single dots.
bool validFeedVersion(std::string_view version) noexcept;
// Number by number; a missing number counts as 0 ("1.2" equals "1.2.0").
// Both must be valid.
std::strong_ordering compareFeedVersions(std::string_view a, std::string_view b);

// The feed, once its size, its signature by `key` and its syntax have passed.
duskway::Expected<UpdateFeed, UpdaterErrorCode> openFeed(std::string_view body, std::string_view signature,
                                                         const PublicKey& key);

// The item with the highest version (the first of equals); nothing for an empty feed.
std::optional<UpdateItem> newestItem(const UpdateFeed& feed);

}  // namespace platform
