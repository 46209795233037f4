// The process log: named loggers, INFO and above to standard error, one line
// per record: "2026-12-15 02:07:48,123 [INFO] overlay: message". A record with
// details (an error's trace) prints them on the following lines.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace hintwell {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

std::string_view log_level_name(LogLevel level);  // "DEBUG", "INFO", "WARNING", "ERROR"

struct LogRecord {
    std::chrono::system_clock::time_point time;
    LogLevel level = LogLevel::Info;
    std::string logger;  // "root" for the root logger
    std::string message;
    std::string details;  // empty, or the error's trace (one or more lines)
};

// "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] logger: message" plus "\n" + details.
std::string format_log_record(const LogRecord& record);

// Records below the threshold are dropped before any sink sees them.
void set_log_threshold(LogLevel level);
LogLevel log_threshold();

// Replaces where records go (standard error by default); returns the previous
// sink. Sinks are called one record at a time, from any thread.
using LogSink = std::function<void(const LogRecord&)>;
LogSink set_log_sink(LogSink sink);
void write_log_to_stderr(const LogRecord& record);
// One formatted record and its line break, flushed.
void write_line_to_stderr(std::string_view line);

// Holds every record back (the logging threads wait) until the lock is
// released: for the moment in which standard error itself is redirected. The
// holder must not log meanwhile.
std::unique_lock<std::mutex> hold_log_output();

// Describes an exception for the details of a record: its type and message.
std::string describe_exception(const std::exception& error);
std::string describe_current_exception();  // inside a catch block

class Logger {
  public:
    constexpr explicit Logger(std::string_view name) : name_(name) {}

    std::string_view name() const { return name_; }
    bool enabled(LogLevel level) const;
    void log(LogLevel level, std::string_view message, std::string_view details = {}) const;

    void debug(std::string_view m, std::string_view details = {}) const {
        log(LogLevel::Debug, m, details);
    }
    void info(std::string_view m, std::string_view details = {}) const {
        log(LogLevel::Info, m, details);
    }
    void warning(std::string_view m, std::string_view details = {}) const {
        log(LogLevel::Warning, m, details);
    }
    void error(std::string_view m, std::string_view details = {}) const {
        log(LogLevel::Error, m, details);
    }
    // An error with the trace of the exception being handled (call inside catch).
    void exception(std::string_view message) const {
        log(LogLevel::Error, message, describe_current_exception());
    }

  private:
    std::string_view name_;
};

inline constexpr Logger root_logger{"root"};

}  // namespace hintwell
