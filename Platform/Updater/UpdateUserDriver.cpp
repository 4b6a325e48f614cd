#include "Platform/Updater/UpdateUserDriver.h"

#include <string>

#include <fmt/format.h>

namespace platform {

void StandardUpdateUserDriver::showUpToDate(std::string_view runningVersion) {
    show(std::string(upToDateMessage), fmt::format("Version {} is the newest version available.", runningVersion));
}

void StandardUpdateUserDriver::showUpdateRefused(const UpdateItem& item, const NSError& error) {
    std::string informative = fmt::format("Installation refused: {}", error.localizedDescription);
    if (!item.notes.empty()) informative += fmt::format("\n\nRelease notes:\n{}", item.notes);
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
