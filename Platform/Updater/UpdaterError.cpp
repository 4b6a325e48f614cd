#include "Platform/Updater/UpdaterError.h"

#include <string>

namespace platform {
namespace {

std::string_view description(UpdaterErrorCode code) {
    switch (code) {
        case UpdaterErrorCode::notConfigured: return "Update checks are not configured for this build.";
        case UpdaterErrorCode::insecureFeedURL:
            return "The update feed must be fetched over https, or over http to a loopback address.";
        case UpdaterErrorCode::notStarted: return "The updater has not been started.";
        case UpdaterErrorCode::checkInProgress: return "An update check is already running.";
        case UpdaterErrorCode::transferFailed: return "The update feed could not be fetched.";
        case UpdaterErrorCode::feedTooLarge: return "The update feed is larger than allowed.";
        case UpdaterErrorCode::badSignature: return "The update feed's signature is missing or not valid.";
        case UpdaterErrorCode::malformedFeed: return "The update feed could not be read.";
        case UpdaterErrorCode::installationUnsupported: return "Installing updates is not supported.";
    }
    return "The update check failed.";
}

}  // namespace

NSError updaterError(UpdaterErrorCode code) {
    return NSError{std::string(updaterErrorDomain), static_cast<std::int64_t>(code), std::string(description(code))};
}

}  // namespace platform
