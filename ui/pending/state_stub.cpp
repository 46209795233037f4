// TEMPORARY: stands in for state/ until that component is merged. Removed then.
#include <fstream>
#include <sstream>

#include "common/files.h"
#include "common/text.h"
#include "state/roles_store.h"
#include "state/session_store.h"

namespace hintwell {

const std::string DEFAULT_API_BASE = HINTWELL_DEFAULT_API_BASE;

// An error while creating the folder lands in ec and is dropped: the path is returned all the
// same, and a later read or write fails instead. Without HOME the folder sits under the current
// directory.
std::filesystem::path session_dir() {
    const char* home = std::getenv("HOME");
    auto dir = std::filesystem::path(home ? home : ".") / ".config" / "Hintwell";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}
std::filesystem::path session_file() { return session_dir() / "session.json"; }
SessionFile load_session() { return {}; }

StartupConfig resolve_startup_config(const std::string& env_api_base, const std::string& env_token) {
    StartupConfig config;
    // A blank value counts as not set. The slashes are cut after the default is chosen, so both
    // sources end up in the same form.
    config.api_base = trim(env_api_base);
    if (config.api_base.empty()) config.api_base = DEFAULT_API_BASE;
    config.api_base = strip_trailing_slashes(config.api_base);
    config.token = trim(env_token);
    return config;
}

std::optional<std::int64_t> chat_id_from_json(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // The cast drops the fraction: 42.0 gives 42, and 42.9 does too.
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    return std::nullopt;
}

std::filesystem::path _prefs_file() { return session_dir() / "prefs.json"; }

nlohmann::ordered_json load_prefs() {
    try {
        std::ifstream in(_prefs_file());
        if (!in) return nlohmann::ordered_json::object();
        auto value = nlohmann::ordered_json::parse(in);
        return value.is_object() ? value : nlohmann::ordered_json::object();
    } catch (...) {
        return nlohmann::ordered_json::object();
    }
}

// Merges instead of replacing: with {"a": 1, "b": 2} on disk, saving {"b": 3} leaves {"a": 1, "b":
// 3}.
void save_prefs(const nlohmann::ordered_json& prefs) {
    auto current = load_prefs();
    for (const auto& [key, value] : prefs.items()) current[key] = value;
    write_file_atomic(_prefs_file(), current.dump(2));
}

std::string get_roles_storage_pref() { return "desktop"; }

}  // namespace hintwell
