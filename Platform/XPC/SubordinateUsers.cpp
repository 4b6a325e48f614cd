/*
 * Finds the person a uid counts as by a binary search over ranges read from a file. Each lookup
 * first compares the file's stamp with the last one seen and loads again only when they differ.
 * Loading parses the text, resolves the owners, sorts the ranges and drops overlapping ones,
 * because the search needs them sorted and disjoint. A lookup may replace the cached ranges, so
 * lookups on one object must not overlap.
 */
#include "Platform/XPC/SubordinateUsers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace platform {
namespace {

// Takes only a whole decimal number that fits a uid: "12x" leaves characters unread and fails, as
// do a sign, a leading space and an empty text.
std::optional<uid_t> number(std::string_view text) {
    uid_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The whole file through one descriptor, so that its stamp and its text agree;
// nothing when it cannot be read or holds more than `limit`.
std::optional<std::string> readWhole(int fd, std::size_t limit) {
    std::string text;
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        // Counts the bytes really read, since the file may have grown after its size was checked.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Uids have 32 bits, so keys from 2^32 upwards equal no uid. Adding a range's first uid keeps the
// ranges of unknown owners apart from each other.
constexpr PersonKey unknownOwnerKeys = PersonKey{1} << 32;

}  // namespace

// The owners in the result are views into `text`, which must outlive them.
std::vector<SubordinateRange> parseSubordinateRanges(std::string_view text) {
    std::vector<SubordinateRange> ranges;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = text.substr(start, end - start);
        start = end + 1;
        const auto firstColon = line.find(':');
        // Without a first colon the search starts at the line's end and finds nothing, so the line
        // is skipped below.
        const auto secondColon = line.find(':', firstColon == std::string_view::npos ? line.size() : firstColon + 1);
        if (firstColon == 0 || firstColon == std::string_view::npos || secondColon == std::string_view::npos) continue;
        const auto first = number(line.substr(firstColon + 1, secondColon - firstColon - 1));
        const auto count = number(line.substr(secondColon + 1));
        if (!first || !count || *count == 0) continue;
        // A range past the last uid is cut to it.
        const uid_t room = std::numeric_limits<uid_t>::max() - *first;
        // Works with count - 1 so that nothing wraps: first 4294967290 with count 10 leaves room
        // 5, so the count becomes min(9, 5) + 1 = 6.
        ranges.push_back({line.substr(0, firstColon), *first, std::min<uid_t>(*count - 1, room) + 1});
    }
    return ranges;
}

std::optional<uid_t> SubordinateUsers::systemOwner(std::string_view owner) {
    // Digits are taken as a uid without looking the user up.
    if (auto uid = number(owner)) return uid;
    const std::string name(owner);
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // An unknown name returns 0 with `found` null. An error, such as an entry too long for the
    // buffer, also counts as no such user.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

SubordinateUsers::SubordinateUsers(std::filesystem::path file, ResolveOwner resolve)
    : file_(std::move(file)), resolve_(std::move(resolve)) {}

PersonKey SubordinateUsers::personOf(uid_t uid) {
    refresh();
    // The ranges are disjoint: only the last one that starts at or below the uid can hold it.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                                  [](uid_t value, const Range& range) { return value < range.first; });
    // With the ranges 100000 to 165535 and 200000 to 265535, uid 170000 finds the first range,
    // lies above its last uid and so stays its own person.
    if (after == ranges_.begin() || uid > std::prev(after)->last) return uid;
    return std::prev(after)->person;
}

void SubordinateUsers::refresh() {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        ranges_.clear();
        loaded_.reset();
        looked_ = true;
        return;
    }
    const Stamp stamp{info.st_dev, info.st_ino, info.st_size,
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
    if (looked_ && loaded_ == stamp) return;
    looked_ = true;
    // The stamp was taken before the file is opened, so a change in between shows as a difference
    // at the next lookup. It is kept when loading fails, which avoids a new attempt until the file
    // changes.
    loaded_ = stamp;
    load();
}

void SubordinateUsers::load() {
    ranges_.clear();
    duskway::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > maximumFileBytes) {
        return;
    }
    const auto text = readWhole(fd.get(), maximumFileBytes);
    if (!text) return;
    for (const auto& range : parseSubordinateRanges(*text)) {
        const auto owner = resolve_ ? resolve_(range.owner) : std::nullopt;
        const PersonKey person = owner ? PersonKey{*owner} : unknownOwnerKeys + range.first;
        // Cannot wrap, because parsing has cut the count to the last uid.
        ranges_.push_back({range.first, static_cast<uid_t>(range.first + (range.count - 1)), person});
    }
    // Stable, so of two ranges with the same first uid the one earlier in the file is kept.
    std::stable_sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    // A range that overlaps one starting before it adds nothing: its shared uids count with the earlier one.
    std::vector<Range> disjoint;
    for (const auto& range : ranges_) {
        // The whole range goes, not just the shared part: after 100 to 199, a range 150 to 249 is
        // dropped and uid 220 is its own person.
        if (!disjoint.empty() && range.first <= disjoint.back().last) continue;
        disjoint.push_back(range);
    }
    ranges_ = std::move(disjoint);
}

}  // namespace platform
