#pragma once
// Why flows end before their answers are written. The coordinator tells it
// every flow it closes while that flow still owes answers, with the rule that
// closed it; each rule gets at most one log line per 30 s of the coordinator's
// clock, and the line counts the flows and queries that rule ended since its
// last line, so a flood shows its scale without filling the log. Lines held
// back are written by a later note or tick once their 30 s have passed.
//
// Confined to the coordinator's queue; no lock of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace duskway {

class ProviderFlowEndLog {
public:
    static constexpr double lineInterval = 30;

    enum class Reason : std::uint8_t {
        failedAnswer,      // a query failed in the resolver core
        refusedQuery,      // the runtime owner refused a query at submission
        unfitAnswer,       // an answer too large for its UDP client could not be cut down
        framing,           // a length prefix out of range or more bytes than the flow may hold
        writeFailed,       // an answer could not be written
        noWriteTicket,     // the response gate gave no ticket for an answer
        queryDeadline,     // a query not written within its deadline
        idleDeadline,      // no input for the idle timeout
        lifetimeDeadline,  // the flow reached its lifetime
        sessionFailed,     // the clock went wrong or a write hung
        shutdown,          // the coordinator shut down
        generationChange,  // the response gate moved to a new generation
        transportEnded,    // the flow's own transport ended (the client went away, a read failed)
    };
    static constexpr std::size_t reasonCount = static_cast<std::size_t>(Reason::transportEnded) + 1;

    // The reason's word in the log, kebab-case.
    static std::string_view word(Reason reason) noexcept;

    // A flow closed by `reason` with `unanswered` queries it still owed.
    void note(Reason reason, std::size_t unanswered, double now);
    // Writes the lines held back whose 30 s have passed.
    void flush(double now);

private:
    struct Book {
        double nextLine = 0;
        bool logged = false;
        std::uint64_t flows = 0;
        std::uint64_t queries = 0;
    };
    void write(Reason reason, Book& book, double now);

    std::array<Book, reasonCount> books_{};
};

}  // namespace duskway
