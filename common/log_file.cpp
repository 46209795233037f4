#include "common/log_file.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/env.h"
#include "common/files.h"

#if defined(_WIN32)
#include <cwchar>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hintwell {
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

fs::path numbered(const fs::path& path, int n) {
    fs::path result = path;
    result += "." + std::to_string(n);
    return result;
}

}  // namespace

fs::path log_dir() {
#if defined(_WIN32)
    if (const auto local = get_env_nonempty("LOCALAPPDATA"))
        return path_from_utf8(*local) / "Hintwell" / "logs";
    return home_dir() / "AppData" / "Local" / "Hintwell" / "logs";
#else
    // XDG_STATE_HOME counts only when absolute; a relative value is ignored.
    if (const auto state = get_env_nonempty("XDG_STATE_HOME")) {
        const fs::path base(*state);
        if (base.is_absolute())
            return base / "hintwell";
    }
    return home_dir() / ".local" / "state" / "hintwell";
#endif
}

fs::path log_file_path() {
    return log_dir() / "hintwell.log";
}

RotatingLogFile::RotatingLogFile(fs::path path, std::uintmax_t max_bytes, int kept)
    : path_(std::move(path)), max_bytes_(max_bytes), kept_(kept < 0 ? 0 : kept) {}

RotatingLogFile::~RotatingLogFile() {
    if (file_)
        std::fclose(file_);
}

void RotatingLogFile::open() {
    std::lock_guard lock(mutex_);
    fs::create_directories(path_.parent_path());
#if !defined(_WIN32)
    // The log names the service address and what went wrong: the user's own.
    fs::permissions(path_.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
#endif
    open_locked();
    if (!file_)
        throw std::system_error(errno, std::generic_category(), path_text(path_));
}

void RotatingLogFile::open_locked() {
#if defined(_WIN32)
    // "N": not inherited by child processes; other programs may read it meanwhile.
    file_ = _wfopen(path_.c_str(), L"abN");
#else
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    file_ = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (fd >= 0 && !file_)
        ::close(fd);
#endif
    std::error_code ec;
    const auto size = file_ ? fs::file_size(path_, ec) : 0;
    size_ = ec ? 0 : size;
}

void RotatingLogFile::rotate_locked() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    bool moved = true;
    if (kept_ == 0) {
        moved = fs::remove(path_, ec);
    } else {
        fs::remove(numbered(path_, kept_), ec);
        for (int n = kept_ - 1; n >= 1; --n) {
            if (fs::exists(numbered(path_, n), ec))
                fs::rename(numbered(path_, n), numbered(path_, n + 1), ec);
        }
        ec.clear();
        fs::rename(path_, numbered(path_, 1), ec);
        moved = !ec;
    }
    open_locked();
    // A file that could not be moved (another program holds it open) grows by
    // another allowance before the next try, instead of a try on every line.
    if (!moved)
        size_ = 0;
}

void RotatingLogFile::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    const std::uintmax_t bytes = line.size() + LINE_END.size();
    if (size_ > 0 && size_ + bytes > max_bytes_)
        rotate_locked();
    if (!file_)
        return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fwrite(LINE_END.data(), 1, LINE_END.size(), file_);
    // Flushed at once: the lines before a crash are the ones that matter.
    std::fflush(file_);
    size_ += bytes;
}

LogSink stderr_and_file_sink(std::shared_ptr<RotatingLogFile> file) {
    return [file = std::move(file)](const LogRecord& record) {
        const std::string line = format_log_record(record);
        write_line_to_stderr(line);
        file->write_line(line);
    };
}

}  // namespace hintwell
