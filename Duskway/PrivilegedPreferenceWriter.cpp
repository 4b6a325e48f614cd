#include "Duskway/PrivilegedPreferenceWriter.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "Duskway/PreferenceWriterHelper.h"
#include "Platform/Tor/ChildProcess.h"

#ifndef DUSKWAY_PREFERENCE_WRITER
#define DUSKWAY_PREFERENCE_WRITER "/usr/local/libexec/duskway/duskway-preference-writer"
#endif

extern char** environ;

namespace duskway {

namespace {

using platform::DNSProxyPreferenceError;
using Kind = DNSProxyPreferenceError::Kind;

DNSProxyPreferenceError failure(int status, const std::string& output) {
    using Helper = PreferenceWriterHelper;
    if (status >= Helper::statusStoreFailure && status <= Helper::statusStoreFailureLast) {
        return {static_cast<Kind>(status - Helper::statusStoreFailure), 0, torclient::lastOutputLine(output)};
    }
    switch (status) {
        case PrivilegedPreferenceWriter::statusNotAuthorized:
            return {Kind::fileAccess, EACCES, "not authorized to change the DNS-proxy preference"};
        case PrivilegedPreferenceWriter::statusNotFound:
            return {Kind::fileAccess, ENOENT, "the preference writer is not installed"};
        case Helper::statusRefused: return {Kind::unsupportedValue, 0, torclient::lastOutputLine(output)};
        default: return {Kind::fileAccess, 0, "preference writer failed: " + torclient::lastOutputLine(output)};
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
    arguments.insert(arguments.begin(), helper_.string());
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds_));
    auto run = torclient::runToEnd(launcher_, arguments, environment, deadline);
    if (!run) return unexpected(DNSProxyPreferenceError{Kind::fileAccess, 0, run.error()});
    const auto status = torclient::exitedStatus(run->ended);
    if (!status) return unexpected(DNSProxyPreferenceError{Kind::fileAccess, 0, "preference writer " + run->ended});
    if (*status == PreferenceWriterHelper::statusDone) return {};
    return unexpected(failure(*status, run->output));
}

}  // namespace duskway
