/*
 * Turns stream chunks of any size into whole DNS messages. Received bytes collect in partial_,
 * append() moves each completed body to messages_, and popMessage() hands them out oldest first;
 * queuedBytes_ follows the queue, so that both stores count against one buffer limit.
 */
#include "DuskwayProvider/DNSTCPFramer.h"

namespace duskway {

namespace {
constexpr std::size_t prefixBytes = 2;
}

Expected<DNSTCPFramer, DNSTCPFramer::Failure> DNSTCPFramer::make(std::size_t maximumMessageBytes,
                                                                 std::size_t maximumBufferedBytes) {
    if (maximumMessageBytes < minimumMessageBytes || maximumMessageBytes > largestMessageBytes ||
        maximumBufferedBytes < minimumMessageBytes + prefixBytes) {
        return unexpected(Failure::invalidLimits());
    }
    return DNSTCPFramer(maximumMessageBytes, maximumBufferedBytes);
}

Unexpected<DNSTCPFramer::Failure> DNSTCPFramer::fail(Failure failure) {
    isFailed_ = true;
    partial_ = {};
    messages_ = {};
    queuedBytes_ = 0;
    return unexpected(failure);
}

Expected<void, DNSTCPFramer::Failure> DNSTCPFramer::append(std::span<const std::uint8_t> data) {
    if (isFailed_) return unexpected(Failure::failed());
    // The subtraction cannot wrap: nothing gets past this test that would exceed the limit, and
    // cutting only lowers the retained count by the dropped prefixes. The test comes before
    // cutting, so a chunk too big for the room left fails even if it would complete messages.
    if (maximumBufferedBytes_ - retainedBytes() < data.size()) return fail(Failure::bufferOverflow());

    partial_.insert(partial_.end(), data.begin(), data.end());
    std::size_t offset = 0;
    while (partial_.size() - offset >= prefixBytes) {
        // Prefix bytes 0x01 0x02 give 258, so the message is cut once 260 bytes from offset are
        // there.
        const std::size_t length = (std::size_t{partial_[offset]} << 8) | partial_[offset + 1];
        if (length < minimumMessageBytes || length > maximumMessageBytes_) {
            return fail(Failure::invalidLength(static_cast<int>(length)));
        }
        if (partial_.size() - offset - prefixBytes < length) break;
        const auto body = partial_.begin() + static_cast<std::ptrdiff_t>(offset + prefixBytes);
        messages_.emplace_back(body, body + static_cast<std::ptrdiff_t>(length));
        queuedBytes_ += length;
        offset += prefixBytes + length;
    }
    // One move of the unfinished rest per call, however many messages were cut.
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::optional<std::vector<std::uint8_t>> DNSTCPFramer::popMessage() {
    if (messages_.empty()) return std::nullopt;
    std::vector<std::uint8_t> message = std::move(messages_.front());
    messages_.pop_front();
    queuedBytes_ -= message.size();
    return message;
}

std::optional<std::size_t> DNSTCPFramer::frontMessageSize() const {
    if (messages_.empty()) return std::nullopt;
    return messages_.front().size();
}

}  // namespace duskway
