#include "Platform/Runtime/Deadlines.h"

#include <algorithm>

namespace platform::rt {

void Deadlines::attach(std::function<void(asio::cancellation_type)> interrupt, Deadline deadline) {
    interrupt_ = std::move(interrupt);
    end_ = deadline;
    ended_ = End::None;
    // The first wait is for no later than a second from now, though nothing may be due
    // then: the steps a task bounds next usually end later than that, so the wait need
    // not be moved for each of them (every move is a cancel, an aborted completion and
    // a new wait), and most tasks end before it fires. When it fires early it only looks
    // and waits again for the earliest deadline.
    arm(std::min(deadline, timer_.now() + kFirstLook));
}

void Deadlines::detach() {
    interrupt_ = nullptr;
    end_ = Deadline::max();
    if (armed_ != Deadline::max()) timer_.cancel();
    armed_ = Deadline::max();
}

void Deadlines::arm(Deadline latest) {
    if (!interrupt_) return;
    Deadline earliest = ended_ == End::None ? std::min(end_, latest) : latest;
    for (const Scope* s = innermost_; s; s = s->outer) {
        if (!s->expired) earliest = std::min(earliest, s->deadline);
    }
    if (earliest >= armed_) return;
    armed_ = earliest;
    timer_.expiresAt(earliest);
    // The handler may run after this object is gone (the timer's end still calls it).
    timer_.asyncWait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->fire();
    });
}

void Deadlines::fire() {
    if (!interrupt_) return;
    armed_ = Deadline::max();
    const auto now = timer_.now();
    bool expired = false;
    for (Scope* s = innermost_; s; s = s->outer) {
        if (!s->expired && s->deadline <= now) expired = s->expired = true;
    }
    if (ended_ == End::None && end_ <= now) {
        finish(End::Expired);
        return;
    }
    if (expired) interrupt_(asio::cancellation_type::partial);
    arm();
}

void Deadlines::finish(End how) {
    if (ended_ != End::None) return;
    ended_ = how;
    if (armed_ != Deadline::max()) timer_.cancel();
    armed_ = Deadline::max();
    if (interrupt_) interrupt_(asio::cancellation_type::terminal);
}

bool Deadlines::insideExpired(const Scope* scope) const noexcept {
    for (; scope; scope = scope->outer) {
        if (scope->expired) return true;
    }
    return false;
}

}  // namespace platform::rt
