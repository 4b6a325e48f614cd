/*
 * Turns the outcome of a check into a modal alert with a single OK button. Each outcome's method
 * builds a title and a text and hands them to show(). Release notes pass through alertNotes first,
 * which bounds their length, their line count and the length of unbroken words.
 */
#include "Platform/Updater/UpdateUserDriver.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <glib.h>

#include "base/text.h"

namespace platform {

std::string alertNotes(std::string_view notes) {
    std::string shown;
    std::size_t characters = 0;
    std::size_t lines = 1;
    std::size_t word = 0;
    std::size_t at = 0;
    while (at < notes.size()) {
        char32_t c = 0;
        // The feed's notes are valid UTF-8; a stray byte would count as one character.
        const std::size_t length = std::max<std::size_t>(duskway::text::decodeUtf8(notes, at, c), 1);
        const bool space = c == U' ' || c == U'\t' || c == U'\n';
        // With a limit of 40, the 41st character of an unbroken run would start a new line. A
        // combining mark does not, so it stays with the letter before it.
        const bool breakWord = !space && word >= alertNotesWordLength && !g_unichar_ismark(static_cast<gunichar>(c));
        const bool newLine = c == U'\n' || breakWord;
        // Tested before the character is added, so notes of exactly the maximum length appear
        // whole and only a further character brings the cut text. Inserted breaks count as lines
        // but not as characters.
        if (characters == maximumAlertNotesCharacters || (newLine && lines == maximumAlertNotesLines)) {
            shown += '\n';
            shown += alertNotesCutText;
            break;
        }
        if (newLine) ++lines;
        if (breakWord) {
            shown += '\n';
            word = 0;
        }
        shown.append(notes.substr(at, length));
        ++characters;
        // After an inserted break word is 0 and becomes 1 here, for the character that opens the
        // new line.
        word = space ? 0 : word + 1;
        at += length;
    }
    return shown;
}

void StandardUpdateUserDriver::showUpToDate(std::string_view runningVersion) {
    show(std::string(upToDateMessage), fmt::format("Version {} is the newest version available.", runningVersion));
}

void StandardUpdateUserDriver::showUpdateRefused(const UpdateItem& item, const NSError& error) {
    std::string informative = fmt::format("Installation refused: {}", error.localizedDescription);
    // Without notes the heading is left out as well.
    if (!item.notes.empty()) informative += fmt::format("\n\nRelease notes:\n{}", alertNotes(item.notes));
    show(fmt::format("Update {} available", item.displayVersionString), std::move(informative));
}

void StandardUpdateUserDriver::showCheckRefused(const NSError& error) {
    show(std::string(refusedCheckMessage), error.localizedDescription);
}

void StandardUpdateUserDriver::showCheckFailed(const NSError& error) {
    show(std::string(failedCheckMessage), error.localizedDescription);
}

void StandardUpdateUserDriver::show(std::string message, std::string informative) {
    auto alert = toolkit_.makeAlert();
    alert->setMessageText(std::move(message));
    alert->setInformativeText(std::move(informative));
    alert->addButton("OK");
    (void)alert->runModal();
}

}  // namespace platform
