/*
 * Keeps open alerts in a map keyed by rising ids: open() adds an entry, destroying its handle
 * removes it, and closeAll() marks the entries closed before asking each alert to close.
 */
#include "Platform/AppKit/NSAlertSessions.h"

#include <utility>
#include <vector>

namespace platform {

// The emptied source no longer erases the entry, so moving the handle out of open() keeps the
// alert listed.
NSAlertSessions::Session::Session(Session&& other) noexcept
    : sessions_(std::exchange(other.sessions_, nullptr)), id_(other.id_) {}

NSAlertSessions::Session::~Session() {
    if (sessions_) sessions_->open_.erase(id_);
}

bool NSAlertSessions::Session::closed() const {
    if (!sessions_) return false;
    const auto found = sessions_->open_.find(id_);
    return found != sessions_->open_.end() && found->second.closed;
}

std::optional<NSAlertSessions::Session> NSAlertSessions::open(Close close) {
    if (refusesAlerts()) return std::nullopt;
    const std::uint64_t id = nextId_++;
    open_.emplace(id, Entry{std::move(close), false});
    return Session(*this, id);
}

void NSAlertSessions::closeAll() {
    ended_ = true;
    // The innermost alert first, as the nested loops unwind; a close only asks,
    // so no session ends while this runs.
    std::vector<Close> closes;
    // With alerts 1, 2 and 3 open this collects 3, 2, 1; entries already marked are not asked
    // twice.
    for (auto entry = open_.rbegin(); entry != open_.rend(); ++entry) {
        if (entry->second.closed) continue;
        entry->second.closed = true;
        closes.push_back(entry->second.close);
    }
    for (const auto& close : closes) {
        if (close) close();
    }
}

}  // namespace platform
