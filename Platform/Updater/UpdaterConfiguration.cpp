#include "Platform/Updater/UpdaterConfiguration.h"

namespace platform {

std::optional<PublicKey> UpdaterConfiguration::builtInFeedKey() {
#ifdef DUSKWAY_UPDATE_FEED_PUBLIC_KEY_HEX
    // The configure step has checked the text; one that still does not parse
    // counts as no key, which trusts no feed.
    return fromHex<32>(DUSKWAY_UPDATE_FEED_PUBLIC_KEY_HEX);
#else
    return std::nullopt;
#endif
}

UpdaterConfiguration UpdaterConfiguration::fromBundle(const Bundle& bundle) {
    UpdaterConfiguration configuration;
    if (const auto* url = bundle.object(feedURLKey); url && url->text()) configuration.feedURL = *url->text();
    configuration.feedKey = builtInFeedKey();
    configuration.runningVersion = bundle.version().value_or("");
    return configuration;
}

}  // namespace platform
