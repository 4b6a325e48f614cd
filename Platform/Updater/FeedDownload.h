#pragma once
// Fetches the feed and its signature with libcurl: one GET per resource, no
// redirects, no content decoding, a connect and a total deadline and a size
// cap enforced while the body arrives. Only addresses FeedAddress.h accepts
// are fetched.
// The request goes straight to the feed's server: no proxy, whatever the
// environment names (a proxy would see every check, and could take plain http
// meant for loopback off the machine). It carries nothing about the machine:
// no user agent, no cookies.
//
// Blocking: runs on the updater's worker queue, never on the main thread.
// Several downloads may run on different threads at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Updater/FeedAddress.h"
#include "Platform/Updater/UpdaterError.h"
#include "base/expected.h"

namespace platform {

struct FeedDownloadLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{30'000};
};

struct FeedDownloadFailure {
    UpdaterErrorCode code;
    // The server answered that the resource is not there (404 or 410).
    bool notFound = false;

    friend bool operator==(const FeedDownloadFailure&, const FeedDownloadFailure&) = default;
};

// The body of a 200 answer of at most `maximumSize` bytes: feedTooLarge for a
// longer one, transferFailed for anything else that goes wrong (including
// `cancelled` becoming true), insecureFeedURL for an address not accepted.
duskway::Expected<std::string, FeedDownloadFailure> downloadFeedResource(const std::string& url,
                                                                         std::size_t maximumSize,
                                                                         const FeedDownloadLimits& limits,
                                                                         const std::atomic<bool>& cancelled);

}  // namespace platform
