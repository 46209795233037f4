// What the state files share: the file layout, reading with the same checks,
// and the one mutex over session.json and prefs.json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace hintwell {

// Deeper nesting than this makes a state file unreadable.
inline constexpr int STATE_JSON_MAX_DEPTH = 256;
// A larger state file is not read at all: it counts as damaged.
inline constexpr std::size_t STATE_FILE_MAX_BYTES = std::size_t{1} << 20;

// Line ends of the state files: CRLF on Windows, LF elsewhere.
enum class StateFileLayout { Unix, Windows };

StateFileLayout state_file_layout();
// Selects the layout for this process (tests check both on one system).
void set_state_file_layout(StateFileLayout layout);

// Two-space pretty print, key order kept, non-ASCII as it is (invalid UTF-8
// replaced by U+FFFD), no line break after the closing brace.
std::string dump_state_json(const nlohmann::ordered_json& value, StateFileLayout layout);

// Replaces the file with the value in the current layout (temporary file and
// rename). Throws std::system_error.
void write_state_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Parses a whole state file. Throws std::runtime_error when it cannot be read,
// holds more than STATE_FILE_MAX_BYTES, is not UTF-8, starts with a byte-order mark, is not JSON or
// nests deeper than STATE_JSON_MAX_DEPTH; the message never quotes the file's content (it may hold
// a token).
nlohmann::ordered_json read_state_json(const std::filesystem::path& path);

// Whether the path names an existing regular file (false on any error).
bool is_regular_state_file(const std::filesystem::path& path);

// Serialises every operation on session.json and prefs.json in this process.
std::mutex& _state_files_mutex();

}  // namespace hintwell
