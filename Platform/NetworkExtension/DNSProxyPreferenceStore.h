#pragma once
// The file that holds the machine's DNS-proxy preference.
//
// Whoever can change this file decides where the machine's DNS goes, so a reader
// trusts it only when both the file and its folder belong to root or to the
// reading process's own user and neither is writable by group or others; an
// untrusted file is reported as such, and callers treat it as no preference.
// Writers replace the file atomically (temporary file, flush, rename, flush of
// the folder) while holding the lock file beside it, so a reader never sees half a
// file and two writers never interleave. The lock file is the writer's user's
// alone (mode 0600): whoever can open a file can flock it, and nobody else may
// hold writers up. Readers and the watcher take no lock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/NetworkExtension/DNSProxyPreference.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace platform {

class DNSProxyPreferenceStore {
public:
    static constexpr std::string_view defaultSystemRoot = "/var/lib/duskway";
    static constexpr std::string_view systemRootVariable = "DUSKWAY_SYSTEM_ROOT";
    static constexpr std::string_view fileName = "dns-proxy.json";
    static constexpr std::string_view lockFileName = "dns-proxy.json.lock";
    static constexpr std::size_t maximumBytes = 1 << 20;
    static constexpr double defaultLockTimeoutSeconds = 5.0;

    // $DUSKWAY_SYSTEM_ROOT when it names an absolute folder, else /var/lib/duskway.
    static std::filesystem::path systemRoot();
    // Root and the effective user of this process.
    static std::vector<uid_t> defaultTrustedOwners();

    explicit DNSProxyPreferenceStore(std::filesystem::path root,
                                     std::vector<uid_t> trustedOwners = defaultTrustedOwners(),
                                     double lockTimeoutSeconds = defaultLockTimeoutSeconds);

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path file() const { return root_ / fileName; }

    // Which save a reading came from: every save replaces the file, so a new save
    // is told apart from a re-read of the old one even when the values are equal.
    struct Revision {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        friend bool operator==(const Revision&, const Revision&) = default;
    };
    struct Saved {
        DNSProxyPreference preference;
        Revision revision;
    };

    // The saved preference; nothing when none is saved (no folder, no file).
    duskway::Expected<std::optional<DNSProxyPreference>, DNSProxyPreferenceError> load() const;
    duskway::Expected<std::optional<Saved>, DNSProxyPreferenceError> loadSaved() const;

    // Replaces the saved preference. The folder is made (mode 0755) when it is
    // missing and its parent exists; the file is readable by everyone (mode 0644)
    // and writable only by its writer.
    duskway::Expected<void, DNSProxyPreferenceError> save(const DNSProxyPreference& preference) const;

    // Removes the saved preference; removing none succeeds.
    duskway::Expected<void, DNSProxyPreferenceError> remove() const;

    // The writers' lock, held until it goes: meanwhile no other writer saves or
    // removes (they wait, then fail with lockTimeout). For a writer that decides
    // on what is saved and then works for a while. The folder is made when
    // missing, as by save().
    class WriterLock {
    public:
        WriterLock(duskway::UniqueFd folder, duskway::UniqueFd lock)
            : folder_(std::move(folder)), lock_(std::move(lock)) {}

    private:
        duskway::UniqueFd folder_;
        duskway::UniqueFd lock_;
    };
    duskway::Expected<WriterLock, DNSProxyPreferenceError> lockWriters() const;

private:
    std::filesystem::path root_;
    std::vector<uid_t> trustedOwners_;
    double lockTimeoutSeconds_;
};

}  // namespace platform
