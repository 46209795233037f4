/*
 * Keeps the sign-in between runs: the service address, the chat id and a token that is written
 * only in the form protect_token gives it. Loading goes in two steps, a file read under the state
 * mutex and then the unprotecting outside it, and resolve_startup_config lays the result over the
 * environment and the built-in default. Saving goes the other way: protect, write under the mutex,
 * then forget the protected token the new file replaced. The keyring may keep a user waiting, so
 * protecting and unprotecting stay out of the lock.
 */
#include "state/session_store.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "common/env.h"
#include "common/files.h"
#include "common/json_values.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/token_protection.h"
#include "state/state_files.h"

namespace hintwell {
namespace fs = std::filesystem;

const std::string DEFAULT_API_BASE = HINTWELL_DEFAULT_API_BASE;

namespace {

constexpr Logger logger{"session_store"};

fs::path state_base_dir() {
#if defined(_WIN32)
    if (const auto appdata = get_env_nonempty("APPDATA"))
        return path_from_utf8(*appdata);
    return home_dir();
#else
    return home_dir() / ".config";
#endif
}

// The stored token_protected, read without any message (for tidying up the
// keyring item it names). Caller holds the state mutex.
std::string stored_protected_token_locked(const fs::path& path) {
    // A failure here counts as "no token named", so the save or removal that asked goes on and
    // merely has nothing to forget afterwards.
    if (!is_regular_state_file(path))
        return {};
    try {
        const auto object = read_state_json(path);
        if (!object.is_object())
            return {};
        const auto it = object.find("token_protected");
        if (it != object.end() && it->is_string())
            return it->get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
}

// The whole trimmed text has to be a number: "-42" gives -42, while "12a" and "1 2" give absent,
// not the digits read so far.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    const std::string t = trim(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-'))
        negative = t[pos++] == '-';
    // Blank text or a lone sign has no digits and gives absent, not 0.
    if (pos == t.size())
        return std::nullopt;
    // Accumulate negatively so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; pos < t.size(); ++pos) {
        const char c = t[pos];
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Checked before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 gives the bound -922337203685477580 and passes, landing
        // exactly on INT64_MIN; digit 9 gives -922337203685477579 and is refused.
        if (value < (min + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // INT64_MIN has no positive counterpart: "9223372036854775808" without a minus gets this far,
    // and negating it would overflow.
    if (value == min)
        return std::nullopt;
    return -value;
}

}  // namespace

fs::path session_dir() {
    const fs::path dir = state_base_dir() / "Hintwell";
    // Failure (no rights, a file in the way) shows up later as an empty read or
    // a logged write; callers never see an exception from here.
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

fs::path session_file() {
    return session_dir() / "session.json";
}

StoredSession read_stored_session() {
    nlohmann::ordered_json object;
    {
        std::lock_guard lock(_state_files_mutex());
        const fs::path path = session_file();
        // No file is the ordinary state before the first sign-in, so it returns ahead of the read
        // and leaves no warning in the log.
        if (!is_regular_state_file(path))
            return {};
        try {
            object = read_state_json(path);
        } catch (const std::exception& e) {
            logger.warning(format_s("Не удалось прочитать сессию: %s", {e.what()}));
            return {};
        }
    }
    if (!object.is_object())
        return {};

    StoredSession stored;
    if (const auto it = object.find("api_base"); it != object.end() && it->is_string())
        stored.api_base = it->get<std::string>();
    // Kept whatever its type, and judged later by chat_id_from_json. Going through text turns the
    // ordered_json value into the plain json of the field.
    if (const auto it = object.find("chat_id"); it != object.end())
        stored.chat_id = nlohmann::json::parse(it->dump());
    // A text here wins even when it is empty, so a "token" lying beside it is not looked at.
    if (const auto it = object.find("token_protected"); it != object.end() && it->is_string()) {
        stored.token_protected = it->get<std::string>();
    } else if (const auto plain = object.find("token");
               plain != object.end() && plain->is_string()) {
        // Written before the token was protected; the next save drops it.
        stored.token = plain->get<std::string>();
    }
    return stored;
}

// save_session writes an empty text when there was no token to protect; that counts as none and
// must not reach the keyring.
bool names_protected_token(const StoredSession& stored) {
    return stored.token_protected && !stored.token_protected->empty();
}

SessionFile unprotect_session(const StoredSession& stored) {
    SessionFile session;
    session.api_base = stored.api_base;
    session.chat_id = stored.chat_id;
    if (names_protected_token(stored)) {
        // Outside the state files' lock: the keyring may ask the user to unlock it first.
        try {
            session.token = unprotect_token(*stored.token_protected);
        } catch (const std::exception& e) {
            // The address and the chat id are given up along with the token, so the caller sees
            // the same empty session as with no file.
            logger.warning(format_s("Не удалось прочитать сессию: %s", {e.what()}));
            return {};
        }
    } else if (!stored.token_protected) {
        // Reached with an older file only: a token_protected that is present but empty leaves the
        // token absent.
        session.token = stored.token;
    }
    return session;
}

SessionFile load_session() {
    return unprotect_session(read_stored_session());
}

std::optional<std::string> save_session(const std::string& api_base, const std::string& token,
                                        std::optional<std::int64_t> chat_id) {
    const std::string address =
        strip_trailing_slashes(api_base.empty() ? DEFAULT_API_BASE : api_base);
    const std::string clear_token = trim(token);

    // Protecting may wait on the keyring; the state files stay usable meanwhile.
    std::string protected_token;
    // An empty token skips the keyring and is stored as an empty text, which later reads as signed
    // out. On failure the function returns before the file is touched, so the earlier session
    // stays.
    try {
        if (!clear_token.empty())
            protected_token = protect_token(clear_token);
    } catch (const std::exception& e) {
        logger.error(format_s("Не удалось сохранить сессию: %s", {e.what()}));
        return std::string(e.what());
    }

    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["api_base"] = address;
    object["token_protected"] = protected_token;
    object["chat_id"] =
        chat_id ? nlohmann::ordered_json(*chat_id) : nlohmann::ordered_json(nullptr);

    std::string replaced;
    {
        std::lock_guard lock(_state_files_mutex());
        const fs::path path = session_file();
        // Has to be read before the write: once the file is replaced, nothing names the old
        // keyring item any more.
        replaced = stored_protected_token_locked(path);
        try {
            write_state_json(path, object);
        } catch (const std::exception& e) {
            logger.error(format_s("Не удалось сохранить сессию: %s", {e.what()}));
            // The new item was made for a file that did not get written; it is dropped so that it
            // does not stay in the keyring unnamed.
            if (!protected_token.empty())
                forget_protected_token(protected_token);
            return std::string(e.what());
        }
    }
    // Waits until the new file is in place, or a failed write would leave the old file naming a
    // forgotten token. Equal texts mean the new file still uses the item.
    if (!replaced.empty() && replaced != protected_token)
        forget_protected_token(replaced);
    return std::nullopt;
}

void clear_session() {
    std::string removed;
    {
        std::lock_guard lock(_state_files_mutex());
        const fs::path path = session_file();
        if (!is_regular_state_file(path))
            return;
        // Same order as in save_session: note the token, remove the file, forget the token. If the
        // removal fails, the file stays and the item it names is kept.
        removed = stored_protected_token_locked(path);
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            logger.warning(
                format_s("Не удалось удалить сессию: %s", {path_text(path) + ": " + ec.message()}));
            return;
        }
    }
    if (!removed.empty())
        forget_protected_token(removed);
}

std::optional<std::int64_t> chat_id_from_json(const nlohmann::json& value) {
    if (value.is_string())
        return parse_decimal_integer(value.get_ref<const std::string&>());
    return json_number_to_int64(value);
}

StartupConfig resolve_startup_config(const std::string& env_api_base,
                                     const std::string& env_token) {
    return resolve_startup_config(load_session(), env_api_base, env_token);
}

StartupConfig resolve_startup_config(const SessionFile& saved, const std::string& env_api_base,
                                     const std::string& env_token) {
    StartupConfig config;

    // The address falls through from the saved one to the environment and then to the default;
    // blanks count as empty at each step, so a saved "  " does not hide the environment's address.
    std::string address = saved.api_base ? trim(*saved.api_base) : std::string();
    if (address.empty())
        address = trim(env_api_base);
    if (address.empty())
        address = DEFAULT_API_BASE;
    config.api_base = strip_trailing_slashes(address);
    // An address of slashes alone would end up empty; the field is never empty.
    if (config.api_base.empty())
        config.api_base = DEFAULT_API_BASE;

    const std::string saved_token = saved.token ? trim(*saved.token) : std::string();
    // Tells where the token came from, not whether a file existed: a file with an address and a
    // chat id but no token leaves it false, and the environment's token is used with that saved
    // address.
    config.from_saved_session = !saved_token.empty();
    config.token = config.from_saved_session ? saved_token : trim(env_token);

    if (saved.chat_id)
        config.chat_id = chat_id_from_json(*saved.chat_id);
    return config;
}

}  // namespace hintwell
