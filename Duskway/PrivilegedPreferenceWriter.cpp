/*
 * Turns a save or a removal of the preference into one run of the helper and the helper's ending
 * into an Expected result. Encoding comes first in save(), so a record that cannot be encoded
 * fails before a process is started. Both operations then meet in runHelper(), which separates a
 * run that failed, a child without an exit status, and a child that exited; failure() translates
 * only the last of these.
 */
#include "Duskway/PrivilegedPreferenceWriter.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "Duskway/PreferenceWriterHelper.h"
#include "Platform/Process/ChildProcess.h"

#ifndef DUSKWAY_PREFERENCE_WRITER
#define DUSKWAY_PREFERENCE_WRITER "/usr/local/libexec/duskway/duskway-preference-writer"
#endif

extern char** environ;

namespace duskway {

namespace {

using platform::DNSProxyPreferenceError;
using Kind = DNSProxyPreferenceError::Kind;

// pkexec answers 126 when the user dismissed its prompt, and in some releases
// also when polkit said no; 127 when authorization could not be obtained (or
// the program it was to run does not exist). Either way nothing ran as root.
DNSProxyPreferenceError failure(int status, const std::string& output, const std::filesystem::path& helper) {
    using Helper = PreferenceWriterHelper;
    // A status in this range carries the store's failure kind as an offset: statusStoreFailure + 2
    // becomes the Kind whose value is 2. Reordering Kind therefore changes what a status means,
    // and the helper must number the kinds the same way. Only the kind and the last output line
    // come back, so the code is 0.
    if (status >= Helper::statusStoreFailure && status <= Helper::statusStoreFailureLast) {
        return {static_cast<Kind>(status - Helper::statusStoreFailure), 0, platform::lastOutputLine(output)};
    }
    std::error_code ignored;
    switch (status) {
        case PrivilegedPreferenceWriter::statusNotAuthorized:
            return {Kind::notAuthorized, 0, "authorization refused or its prompt dismissed"};
        case PrivilegedPreferenceWriter::statusNotFound:
            // Status 127 has two causes, so the helper's path is looked up to tell them apart. The
            // error_code overload reports a failed lookup without throwing.
            if (!std::filesystem::exists(helper, ignored)) {
                return {Kind::fileAccess, ENOENT, "the preference writer is not installed"};
            }
            return {Kind::notAuthorized, 0, "authorization not obtained: " + platform::lastOutputLine(output)};
        case Helper::statusRefused: return {Kind::unsupportedValue, 0, platform::lastOutputLine(output)};
        default: return {Kind::fileAccess, 0, "preference writer failed: " + platform::lastOutputLine(output)};
    }
}

}  // namespace

std::filesystem::path PrivilegedPreferenceWriter::installedHelper() { return DUSKWAY_PREFERENCE_WRITER; }

PrivilegedPreferenceWriter::PrivilegedPreferenceWriter(std::filesystem::path launcher, std::filesystem::path helper,
                                                       double timeoutSeconds)
    : launcher_(std::move(launcher)), helper_(std::move(helper)), timeoutSeconds_(timeoutSeconds) {}

Expected<void, DNSProxyPreferenceError> PrivilegedPreferenceWriter::save(
    const platform::DNSProxyPreference& preference) const {
    auto text = platform::DNSProxyPreferenceCoding::encode(preference);
    if (!text) return unexpected(text.error());
    return runHelper({"save", std::move(*text)});
}

Expected<void, DNSProxyPreferenceError> PrivilegedPreferenceWriter::remove() const { return runHelper({"remove"}); }

Expected<void, DNSProxyPreferenceError> PrivilegedPreferenceWriter::runHelper(
    std::vector<std::string> arguments) const {
    // The launcher takes the program to run as its first argument, so {"save", text} becomes
    // helper path, "save", text.
    arguments.insert(arguments.begin(), helper_.string());
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    // The steady clock keeps a change of the wall clock from moving the deadline, and the cast
    // from double keeps fractions: 0.5 stays half a second.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds_));
    auto run = platform::runToEnd(launcher_, arguments, environment, deadline);
    if (!run) return unexpected(DNSProxyPreferenceError{Kind::fileAccess, 0, run.error()});
    const auto status = platform::exitedStatus(run->ended);
    // Without an exit status there is nothing for failure() to translate, so the description of
    // the ending becomes the message.
    if (!status) return unexpected(DNSProxyPreferenceError{Kind::fileAccess, 0, "preference writer " + run->ended});
    if (*status == PreferenceWriterHelper::statusDone) return {};
    return unexpected(failure(*status, run->output, helper_));
}

}  // namespace duskway
