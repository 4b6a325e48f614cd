/*
 * Builds the updater's NSErrors from one table of sentences, chosen by code. The error for an
 * unsaved setting starts from the same table and extends its sentence with the file and a reason,
 * so that sentence must keep its closing full stop.
 */
#include "Platform/Updater/UpdaterError.h"

#include <cerrno>
#include <string>
#include <system_error>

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
        case UpdaterErrorCode::settingNotSaved: return "The setting could not be saved.";
    }
    // Reached only by a value outside the enumeration: every enumerator returns above, and there
    // is no default case.
    return "The update check failed.";
}

// Gives a phrase without subject or full stop; the caller puts the file's path before it and the
// full stop after it.
std::string reason(const FoundationError& failure) {
    using Code = FoundationError::Code;
    switch (failure.code) {
        case Code::fileAccess:
            if (failure.systemError == ELOOP) return "is a symbolic link, which is not followed";
            return "cannot be written (" + std::error_code(failure.systemError, std::generic_category()).message() +
                   ")";
        case Code::malformed:
        case Code::tooDeep:
        case Code::unsupportedValue:
        case Code::tooLarge: {
            // An empty stop adds no parentheses.
            const auto stop = describeStop(failure);
            return "is damaged and was left as it is" + (stop.empty() ? std::string() : " (" + stop + ")");
        }
        case Code::fileNotFound:
        case Code::invalidName:
        case Code::noHome: return "has no folder it can be written in";
    }
    return "cannot be written";
}

}  // namespace

NSError updaterError(UpdaterErrorCode code) {
    return NSError{std::string(updaterErrorDomain), static_cast<std::int64_t>(code), std::string(description(code))};
}

NSError settingNotSavedError(const std::filesystem::path& file, const FoundationError& failure) {
    // For a symbolic link at /a/b the text becomes "The setting could not be saved: /a/b is a
    // symbolic link, which is not followed."
    auto error = updaterError(UpdaterErrorCode::settingNotSaved);
    error.localizedDescription.pop_back();  // the full stop, which now ends the reason
    error.localizedDescription += ": " + file.string() + " " + reason(failure) + ".";
    return error;
}

}  // namespace platform
