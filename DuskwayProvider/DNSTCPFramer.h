#pragma once
// Cuts the byte stream of a DNS-over-TCP flow into messages. Each message on the
// wire is preceded by its length as a big-endian 16-bit number; the framer keeps
// what has arrived, cuts out every complete message and holds the messages until
// the coordinator takes them. It bounds what it holds, refuses lengths outside the
// DNS message range, and once it has failed it stays failed and empty.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "Platform/DNS/Message.h"
#include "base/expected.h"

namespace duskway {

class DNSTCPFramer {
public:
    // The smallest DNS message is its 12-byte header.
    static constexpr std::size_t minimumMessageBytes = platform::dns::kHeaderLength;
    static constexpr std::size_t largestMessageBytes = platform::dns::kMaxMessageLength;
    static constexpr std::size_t defaultMaximumBufferedBytes = 131074;

    struct Failure {
        // Kept in this order.
        enum class Kind : std::uint8_t { invalidLength, invalidLimits, bufferOverflow, failed };

        Kind kind;
        // The length read from the prefix; only for invalidLength.
        int length = 0;

        static Failure invalidLength(int length) { return {Kind::invalidLength, length}; }
        static Failure invalidLimits() { return {Kind::invalidLimits}; }
        static Failure bufferOverflow() { return {Kind::bufferOverflow}; }
        static Failure failed() { return {Kind::failed}; }
        bool operator==(const Failure&) const = default;
    };

    // Fails with invalidLimits unless 12 <= maximumMessageBytes <= 65,535 and
    // maximumBufferedBytes >= 14 (the smallest message with its prefix).
    static Expected<DNSTCPFramer, Failure> make(std::size_t maximumMessageBytes = largestMessageBytes,
                                                std::size_t maximumBufferedBytes = defaultMaximumBufferedBytes);

    // Adds received bytes and cuts out every complete message. A failure empties
    // the framer, including messages cut earlier in the same call.
    Expected<void, Failure> append(std::span<const std::uint8_t> data);

    // The oldest complete message, without its prefix.
    std::optional<std::vector<std::uint8_t>> popMessage();

    // The size of the message popMessage() would return, so that a caller can
    // check its own budget before it takes the message.
    std::optional<std::size_t> frontMessageSize() const;

    std::size_t maximumMessageBytes() const noexcept { return maximumMessageBytes_; }
    std::size_t maximumBufferedBytes() const noexcept { return maximumBufferedBytes_; }
    // Bytes held: the unfinished rest plus the queued messages (their prefixes are gone).
    std::size_t retainedBytes() const noexcept { return partial_.size() + queuedBytes_; }
    std::size_t queuedMessageCount() const noexcept { return messages_.size(); }
    std::size_t queuedBytes() const noexcept { return queuedBytes_; }
    std::size_t partialBytes() const noexcept { return partial_.size(); }
    bool isFailed() const noexcept { return isFailed_; }

private:
    DNSTCPFramer(std::size_t maximumMessageBytes, std::size_t maximumBufferedBytes)
        : maximumMessageBytes_(maximumMessageBytes), maximumBufferedBytes_(maximumBufferedBytes) {}

    Unexpected<Failure> fail(Failure failure);

    std::size_t maximumMessageBytes_;
    std::size_t maximumBufferedBytes_;
    std::vector<std::uint8_t> partial_;
    std::deque<std::vector<std::uint8_t>> messages_;
    std::size_t queuedBytes_ = 0;
    bool isFailed_ = false;
};

}  // namespace duskway
