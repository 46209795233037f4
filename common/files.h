// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hintwell {

// The file's bytes; throws std::system_error (with the system's message) on failure.
std::string read_file(const std::filesystem::path& path);

// A file that holds more than a reader takes in.
class FileTooLargeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The same, reading no more than `max_bytes`: a longer file (or a device that
// never ends) throws FileTooLargeError instead.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file's content: writes a temporary file in the same directory,
// flushes it and renames it over the target, so a crash never leaves half a
// file. Throws std::system_error on failure (the temporary file is removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// UTF-8 text of a path, for messages.
std::string path_text(const std::filesystem::path& path);
// The path that UTF-8 text names. std::filesystem::path(std::string) takes the
// ANSI code page on Windows; this never does.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace hintwell
