#pragma once
// Where an updater looks for updates and how it trusts what it finds: the
// feed's address from the bundle's Info file ("UpdateFeedURL"), the feed's
// public key, which is a build setting (no file or switch at run time replaces
// it), and the running build's "CFBundleVersion". A build without a feed key
// trusts no feed, so its updater never starts.
//
// A plain value; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Security/SigningCrypto.h"
#include "Platform/Updater/FeedDownload.h"

namespace platform {

struct UpdaterConfiguration {
    static constexpr std::string_view feedURLKey = "UpdateFeedURL";

    std::string feedURL;
    std::optional<PublicKey> feedKey;
    std::string runningVersion;
    FeedDownloadLimits limits;

    // The feed key this program was built with, if any.
    static std::optional<PublicKey> builtInFeedKey();
    // The bundle's feed address and version with the built-in key; a missing
    // or mistyped entry is left empty.
    static UpdaterConfiguration fromBundle(const Bundle& bundle);
};

}  // namespace platform
