#pragma once
// The system log: a handle per (subsystem, category) writing records at the
// default, info or error level. Values are public: the text is written as given.
// Each record is one line, on standard error (the default) or through syslog;
// tests install a LogCapture and read the records instead. When standard error is
// the journal's stream ($JOURNAL_STREAM), each line begins with its syslog
// priority instead of a time stamp: "<3>" error, "<5>" default, "<6>" info.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

// Ordered by severity: a back end enabled for one level is enabled for every higher one.
enum class OSLogType : std::uint8_t { Info, Default, Error };

std::string_view logTypeName(OSLogType type) noexcept;  // "info", "default", "error"

enum class LogDestination : std::uint8_t { StandardError, Syslog };

// Where records go and from which level on. Changing it affects every handle at once.
struct LogConfiguration {
    LogDestination destination = LogDestination::StandardError;
    OSLogType minimum = OSLogType::Info;
};
void configureLog(const LogConfiguration& configuration);
LogConfiguration logConfiguration();

// The lock that serialises every in-process writer of standard error, so that
// the lines of the log and of the loop trace never interleave.
std::mutex& standardErrorMutex() noexcept;

struct LogRecord {
    std::string subsystem;
    std::string category;
    OSLogType type = OSLogType::Default;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    // True when a record of this type would be written (or captured).
    bool isEnabled(OSLogType type) const noexcept;

    // Writes one record. Never fails towards the caller: a failed write is lost.
    void write(OSLogType type, std::string_view message) const noexcept;

    void log(std::string_view message) const noexcept { write(OSLogType::Default, message); }
    void info(std::string_view message) const noexcept { write(OSLogType::Info, message); }
    void error(std::string_view message) const noexcept { write(OSLogType::Error, message); }

    template <typename... Args>
    void log(fmt::format_string<Args...> format, Args&&... args) const {
        emit(OSLogType::Default, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        emit(OSLogType::Info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        emit(OSLogType::Error, format, std::forward<Args>(args)...);
    }

private:
    // Formats only when the record would be written.
    template <typename... Args>
    void emit(OSLogType type, fmt::format_string<Args...> format, Args&&... args) const {
        if (isEnabled(type)) write(type, fmt::format(format, std::forward<Args>(args)...));
    }

    std::string subsystem_;
    std::string category_;
};

// While alive, every record that the configured level lets through goes to this
// capture instead of the back end. Captures nest: the newest one receives the
// records, and the previous one is restored when it ends (end them in reverse order).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // The messages of one category, in order.
    std::vector<std::string> messages(std::string_view category) const;
    void clear();

    void append(LogRecord record);  // called by the log while this capture is installed

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    LogCapture* previous_ = nullptr;
};

}  // namespace platform
