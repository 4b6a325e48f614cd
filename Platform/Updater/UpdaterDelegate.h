#pragma once
// What an updater tells, and asks, the application that owns it: whether a
// check may run now, whether a found update may go ahead, and the notices
// around an installation. Also the update item as a feed describes it.
//
// The delegate is not owned by the updater and must outlive it. Every hook is
// called on the main thread, never inline in the call that started a check
// unless that call came from the main thread itself.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Foundation/NSError.h"

namespace platform {

enum class UpdateCheckKind : std::uint8_t {
    userInitiated,  // the user asked ("Check for Updates…")
    background,     // the updater's own schedule
};

// One update as the feed offers it. The texts come from the network: they
// have passed the feed's signature check and its syntax rules, nothing more.
struct UpdateItem {
    std::string versionString;         // the build, compared with the running "CFBundleVersion"
    std::string displayVersionString;  // the version shown to people
    std::string notes;                 // plain text; may be empty
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // Before any request is made. An error refuses the check.
    virtual std::optional<NSError> mayPerformUpdateCheck(UpdateCheckKind kind) = 0;
    // A newer item was found. An error refuses it; without one, the updater
    // would install it.
    virtual std::optional<NSError> shouldProceedWithUpdate(const UpdateItem& item, UpdateCheckKind kind) = 0;
    // An installation of `item` is about to begin.
    virtual void willInstallUpdate(const UpdateItem& item) = 0;
    // An update that had gone ahead was abandoned.
    virtual void didAbort(const NSError& error) = 0;

protected:
    UpdaterDelegate() = default;
};

}  // namespace platform
