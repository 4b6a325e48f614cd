/*
 * Presents one accepted TCP connection as a pair of asynchronous read and write sides. Provider
 * calls may come from any thread and are posted to the I/O thread, where the flags and counters
 * are used without locks. There, one read and one write may be pending at a time. Closing a side
 * sets its flag and cancels its pending operation, whose handler then calls advanceClose() again,
 * so the end of stream, the drain and finish() follow in order. Alongside, the flow counts
 * length-prefixed messages read against writes completed, to tell the listener when it is idle.
 */
#include "Platform/NetworkExtension/LoopbackTCPFlow.h"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace platform {

// The timers use context_, as the parameter has been moved from by then; this relies on context_
// being declared before them.
LoopbackTCPFlow::LoopbackTCPFlow(std::shared_ptr<FlowListenerContext> context, asio::ip::tcp::socket socket,
                                 NWEndpoint client, Limits limits, ListenerFlowHooks hooks)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      client_(std::move(client)),
      limits_(limits),
      hooks_(std::move(hooks)),
      writeTimer_(context_->io()),
      drainTimer_(context_->io()) {}

std::shared_ptr<LoopbackTCPFlow> LoopbackTCPFlow::self() {
    return std::static_pointer_cast<LoopbackTCPFlow>(shared_from_this());
}

// --- calls from the provider, any thread ---

void LoopbackTCPFlow::openWithLocalEndpoint(std::optional<NWEndpoint>, NEFlowCompletion completion) {
    postOrRefuse(
        *context_, std::move(completion),
        [self = self()](NEFlowCompletion done) {
            // Checked on the I/O thread because these flags are plain bools. The connection
            // already exists, so opening does no socket work.
            if (self->limits_.failOpen || self->readClosed_ || self->done_) {
                done(NEAppProxyFlowError::notConnected);
            } else {
                done(std::nullopt);
            }
        },
        [](NEFlowCompletion done) { done(NEAppProxyFlowError::notConnected); });
}

void LoopbackTCPFlow::readData(ReadCompletion completion) {
    postOrRefuse(
        *context_, std::move(completion), [self = self()](ReadCompletion done) { self->read(std::move(done)); },
        [](ReadCompletion done) { done(std::nullopt, NEAppProxyFlowError::notConnected); });
}

void LoopbackTCPFlow::writeData(NEFlowData data, NEFlowCompletion completion) {
    // The bytes move into shared storage because the asynchronous write needs them to stay in
    // place until its handler has run.
    postOrRefuse(
        *context_, std::move(completion),
        [self = self(), data = std::make_shared<NEFlowData>(std::move(data))](NEFlowCompletion done) {
            self->write(data, std::move(done));
        },
        [](NEFlowCompletion done) { done(NEAppProxyFlowError::notConnected); });
}

void LoopbackTCPFlow::closeReadWithError(NEFlowError) {
    std::function<void()> job = [self = self()] {
        self->release();
        self->closeRead();
    };
    (void)context_->post(job);
}

void LoopbackTCPFlow::closeWriteWithError(NEFlowError) {
    std::function<void()> job = [self = self()] {
        self->release();
        self->closeWrite();
    };
    (void)context_->post(job);
}

// --- I/O thread ---

void LoopbackTCPFlow::read(ReadCompletion completion) {
    if (readClosed_ || done_) return completion(std::nullopt, NEAppProxyFlowError::notConnected);
    if (reading_) return completion(std::nullopt, NEAppProxyFlowError::readAlreadyPending);
    if (idleEnded_) return completion(NEFlowData{}, std::nullopt);
    reading_ = true;
    auto buffer = std::make_shared<NEFlowData>(kMaximumReadBytes);
    socket_.async_read_some(
        asio::buffer(*buffer),
        asio::bind_cancellation_slot(readCancel_.slot(), [self = self(), buffer, completion = std::move(completion)](
                                                             const std::error_code& error, std::size_t bytes) mutable {
            // Cleared before the completion runs and before advanceClose(), which would otherwise
            // still see a read pending and never start the drain.
            self->reading_ = false;
            // A read still pending when the flow closed reports a failure,
            // even if its bytes had already arrived.
            if (self->readClosed_) {
                completion(std::nullopt, NEAppProxyFlowError::aborted);
            } else if (error == asio::error::eof || (error && self->idleEnded_)) {
                completion(NEFlowData{}, std::nullopt);
            } else if (error) {
                completion(std::nullopt, flowError(error));
            } else {
                // Bytes that beat the listener's end are still a query to answer.
                buffer->resize(bytes);
                // Counted before the buffer is moved away, and before the provider can answer what
                // it holds.
                self->countMessages(*buffer, bytes);
                completion(std::move(*buffer), std::nullopt);
            }
            self->advanceClose();
        }));
    // Idleness requires a pending read, so it can first be reported once the read has started.
    reportIdle();
}

// Parsing state survives between reads, since a message may be split anywhere. If one read ends
// after prefix byte 0 and the next brings 29 and 20 more bytes, the length is 0 << 8 | 29 = 29,
// and 9 bytes stay outstanding, so the flow is not idle.
void LoopbackTCPFlow::countMessages(const NEFlowData& data, std::size_t bytes) {
    lastActivity_ = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (at < bytes) {
        if (messageBytesLeft_ > 0) {
            const auto taken = std::min(messageBytesLeft_, bytes - at);
            messageBytesLeft_ -= taken;
            at += taken;
            if (messageBytesLeft_ == 0) ++messagesRead_;
        } else if (prefixBytesSeen_ == 0) {
            prefixHigh_ = data[at++];
            prefixBytesSeen_ = 1;
        } else {
            messageBytesLeft_ = static_cast<std::size_t>(prefixHigh_) << 8 | data[at++];
            prefixBytesSeen_ = 0;
            // An empty message never reaches the branch above that counts finished ones, so it is
            // counted here.
            if (messageBytesLeft_ == 0) ++messagesRead_;
        }
    }
}

// Idle: the provider waits for input that has not come, no answer is being
// written, and every message it read has its answer. Input that has come but
// that the pending read has not taken yet (the I/O thread was busy) is not
// "not come": ending the flow then would drop a query its client already sent.
bool LoopbackTCPFlow::idle() const {
    // Each successful write counts as one answer, whatever its size: two queries read and one
    // write done give 1 < 2, so not idle.
    if (done_ || readClosed_ || writeClosed_ || idleEnded_ || !reading_ || writing_ || messageBytesLeft_ != 0 ||
        prefixBytesSeen_ != 0 || answersWritten_ < messagesRead_) {
        return false;
    }
    std::error_code error;
    return socket_.available(error) == 0 && !error;
}

void LoopbackTCPFlow::reportIdle() {
    if (idle() && hooks_.idle) hooks_.idle();
}

void LoopbackTCPFlow::endIdle() {
    // Looked at again because input may have come since the listener was told.
    if (!idle()) return;
    // Set before the cancellation, so that the read's handler reports an end of stream instead of
    // an error.
    idleEnded_ = true;
    readCancel_.emit(asio::cancellation_type::terminal);
}

void LoopbackTCPFlow::write(std::shared_ptr<NEFlowData> data, NEFlowCompletion completion) {
    if (writeClosed_ || broken_ || done_) return completion(NEAppProxyFlowError::notConnected);
    // A second write would mix its bytes with those of the first on the stream.
    if (writing_) return completion(NEAppProxyFlowError::invalidArgument);
    writing_ = true;
    writeTimedOut_ = false;
    const auto number = ++writeNumber_;
    writeTimer_.expires_after(limits_.writeTimeout);
    writeTimer_.async_wait([self = self(), number](const std::error_code& error) {
        // An expiry already queued when the timer is cancelled still arrives without an error. The
        // number keeps the expiry of write 4 from cutting off write 5.
        if (error || !self->writing_ || number != self->writeNumber_) return;
        self->writeTimedOut_ = true;
        self->writeCancel_.emit(asio::cancellation_type::terminal);
    });
    asio::async_write(
        socket_, asio::buffer(*data),
        asio::bind_cancellation_slot(writeCancel_.slot(), [self = self(), data, completion = std::move(completion)](
                                                              const std::error_code& error, std::size_t) mutable {
            self->writing_ = false;
            self->writeTimer_.cancel();
            // Timeout and close both cancel the write in the same way, so the flags, not the
            // error, tell which it was.
            if (self->writeTimedOut_) {
                // Part of the message may have gone out: the stream cannot carry another.
                self->broken_ = true;
                completion(NEAppProxyFlowError::timedOut);
            } else if (self->writeClosed_) {
                completion(NEAppProxyFlowError::aborted);
            } else if (error) {
                self->broken_ = true;
                completion(flowError(error));
            } else {
                ++self->answersWritten_;
                self->lastActivity_ = std::chrono::steady_clock::now();
                completion(std::nullopt);
            }
            self->advanceClose();
            self->reportIdle();
        }));
}

void LoopbackTCPFlow::closeRead() {
    if (readClosed_) return;
    readClosed_ = true;
    if (reading_) readCancel_.emit(asio::cancellation_type::terminal);
    advanceClose();
}

void LoopbackTCPFlow::closeWrite() {
    if (writeClosed_) return;
    writeClosed_ = true;
    // Output still being written is cut off, not flushed; its completion gets aborted.
    if (writing_) writeCancel_.emit(asio::cancellation_type::terminal);
    advanceClose();
}

void LoopbackTCPFlow::refuse() {
    // With output still open this starts no shutdown; closeWrite() then sets the closing steps
    // going.
    closeRead();
    closeWrite();
}

// Once output is closed and no write is pending, the client gets its end of
// stream; once input is closed too and no read is pending, drain and close.
void LoopbackTCPFlow::advanceClose() {
    if (done_ || draining_ || !writeClosed_ || writing_) return;
    if (!shutDownSending_) {
        shutDownSending_ = true;
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    if (!readClosed_ || reading_) return;
    draining_ = true;
    // Bounds the drain, which a client that keeps sending could otherwise prolong without end.
    drainTimer_.expires_after(limits_.closeDrain);
    drainTimer_.async_wait([self = self()](const std::error_code& error) {
        if (!error) self->finish();
    });
    drain();
}

void LoopbackTCPFlow::drain() {
    socket_.async_read_some(asio::buffer(discard_), [self = self()](const std::error_code& error, std::size_t) {
        if (self->done_) return;
        // The client's end of stream arrives as an error too, so it ends the drain before the
        // timer does.
        if (error) return self->finish();
        self->drain();
    });
}

void LoopbackTCPFlow::shutdown() {
    // The flags are set directly, as closeRead() and closeWrite() would begin the orderly drain.
    // Pending handlers still run and complete their callbacks.
    readClosed_ = true;
    writeClosed_ = true;
    if (reading_) readCancel_.emit(asio::cancellation_type::terminal);
    if (writing_) writeCancel_.emit(asio::cancellation_type::terminal);
    finish();
}

void LoopbackTCPFlow::finish() {
    if (done_) return;
    // Set first, so that a drain read ended by the close below returns without doing more.
    done_ = true;
    drainTimer_.cancel();
    writeTimer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    hooks_.idle = nullptr;
    // Moved to a local first, so the callback runs once and no member is touched after it.
    if (auto finished = std::move(hooks_.finished)) finished();
}

// finish() leaves this hook in place, so a provider's close that runs after the flow is done still
// reaches it.
void LoopbackTCPFlow::release() { hooks_.release(); }

}  // namespace platform
