#include "Platform/Log/Log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace platform {

namespace {

struct LogState {
    std::mutex mutex;  // guards destination, capture and the syslog connection
    LogDestination destination = LogDestination::StandardError;
    LogCapture* capture = nullptr;
    bool syslogOpen = false;
    std::atomic<OSLogType> minimum{OSLogType::Info};
};

LogState& state() {
    static LogState instance;
    return instance;
}

// One record is one line: line breaks and other controls inside a message are
// written as escapes, so a message can never start a line of its own.
std::string oneLine(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 && c != '\t') {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0x7F) {
            out += "\\u{7f}";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
}

void writeStandardError(std::string_view line) noexcept {
    std::lock_guard lock(standardErrorMutex());
    while (!line.empty()) {
        const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a closed or full standard error loses the line
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

int syslogPriority(OSLogType type) noexcept {
    switch (type) {
        case OSLogType::Info: return LOG_INFO;
        case OSLogType::Default: return LOG_NOTICE;
        case OSLogType::Error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

// Whether standard error is the journal's stream: the service manager names the
// stream it connected in $JOURNAL_STREAM ("<device>:<inode>"), which stays in the
// environment of everything the service starts, so only a descriptor that is that
// very stream counts; a terminal, a file or a pipe it was redirected to does not.
// Asked per record, since standard error may be replaced at any time.
bool standardErrorIsJournal() noexcept {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) return false;
    const std::string_view text(named);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto deviceEnd = text.data() + colon;
    const auto [afterDevice, deviceError] = std::from_chars(text.data(), deviceEnd, device);
    const auto [afterInode, inodeError] = std::from_chars(deviceEnd + 1, text.data() + text.size(), inode);
    if (deviceError != std::errc() || afterDevice != deviceEnd || inodeError != std::errc() ||
        afterInode != text.data() + text.size()) {
        return false;
    }
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return st.st_dev == device && st.st_ino == inode;
}

// One record as a line of standard error. The journal reads a leading "<N>" as the
// line's syslog priority and stamps time, program and pid itself; anywhere else the
// line carries them.
std::string standardErrorLine(OSLogType type, const std::string& subsystem, const std::string& category,
                              std::string_view message) {
    if (standardErrorIsJournal()) {
        return fmt::format("<{}>[{}:{}] {}\n", syslogPriority(type), subsystem, category, oneLine(message));
    }
    return fmt::format("{} {}[{}] <{}> [{}:{}] {}\n", timestamp(), program_invocation_short_name, ::getpid(),
                       logTypeName(type), subsystem, category, oneLine(message));
}

}  // namespace

std::string_view logTypeName(OSLogType type) noexcept {
    switch (type) {
        case OSLogType::Info: return "info";
        case OSLogType::Default: return "default";
        case OSLogType::Error: return "error";
    }
    return "default";
}

std::mutex& standardErrorMutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

void configureLog(const LogConfiguration& configuration) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.destination = configuration.destination;
    s.minimum.store(configuration.minimum, std::memory_order_relaxed);
    if (s.destination == LogDestination::Syslog && !s.syslogOpen) {
        ::openlog(nullptr, LOG_PID, LOG_USER);
        s.syslogOpen = true;
    }
}

LogConfiguration logConfiguration() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return {s.destination, s.minimum.load(std::memory_order_relaxed)};
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(OSLogType type) const noexcept {
    return type >= state().minimum.load(std::memory_order_relaxed);
}

void Logger::write(OSLogType type, std::string_view message) const noexcept {
    if (!isEnabled(type)) return;
    try {
        auto& s = state();
        std::unique_lock lock(s.mutex);
        if (s.capture != nullptr) {
            s.capture->append(LogRecord{subsystem_, category_, type, std::string(message)});
            return;
        }
        const auto destination = s.destination;
        if (destination == LogDestination::Syslog) {
            // syslog is thread-safe; the lock only keeps the connection from being reopened meanwhile.
            const auto line = fmt::format("[{}:{}] {}", subsystem_, category_, oneLine(message));
            ::syslog(syslogPriority(type), "%s", line.c_str());
            return;
        }
        lock.unlock();
        writeStandardError(standardErrorLine(type, subsystem_, category_, message));
    } catch (...) {
        // Out of memory while building the line: the record is lost, the caller goes on.
    }
}

LogCapture::LogCapture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    previous_ = s.capture;
    s.capture = this;
}

LogCapture::~LogCapture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.capture == this) s.capture = previous_;
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
        if (record.category == category) out.push_back(record.message);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void LogCapture::append(LogRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

}  // namespace platform
