/*
 * Turns log calls into text lines and hands them to one sink shared by the whole process. A call
 * is checked against an atomic threshold without locking; a record that passes is built on the
 * calling thread, then given to the sink under a single mutex. Replacing the sink and
 * hold_log_output() use that same mutex, which is not recursive, so a sink must not log in turn.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#endif

namespace hintwell {
namespace {

std::atomic<int> g_threshold{static_cast<int>(LogLevel::Info)};

// Created on first use, like the sink below, so a logger called during another file's static
// initialisation finds both ready.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

LogSink& sink_slot() {
    static LogSink sink = write_log_to_stderr;
    return sink;
}

std::string demangle(const char* name) {
#if defined(__GNUC__)
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    if (status == 0 && out)
        return out.get();
#endif
    return name;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string format_log_record(const LogRecord& r) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(r.time);
    const auto millis = duration_cast<milliseconds>(r.time.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    std::string line;
    line.reserve(48 + r.logger.size() + r.message.size() + r.details.size());
    line.append(stamp).append(ms).append(" [").append(log_level_name(r.level)).append("] ");
    line.append(r.logger).append(": ").append(r.message);
    if (!r.details.empty())
        line.append("\n").append(r.details);
    return line;
}

void set_log_threshold(LogLevel level) {
    g_threshold.store(static_cast<int>(level));
}
LogLevel log_threshold() {
    return static_cast<LogLevel>(g_threshold.load());
}

LogSink set_log_sink(LogSink sink) {
    std::lock_guard lock(sink_mutex());
    LogSink previous = std::move(sink_slot());
    // An empty function brings back standard error; stored as it is, it would throw at the next
    // record.
    sink_slot() = sink ? std::move(sink) : LogSink(write_log_to_stderr);
    return previous;
}

std::unique_lock<std::mutex> hold_log_output() {
    return std::unique_lock(sink_mutex());
}

void write_line_to_stderr(std::string_view line) {
    // Joined first so that text and line break go out in one write, and another thread's output
    // cannot land between them.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void write_log_to_stderr(const LogRecord& record) {
    write_line_to_stderr(format_log_record(record));
}

std::string describe_exception(const std::exception& error) {
    // typeid follows the reference to the object's real type, so a std::runtime_error caught as
    // std::exception is still named as such.
    return "Traceback: " + demangle(typeid(error).name()) + ": " + error.what();
}

std::string describe_current_exception() {
    try {
        // Rethrows the exception being handled to learn its type; with none being handled, this
        // ends the program.
        throw;
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return "Traceback: unknown exception";
    }
}

bool Logger::enabled(LogLevel level) const {
    // Relaxed is enough because no other data depends on the threshold.
    return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view message, std::string_view details) const {
    if (!enabled(level))
        return;
    // The time is taken before waiting for the lock, so records from several threads can come out
    // slightly out of time order.
    LogRecord record{std::chrono::system_clock::now(), level, std::string(name_),
                     std::string(message), std::string(details)};
    std::lock_guard lock(sink_mutex());
    sink_slot()(record);
}

}  // namespace hintwell
