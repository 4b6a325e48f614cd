#pragma once
// The updater's own failures: one list, each with its description for people,
// handed to the application as NSErrors of the domain "UpdaterErrorDomain".

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Platform/Foundation/FoundationError.h"
#include "Platform/Foundation/NSError.h"

namespace platform {

enum class UpdaterErrorCode : std::int64_t {
    notConfigured = 1,    // no feed address, no feed key or no usable running version
    insecureFeedURL = 2,  // not https://, nor http:// to a loopback address
    notStarted = 3,
    checkInProgress = 4,
    transferFailed = 5,  // connection, TLS, HTTP status, deadline or a cut-off body
    feedTooLarge = 6,
    badSignature = 7,  // missing, malformed or not made by the feed key
    malformedFeed = 8,
    installationUnsupported = 9,  // an update was let through: it is never installed
    settingNotSaved = 10,         // the user defaults could not be read or written
};

inline constexpr std::string_view updaterErrorDomain = "UpdaterErrorDomain";

NSError updaterError(UpdaterErrorCode code);
// settingNotSaved, saying why the defaults in `file` refused the change: a
// symbolic link, a file that does not parse (left as it is, so that no other
// setting is lost) or a failed write.
NSError settingNotSavedError(const std::filesystem::path& file, const FoundationError& failure);

}  // namespace platform
