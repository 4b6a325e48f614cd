/*
 * Tallies flows that end while still owing answers and turns the tallies into log lines at a
 * limited rate. A note adds to the book of its reason and writes at once if that reason has no
 * line yet or its interval has run out; otherwise the counts wait for a later note or flush.
 * Writing empties the book, so a flow is counted in one line only. Times come from the caller and
 * are compared with stored ones, so they must all be read from one clock.
 */
#include "DuskwayProvider/ProviderFlowEndLog.h"

#include <limits>

#include "Platform/Log/Log.h"

namespace duskway {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger("io.ombrix.duskway", "DNSProxy");
    return logger;
}

std::string_view meaning(ProviderFlowEndLog::Reason reason) noexcept {
    using Reason = ProviderFlowEndLog::Reason;
    switch (reason) {
        case Reason::failedAnswer: return "a query failed in the resolver, which ends its flow and cancels the rest";
        case Reason::refusedQuery: return "the runtime refused a query at admission";
        case Reason::unfitAnswer: return "an answer too large for its UDP client could not be truncated";
        case Reason::framing: return "a length prefix out of range or more bytes than a flow may hold";
        case Reason::writeFailed: return "an answer could not be written to the client";
        case Reason::noWriteTicket: return "no write ticket for an answer";
        case Reason::queryDeadline: return "a query was not answered within its deadline";
        case Reason::idleDeadline: return "no input within the idle timeout";
        case Reason::lifetimeDeadline: return "the flow reached its lifetime";
        case Reason::sessionFailed: return "the session failed";
        case Reason::shutdown: return "the proxy shut down";
        case Reason::generationChange: return "the answers' generation changed";
        case Reason::transportEnded: return "the client's flow ended";
    }
    return "unknown";
}

// Saturates instead of wrapping round: with the counter 5 below its maximum and an amount of 9,
// room is 5 and the counter stops at the maximum.
void add(std::uint64_t& counter, std::uint64_t amount) {
    const auto room = std::numeric_limits<std::uint64_t>::max() - counter;
    counter += amount < room ? amount : room;
}

}  // namespace

std::string_view ProviderFlowEndLog::word(Reason reason) noexcept {
    switch (reason) {
        case Reason::failedAnswer: return "failed-answer";
        case Reason::refusedQuery: return "refused-query";
        case Reason::unfitAnswer: return "unfit-answer";
        case Reason::framing: return "framing";
        case Reason::writeFailed: return "write-failed";
        case Reason::noWriteTicket: return "no-write-ticket";
        case Reason::queryDeadline: return "query-deadline";
        case Reason::idleDeadline: return "idle-deadline";
        case Reason::lifetimeDeadline: return "lifetime-deadline";
        case Reason::sessionFailed: return "session-failed";
        case Reason::shutdown: return "shutdown";
        case Reason::generationChange: return "generation-change";
        case Reason::transportEnded: return "transport-ended";
    }
    return "unknown";
}

void ProviderFlowEndLog::note(Reason reason, std::size_t unanswered, double now) {
    // The reason's value is the index, so the enumerators must run from zero without gaps, and the
    // last one sizes the array.
    auto& book = books_[static_cast<std::size_t>(reason)];
    add(book.flows, 1);
    add(book.queries, unanswered);
    // A first note at 100 is written at once and sets nextLine to 130. A note at 110 is then only
    // counted, and one at 130 writes a line for both flows.
    if (!book.logged || now >= book.nextLine) write(reason, book, now);
}

void ProviderFlowEndLog::flush(double now) {
    for (std::size_t i = 0; i < books_.size(); ++i) {
        auto& book = books_[i];
        // No need to test `logged`: a reason's first note is written at once, so counts still held
        // imply an earlier line.
        if (book.flows > 0 && now >= book.nextLine) write(static_cast<Reason>(i), book, now);
    }
}

void ProviderFlowEndLog::write(Reason reason, Book& book, double now) {
    log().log("DNS flows ended before their answers: {} ({}); {} flows with {} queries unanswered since the last "
              "line of this reason, one line per reason per 30s",
              word(reason), meaning(reason), book.flows, book.queries);
    book.logged = true;
    // Counted from this line rather than from the old deadline, so a late line still keeps the
    // full distance to the next.
    book.nextLine = now + lineInterval;
    book.flows = 0;
    book.queries = 0;
}

}  // namespace duskway
