#include "common/env.h"

#include <cstdlib>
#include <mutex>

namespace hintwell {
namespace {
// getenv/setenv are not safe against each other; every access here is serialised.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto value = get_env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

bool set_env_if_unset(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex());
    if (std::getenv(name.c_str())) return false;
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 0);
#endif
    return true;
}

void unset_env(const std::string& name) {
    std::lock_guard lock(env_mutex());
#if defined(_WIN32)
    _putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace hintwell
