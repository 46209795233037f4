/*
 * Reads .env files and offers their entries to the process environment. parse_dotenv() works line
 * by line and splits each into key and value, with parse_value() handling the quoting; a line that
 * does not parse is recorded by number and the rest continue. load_dotenv_files() applies this to
 * the program's directory and then its parent, and returns reports only for files with bad lines.
 */
#include "app/dotenv.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "common/env.h"

namespace hintwell {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view strip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Starts with a letter or underscore; digits, dots and hyphens may follow. "A.B-1" passes, while
// "1A" and "MY KEY" do not.
bool valid_key(std::string_view key) {
    if (key.empty())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!(alpha || (i > 0 && (digit || c == '.' || c == '-'))))
            return false;
    }
    return true;
}

// Whatever follows a closing quote may only be blanks or a comment.
bool only_comment_left(std::string_view rest) {
    rest = strip_blanks(rest);
    return rest.empty() || rest.front() == '#';
}

// An empty string is a valid value, as in "KEY="; nullopt means the line is malformed.
std::optional<std::string> parse_value(std::string_view raw) {
    raw = strip_blanks(raw);
    if (raw.empty())
        return std::string();
    if (raw.front() == '\'') {
        const auto close = raw.find('\'', 1);
        if (close == std::string_view::npos || !only_comment_left(raw.substr(close + 1))) {
            return std::nullopt;
        }
        // Single quotes take everything literally, backslashes included. For 'ab' the closing
        // quote is at 3, so two characters from index 1 are taken.
        return std::string(raw.substr(1, close - 1));
    }
    if (raw.front() == '"') {
        std::string value;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '"') {
                if (!only_comment_left(raw.substr(i + 1)))
                    return std::nullopt;
                return value;
            }
            // Skips past the escaped character, so \" does not end the value. A backslash at the
            // very end has nothing to escape; it is appended, and the loop ends without a closing
            // quote.
            if (c == '\\' && i + 1 < raw.size()) {
                const char next = raw[++i];
                switch (next) {
                    case 'n':
                        value += '\n';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    case 'r':
                        value += '\r';
                        break;
                    case '"':
                        value += '"';
                        break;
                    case '\\':
                        value += '\\';
                        break;
                    default:
                        // An unknown escape keeps its backslash, so "C:\dir" comes through
                        // unchanged.
                        value += '\\';
                        value += next;
                        break;
                }
                continue;
            }
            value += c;
        }
        return std::nullopt;  // no closing quote
    }
    // Unquoted: a "#" starts a comment only after a blank.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // "a#b" stays whole and "a #b" gives "a". A "#" at the very start has no blank before it
        // in the stripped text, so "#b" is kept as the value.
        if (raw[i] == '#' && i > 0 && is_blank(raw[i - 1])) {
            return std::string(strip_blanks(raw.substr(0, i)));
        }
    }
    return std::string(raw);
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text) {
    DotenvParse result;
    // A UTF-8 byte order mark would otherwise become part of the first key and make valid_key()
    // reject it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    int number = 0;
    std::size_t pos = 0;
    for (;;) {
        // The last line needs no newline: in "A=1\nB=2" the second search finds nothing, so the
        // line runs to the end of the text and the loop stops after it.
        const auto found = text.find('\n', pos);
        const std::size_t end = found == std::string_view::npos ? text.size() : found;
        std::string_view line = text.substr(pos, end - pos);
        // Blank and comment lines are counted too, so reported numbers match those in an editor,
        // starting at 1.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = strip_blanks(line);
        if (!line.empty() && line.front() != '#') {
            // The blank is part of the test, so a key such as "exported" is not cut.
            if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
                line = strip_blanks(line.substr(7));
            }
            // Splits at the first "=", so "A=b=c" gives the value "b=c".
            const auto eq = line.find('=');
            std::optional<std::string> value;
            std::string_view key;
            if (eq != std::string_view::npos) {
                key = strip_blanks(line.substr(0, eq));
                if (valid_key(key))
                    value = parse_value(line.substr(eq + 1));
            }
            // Empty for a missing "=", an invalid key or a malformed value, so all three end up in
            // bad_lines.
            if (value) {
                result.entries.emplace_back(std::string(key), std::move(*value));
            } else {
                result.bad_lines.push_back(number);
            }
        }
        if (found == std::string_view::npos)
            break;
        pos = found + 1;
    }
    return result;
}

std::vector<DotenvFileReport> load_dotenv_files(const std::filesystem::path& program_dir) {
    std::vector<DotenvFileReport> reports;
    // The program's own file comes first, and entries are set only if unset, so it has precedence
    // over the parent's file; within one file the first of two equal keys holds.
    std::vector<std::filesystem::path> files{program_dir / ".env"};
    const auto parent = program_dir.parent_path();
    // A relative one-part path has an empty parent, and a root directory is its own parent; the
    // tests avoid a stray path and a second read of the same file.
    if (!parent.empty() && parent != program_dir)
        files.push_back(parent / ".env");
    for (const auto& path : files) {
        std::error_code ec;
        // With the error code overload a missing or unreachable file does not throw and is passed
        // over without a report.
        if (!std::filesystem::is_regular_file(path, ec))
            continue;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        std::ostringstream content;
        content << in.rdbuf();
        if (in.bad())
            continue;
        auto parsed = parse_dotenv(content.str());
        for (const auto& [key, value] : parsed.entries)
            set_env_if_unset(key, value);
        if (!parsed.bad_lines.empty())
            reports.push_back({path, std::move(parsed.bad_lines)});
    }
    return reports;
}

}  // namespace hintwell
