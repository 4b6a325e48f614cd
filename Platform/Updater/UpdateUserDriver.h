#pragma once
// What the user sees of update checks: the outcome of a check they asked for,
// and any update found. The standard driver shows each as a modal alert with
// one "OK" button; the application gives no delegate of its own.
//
// Owned by the updater controller; the toolkit belongs to the application and
// outlives it. Main thread only. Alerts are modal for input only: the main
// loop keeps running while one is open.

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/AppKit/AppKitToolkit.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Updater/UpdaterDelegate.h"

namespace platform {

// Release notes as an alert shows them, so that what a feed says costs the
// alert a bounded layout: at most maximumAlertNotesCharacters characters and
// maximumAlertNotesLines lines, the rest cut behind a line that says so; a word
// longer than alertNotesWordLength characters is broken into lines of that
// length (never before a combining mark). Lines of shorter words are left to
// the toolkit to wrap.
inline constexpr std::size_t maximumAlertNotesCharacters = 4000;
inline constexpr std::size_t maximumAlertNotesLines = 80;
inline constexpr std::size_t alertNotesWordLength = 60;
inline constexpr std::string_view alertNotesCutText = "\u2026 (the rest of the release notes is not shown)";
std::string alertNotes(std::string_view notes);

class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;

    // A user-initiated check found nothing newer than `runningVersion`.
    virtual void showUpToDate(std::string_view runningVersion) = 0;
    // A newer item was found and its installation refused with `error`.
    virtual void showUpdateRefused(const UpdateItem& item, const NSError& error) = 0;
    // A user-initiated check was refused before anything was requested.
    virtual void showCheckRefused(const NSError& error) = 0;
    // A user-initiated check failed, or a found update had to be abandoned.
    virtual void showCheckFailed(const NSError& error) = 0;
};

class StandardUpdateUserDriver final : public UpdateUserDriver {
public:
    static constexpr std::string_view upToDateMessage = "No update available";
    static constexpr std::string_view refusedCheckMessage = "Update check refused";
    static constexpr std::string_view failedCheckMessage = "Update check failed";

    explicit StandardUpdateUserDriver(AppKitToolkit& toolkit) : toolkit_(toolkit) {}

    void showUpToDate(std::string_view runningVersion) override;
    void showUpdateRefused(const UpdateItem& item, const NSError& error) override;
    void showCheckRefused(const NSError& error) override;
    void showCheckFailed(const NSError& error) override;

private:
    void show(std::string message, std::string informative);

    AppKitToolkit& toolkit_;
};

}  // namespace platform
