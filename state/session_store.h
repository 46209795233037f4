// The per-user state directory and the saved sign-in (session.json).
// Reads never throw (an empty result); writes log their failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace hintwell {

// The service's public address (a build-time setting).
extern const std::string DEFAULT_API_BASE;

struct SessionFile {
    std::optional<std::string> api_base;
    std::optional<std::string> token;       // in the clear, in memory only
    std::optional<nlohmann::json> chat_id;  // as stored
};

struct StartupConfig {
    std::string api_base;  // never empty, no trailing "/"
    std::string token;     // trimmed; empty when none
    std::optional<std::int64_t> chat_id;
    bool from_saved_session = false;
};

// "Hintwell" under APPDATA (Windows; the home directory when APPDATA is unset
// or empty) or under ~/.config; created with its parents on every call.
std::filesystem::path session_dir();
std::filesystem::path session_file();

SessionFile load_session();
// The reason when the session could not be saved (the keyring refused the
// token, the file could not be written); absent when it was.
std::optional<std::string> save_session(const std::string& api_base, const std::string& token,
                                        std::optional<std::int64_t> chat_id);
void clear_session();

StartupConfig resolve_startup_config(const std::string& env_api_base = {},
                                     const std::string& env_token = {});

// Integer conversion of a stored or received chat id: integers unchanged,
// numbers with a fraction truncated toward zero, decimal integer text parsed
// (sign and surrounding blanks allowed); anything else gives absent.
std::optional<std::int64_t> chat_id_from_json(const nlohmann::json& value);

}  // namespace hintwell
