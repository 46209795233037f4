#include "common/env.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "common/files.h"
#include "common/win32.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace hintwell {
namespace {
// getenv/setenv are not safe against each other; every access here is serialised.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

#if defined(_WIN32)
// The narrow CRT calls speak the ANSI code page; names and values here are
// UTF-8, so Windows goes through the wide calls. Reads ask the process
// environment itself, where an empty value is distinct from unset.
std::optional<std::string> read_locked(const std::string& name) {
    const std::wstring wname = utf8_to_wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return wide_to_utf8(value);
        }
        value.resize(n);  // n counts the terminating NUL here
    }
}

void write_locked(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wname = utf8_to_wide(name);
    const std::wstring wvalue = value ? utf8_to_wide(*value) : std::wstring();
    // The C runtime keeps its own copy for getenv() in libraries; it cannot hold
    // an empty value, so an empty one is removed there.
    _wputenv_s(wname.c_str(), wvalue.c_str());
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}
#else
std::optional<std::string> read_locked(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

void write_locked(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}
#endif
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    return read_locked(name);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto value = get_env(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    write_locked(name, value);
}

bool set_env_if_unset(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    if (read_locked(name))
        return false;
    write_locked(name, value);
    return true;
}

void unset_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    write_locked(name, std::nullopt);
}

bool wayland_session() {
    if (get_env_nonempty("WAYLAND_DISPLAY"))
        return true;
    const auto type = get_env("XDG_SESSION_TYPE");
    return type && *type == "wayland";
}

std::filesystem::path home_dir() {
    namespace fs = std::filesystem;
#if defined(_WIN32)
    // Environment values are UTF-8 here; a user name may be anything.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        if (const auto value = get_env_nonempty(name))
            return path_from_utf8(*value);
    }
    if (const auto path = get_env_nonempty("HOMEPATH")) {
        return path_from_utf8(get_env("HOMEDRIVE").value_or("") + *path);
    }
#else
    if (const auto home = get_env_nonempty("HOME"))
        return fs::path(*home);
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
#endif
    std::error_code ec;
    return fs::current_path(ec);
}

}  // namespace hintwell
