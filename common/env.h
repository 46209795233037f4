#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hintwell {

// The variable's value, or absent when it is not set.
std::optional<std::string> get_env(const std::string& name);
// The value when set and not empty (the test is made before any trimming).
std::optional<std::string> get_env_nonempty(const std::string& name);
// Sets the variable only when it is not set yet; returns whether it was set.
bool set_env_if_unset(const std::string& name, const std::string& value);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// A Wayland desktop session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
bool wayland_session();

// The user's home directory: USERPROFILE (then HOME, HOMEDRIVE+HOMEPATH) on
// Windows, HOME (then the password database) elsewhere; the current directory
// as a last resort.
std::filesystem::path home_dir();

}  // namespace hintwell
