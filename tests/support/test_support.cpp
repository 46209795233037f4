/*
 * Fixtures that take over process-wide state when made and put it back when destroyed: the C
 * locale, the home variables, and the log's sink and threshold; with them come helpers for
 * temporary folders and text files. Two of a kind must end in the reverse order of their making,
 * as nested scopes do, because each restores what it found.
 */
#include "support/test_support.h"

#include <clocale>
#include <fstream>
#include <random>
#include <sstream>

#include "common/env.h"
#include "common/files.h"

namespace hintwell::test {
namespace fs = std::filesystem;

ScopedLocale::ScopedLocale(const char* name) {
    // A null name only queries. The text is copied at once because a later setlocale call may
    // overwrite it.
    if (const char* current = std::setlocale(LC_ALL, nullptr))
        previous_ = current;
    active_ = std::setlocale(LC_ALL, name) != nullptr;
}

ScopedLocale::~ScopedLocale() {
    if (!previous_.empty())
        std::setlocale(LC_ALL, previous_.c_str());
}

fs::path make_temp_dir(const std::string& prefix) {
    std::random_device rd;
    // create_directory returns false for a name already taken, so another random number is tried,
    // up to 100 times before throwing.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(dir, ec))
            return dir;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

std::string read_text(const fs::path& path) {
    // Binary mode keeps "\r\n" as it is; a file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

TempHome::TempHome() : dir_(make_temp_dir("hintwell-home")) {
    for (const char* name :
         {"HOME", "APPDATA", "LOCALAPPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
        // An empty optional records that the variable was unset, which the destructor must tell
        // apart from set but empty.
        saved_.emplace_back(name, get_env(name));
    }
    set_env("HOME", path_text(dir_));
    set_env("USERPROFILE", path_text(dir_));
    unset_env("XDG_CONFIG_HOME");
    unset_env("XDG_STATE_HOME");
#if defined(_WIN32)
    set_env("APPDATA", path_text(dir_ / "AppData"));
    set_env("LOCALAPPDATA", path_text(dir_ / "AppData" / "Local"));
#endif
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            set_env(name, *value);
        } else {
            unset_env(name);
        }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

fs::path TempHome::state_dir() const {
#if defined(_WIN32)
    return dir_ / "AppData" / "Hintwell";
#else
    return dir_ / ".config" / "Hintwell";
#endif
}

LogCapture::LogCapture() : previous_threshold_(log_threshold()) {
    set_log_threshold(LogLevel::Debug);
    // The sink holds this object's address, so the destructor must put the old one back before the
    // members go.
    previous_ = set_log_sink([this](const LogRecord& r) {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
    });
}

LogCapture::~LogCapture() {
    set_log_sink(previous_);
    set_log_threshold(previous_threshold_);
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    // records() returns a copy, so the mutex is not held while the lines are formatted.
    for (const auto& r : records())
        out.push_back(format_log_record(r));
    return out;
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& line : lines()) {
        if (!out.empty())
            out.push_back('\n');
        out += line;
    }
    return out;
}

bool LogCapture::contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace hintwell::test
