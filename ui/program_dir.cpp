/*
 * Finds the directory of the running executable, from the module file name on Windows and from
 * /proc/self/exe elsewhere, falling back to the current directory and then to ".".
 */
#include "ui/program_dir.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <vector>
#endif

namespace hintwell {

std::filesystem::path program_dir() {
    std::error_code ec;
#if defined(_WIN32)
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            break;
        // A result that fills the buffer means a cut path, so the loop doubles it, 260 to 520.
        if (n < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        return exe.parent_path();
#endif
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace hintwell
