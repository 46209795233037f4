// Optional ".env" files: KEY=VALUE lines put into the process environment
// without ever overriding a variable that is already set.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hintwell {

struct DotenvParse {
    std::vector<std::pair<std::string, std::string>> entries;  // in file order
    std::vector<int> bad_lines;                                // 1-based, not KEY=VALUE
};

// Accepts blank lines, "#" comments, an "export " prefix, single quotes
// (literal), double quotes (\n \t \r \" \\ escapes) and unquoted values with
// an optional " # comment" after them. No variable expansion.
DotenvParse parse_dotenv(std::string_view text);

struct DotenvFileReport {
    std::filesystem::path path;
    std::vector<int> bad_lines;
};

// Loads dir/.env, then the parent's .env. A missing or unreadable file is
// skipped. Returns, per loaded file that had them, the lines that were ignored.
std::vector<DotenvFileReport> load_dotenv_files(const std::filesystem::path& program_dir);

}  // namespace hintwell
