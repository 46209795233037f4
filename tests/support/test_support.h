// Small fixtures shared by the test suites.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace hintwell::test {

// A fresh, empty HOME (and APPDATA on Windows) for one test; the previous
// values come back and the directory is removed when it goes out of scope.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    // Where the state files live inside this HOME.
    std::filesystem::path state_dir() const;

  private:
    std::filesystem::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Captures every log record (all levels) while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Formatted lines ("... [LEVEL] logger: message").
    std::vector<std::string> lines() const;
    std::string text() const;  // all lines joined with "\n"
    bool contains(const std::string& needle) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    LogSink previous_;
    LogLevel previous_threshold_;
};

// The process's C library locale set to `name` (all categories) while alive,
// as Qt sets it from the user's environment; the previous one comes back.
// A Russian locale writes "1,5" where the C locale writes "1.5".
class ScopedLocale {
  public:
    explicit ScopedLocale(const char* name);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    // False when the locale is not installed (scripts/setup.sh generates it).
    bool active() const { return active_; }

  private:
    std::string previous_;
    bool active_ = false;
};
// A locale whose C library writes a decimal comma.
#ifdef _WIN32
inline constexpr const char* RUSSIAN_LOCALE = "Russian_Russia.1251";
#else
inline constexpr const char* RUSSIAN_LOCALE = "ru_RU.UTF-8";
#endif

std::filesystem::path make_temp_dir(const std::string& prefix = "hintwell-test");
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace hintwell::test
