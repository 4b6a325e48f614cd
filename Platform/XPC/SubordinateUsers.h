#pragma once
// Who a uid belongs to, so that what is counted per user is counted per person. A
// user who owns subordinate uid ranges (/etc/subuid, which Debian's adduser writes
// and newuidmap maps into a user namespace) shows up in SO_PEERCRED as any of those
// uids; each of them counts as the owner. A uid in no range is a person of its own,
// and so is each range whose owner this system does not know. A range that overlaps
// one starting before it is dropped, so each uid has one owner.
//
// The file is read again only when its identity (device, inode, size, mtime, ctime)
// has changed, which costs one stat() per lookup; a file over
// maximumFileBytes, or one that cannot be read, lists no ranges. One thread at a
// time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform {

// A uid's person: the owner's uid for a subordinate uid, the uid itself otherwise;
// a range of an unknown owner gets a key above every uid.
using PersonKey = std::uint64_t;

struct SubordinateRange {
    std::string_view owner;  // a user name or a numeric uid, as the file gives it
    uid_t first = 0;
    uid_t count = 0;
};

// The well-formed "owner:first:count" lines of the file's text; others are skipped.
std::vector<SubordinateRange> parseSubordinateRanges(std::string_view text);

class SubordinateUsers {
public:
    static constexpr std::size_t maximumFileBytes = 1024 * 1024;
    // The owner's uid from its name or number, nothing when this system has no such user.
    using ResolveOwner = std::function<std::optional<uid_t>(std::string_view owner)>;
    static std::optional<uid_t> systemOwner(std::string_view owner);

    SubordinateUsers() : SubordinateUsers("/etc/subuid") {}
    explicit SubordinateUsers(std::filesystem::path file, ResolveOwner resolve = systemOwner);

    PersonKey personOf(uid_t uid);

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        std::int64_t changed = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Range {
        uid_t first = 0;
        uid_t last = 0;
        PersonKey person = 0;
    };
    void refresh();
    void load();

    std::filesystem::path file_;
    ResolveOwner resolve_;
    std::optional<Stamp> loaded_;  // nothing: no file (or not yet looked at)
    bool looked_ = false;
    std::vector<Range> ranges_;  // sorted by first uid
};

}  // namespace platform
