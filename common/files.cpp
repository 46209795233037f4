/*
 * Reads whole files into memory and replaces whole files by way of a temporary one. Both platform
 * branches of write_file_atomic() keep the same order: create, write everything, flush, close,
 * rename. A failure after the creation deletes the temporary file before the exception leaves.
 * Errors carry the path as UTF-8 from path_text().
 */
#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/uuid.h"

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <thread>

#include "common/win32.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace hintwell {
namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
    // u8string() has a different element type from C++20 on; copying by iterators works with
    // either and changes no byte.
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path path_from_utf8(std::string_view text) {
#if defined(_WIN32)
    // Invalid sequences become U+FFFD instead of throwing.
    return fs::path(utf8_to_wide(text));
#else
    // The bytes are taken as they are, with no check that they are UTF-8.
    return fs::path(std::string(text));
#endif
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A stream need not set errno, and code 0 would read as success, so ENOENT fills in.
        const int err = errno ? errno : ENOENT;
        throw std::system_error(err, std::generic_category(), path_text(path));
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), path_text(path));
    return data;
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno ? errno : ENOENT;
        throw std::system_error(err, std::generic_category(), path_text(path));
    }
    std::string data;
    char buffer[16384];
    // The last read fails for want of bytes, yet gcount() still tells how many came. A file of
    // 20000 bytes arrives as 16384 and then 3616.
    while (in) {
        in.read(buffer, sizeof buffer);
        const auto got = static_cast<std::size_t>(in.gcount());
        // Tested before the append: a file of exactly max_bytes passes, and one byte more throws.
        if (data.size() + got > max_bytes) {
            throw FileTooLargeError(path_text(path) + ": larger than " + std::to_string(max_bytes) +
                                    " bytes");
        }
        data.append(buffer, got);
    }
    // The loop also ends at the end of the file, which does not set badbit; a read error does.
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), path_text(path));
    return data;
}

void write_file_atomic(const fs::path& path, std::string_view content) {
    // Appended to the whole path: no round trip of the name through a narrow string.
    fs::path tmp = path;
    // "a.json" becomes something like "a.json.1f2e3d4c.tmp". The random part keeps two writers of
    // one target apart.
    tmp += '.';
    tmp += std::string_view(uuid4_hex()).substr(0, 8);
    tmp += ".tmp";
#if defined(_WIN32)
    const auto fail = [&](DWORD err) {
        throw std::system_error(static_cast<int>(err), win32_category(), path_text(path));
    };
    const HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(GetLastError());
    DWORD err = ERROR_SUCCESS;
    std::size_t written = 0;
    while (err == ERROR_SUCCESS && written < content.size()) {
        // WriteFile takes a 32-bit count, so content goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three calls. An error is only noted in `err`, so the handle is still closed below.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file, content.data() + written, chunk, &n, nullptr)) {
            err = GetLastError();
        } else {
            written += n;
        }
    }
    if (err == ERROR_SUCCESS && !FlushFileBuffers(file))
        err = GetLastError();
    // The file was opened without sharing, so it must be closed before it can be renamed or
    // deleted.
    CloseHandle(file);
    // A virus scanner or an indexer may hold the fresh file or the old one for a
    // moment; the rename is tried again briefly before giving up.
    for (int attempt = 0; err == ERROR_SUCCESS; ++attempt) {
        if (MoveFileExW(tmp.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        err = GetLastError();
        // Attempts 0 to 9 each wait 20 ms and clear `err` to keep the loop going, so there are at
        // most 11 tries over some 200 ms. Other errors end the loop at once.
        if ((err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) && attempt < 10) {
            err = ERROR_SUCCESS;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    DeleteFileW(tmp.c_str());
    fail(err);
#else
    // The rename carries this mode over, so the target ends up readable and writable by its owner
    // alone.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path_text(path));
    // errno arrives as an argument, read before close and unlink can change it.
    const auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), path_text(path));
    };
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // A write cut off by a signal is repeated; a short one moves `written` on and the rest
        // follows.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Without this flush before the rename, a crash could leave the target's name on data that
    // never reached the disk.
    if (::fsync(fd) != 0)
        fail(errno);
    // fail() would close the descriptor a second time, so from here on errors are handled without
    // it.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), path_text(path));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), path_text(path));
    }
#endif
}

}  // namespace hintwell
