// The process log's file: the lines standard error gets, kept where a user
// can find them and send them when something went wrong (a Windows GUI
// program has no visible standard error, nor has a program started from a
// desktop menu).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/log.h"

namespace hintwell {

inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 1024 * 1024;
inline constexpr int LOG_FILES_KEPT = 3;

// %LOCALAPPDATA%\Hintwell\logs on Windows; $XDG_STATE_HOME/hintwell elsewhere
// (~/.local/state/hintwell when that is unset or not absolute).
std::filesystem::path log_dir();
// log_dir()/hintwell.log
std::filesystem::path log_file_path();

// Appends lines to a file. Before a line would take it past `max_bytes`, the
// file becomes "<name>.1" (an older ".1" becomes ".2", and so on), keeping
// `kept` old files and dropping the oldest. Writes never throw: a line that
// cannot be written is lost, the program goes on. Thread-safe.
class RotatingLogFile {
  public:
    explicit RotatingLogFile(std::filesystem::path path,
                             std::uintmax_t max_bytes = LOG_FILE_MAX_BYTES,
                             int kept = LOG_FILES_KEPT);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Creates the folder (private to the user) and opens the file for
    // appending; throws std::system_error when it cannot.
    void open();
    const std::filesystem::path& path() const { return path_; }

    // One record's text; the line end is added (CRLF on Windows).
    void write_line(std::string_view line);

  private:
    void open_locked();
    void rotate_locked();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int kept_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

// A sink that writes each record to standard error and, the same line, to `file`.
LogSink stderr_and_file_sink(std::shared_ptr<RotatingLogFile> file);

}  // namespace hintwell
