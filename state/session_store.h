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

// load_session in its two steps, for a start that shows its window before the
// keyring answers. The first reads session.json alone, the token still
// protected (empty when there is no usable file, logged as load_session
// does); the second unprotects it (without a protected token it asks nothing
// of the keyring) and gives what load_session gives.
struct StoredSession {
    std::optional<std::string> api_base;
    std::optional<nlohmann::json> chat_id;
    std::optional<std::string> token_protected;  // as stored; absent in an older file
    std::optional<std::string> token;            // an older file's token in the clear
};
StoredSession read_stored_session();
SessionFile unprotect_session(const StoredSession& stored);
// Whether unprotect_session will ask the keyring (DPAPI on Windows).
bool names_protected_token(const StoredSession& stored);
// The reason when the session could not be saved (the keyring refused the
// token, the file could not be written); absent when it was.
std::optional<std::string> save_session(const std::string& api_base, const std::string& token,
                                        std::optional<std::int64_t> chat_id);
void clear_session();

StartupConfig resolve_startup_config(const std::string& env_api_base = {},
                                     const std::string& env_token = {});
// The same over a saved session already read.
StartupConfig resolve_startup_config(const SessionFile& saved, const std::string& env_api_base,
                                     const std::string& env_token);

// Integer conversion of a stored or received chat id: integers unchanged,
// numbers with a fraction truncated toward zero, decimal integer text parsed
// (sign and surrounding blanks allowed); anything else gives absent.
std::optional<std::int64_t> chat_id_from_json(const nlohmann::json& value);

}  // namespace hintwell
