/*
 * Keeps user preferences and custom roles in two JSON files under the session directory. Changes
 * follow the same path for both: take a lock, read the current file, edit the result in memory and
 * write it back whole. Preferences are guarded by the shared state-files mutex and roles by a
 * separate one private to this code, so the two kinds of change don't wait for each other here.
 * Helpers ending in `_locked` or `_unlocked` take no lock themselves. Failed preference writes are
 * only logged, while failed role writes reach the caller as exceptions.
 */
#include "state/roles_store.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/json_values.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "state/session_store.h"
#include "state/state_files.h"

namespace hintwell {
namespace fs = std::filesystem;
namespace {

constexpr Logger logger{"roles_store"};

// --- preferences -----------------------------------------------------------

// `damaged`, when given, learns whether the file exists but cannot be used.
nlohmann::ordered_json load_prefs_locked(bool* damaged = nullptr) {
    const fs::path path = _prefs_file();
    if (!is_regular_state_file(path))
        return nlohmann::ordered_json::object();
    try {
        auto prefs = read_state_json(path);
        if (prefs.is_object())
            return prefs;
    } catch (const std::exception&) {
        // A broken preferences file means defaults; the next save replaces it.
    }
    // Reached after a failed read and also after valid JSON of the wrong kind, such as a file
    // holding []. A missing file has already returned above, so it counts as defaults and not as
    // damage.
    if (damaged)
        *damaged = true;
    return nlohmann::ordered_json::object();
}

// --- local roles -----------------------------------------------------------

std::mutex& roles_mutex() {
    // Not recursive: a function holding it must call load_local_roles_locked, since
    // load_local_roles would lock it a second time.
    static std::mutex mutex;
    return mutex;
}

std::string utc_timestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#if defined(_WIN32)
    // The two platforms take the arguments in opposite order: result first here, time first in the
    // POSIX call.
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // A four-digit year gives 20 characters plus the terminator, so 32 bytes leave room to spare.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

double unix_time_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A member of a stored role as text: strings as they are, "empty" values as
// the empty text, numbers in decimal form, anything else as compact JSON.
std::string member_text(const nlohmann::ordered_json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end())
        return {};
    if (it->is_string())
        return trim(it->get_ref<const std::string&>());
    if (!json_truthy(*it))
        return {};
    // With the replace handler, dump writes U+FFFD for invalid UTF-8 where the default would
    // throw. A stored number 42 comes out as "42".
    return trim(it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Stricter than member_text: a stamp that isn't a string is dropped, not converted, and a string
// is kept untrimmed.
std::optional<std::string> member_stamp(const nlohmann::ordered_json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::vector<Role> load_local_roles_locked() {
    const fs::path path = _roles_file();
    if (!is_regular_state_file(path))
        return {};
    nlohmann::ordered_json value;
    try {
        value = read_state_json(path);
    } catch (const std::exception& e) {
        logger.warning(format_s("roles load failed: %s", {e.what()}));
        return {};
    }
    // Both {"roles": [...]} and a bare array are accepted; saving always produces the object form.
    // An object without "roles" becomes null here and then fails the array check, giving an empty
    // list.
    if (value.is_object()) {
        const auto it = value.find("roles");
        // The member is copied into a temporary first, because `it` points into the very value
        // being overwritten.
        value = it == value.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*it);
    }
    if (!value.is_array())
        return {};

    std::vector<Role> roles;
    for (const auto& element : value) {
        if (!element.is_object())
            continue;
        Role role;
        role.id = member_text(element, "id");
        role.title = member_text(element, "title");
        role.prompt = member_text(element, "prompt");
        // A role needs all three texts after trimming; one without them is skipped and the rest
        // still load. Skipped entries therefore don't count towards the limit in
        // create_local_role.
        if (role.id.empty() || role.title.empty() || role.prompt.empty())
            continue;
        role.created_at = member_stamp(element, "created_at");
        role.updated_at = member_stamp(element, "updated_at");
        roles.push_back(std::move(role));
    }
    return roles;
}

void save_local_roles_unlocked(const std::vector<Role>& roles) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& role : roles)
        list.push_back(role_to_json(role));
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    file["roles"] = std::move(list);
    // The file's own stamp is a number of seconds with a fraction, unlike the text stamps inside
    // the roles.
    file["updated_at"] = unix_time_now();
    const fs::path path = _roles_file();
    try {
        write_state_json(path, file);
    } catch (const std::system_error& e) {
        // Callers see file system failures as RolesFileError; exceptions of other types pass
        // through unchanged.
        throw RolesFileError(e.what());
    }
}

}  // namespace

// --- preferences -----------------------------------------------------------

fs::path _prefs_file() {
    return session_dir() / "prefs.json";
}

nlohmann::ordered_json load_prefs() {
    std::lock_guard lock(_state_files_mutex());
    return load_prefs_locked();
}

bool prefs_file_damaged() {
    std::lock_guard lock(_state_files_mutex());
    bool damaged = false;
    load_prefs_locked(&damaged);
    return damaged;
}

void save_prefs(const nlohmann::ordered_json& prefs) {
    if (!prefs.is_object())
        return;
    // Load, merge and write as one step, so concurrent saves keep each other's keys.
    std::lock_guard lock(_state_files_mutex());
    nlohmann::ordered_json merged = load_prefs_locked();
    // The merge is shallow: a given key replaces the stored value whole, nested objects included,
    // and keys not given stay as they were.
    for (const auto& [key, value] : prefs.items())
        merged[key] = value;
    try {
        write_state_json(_prefs_file(), merged);
    } catch (const std::exception& e) {
        logger.error(format_s("prefs save failed: %s", {e.what()}));
    }
}

std::string get_roles_storage_pref() {
    const auto prefs = load_prefs();
    const auto it = prefs.find("roles_storage");
    // The type check must precede get_ref, which throws when the value isn't a string.
    if (it != prefs.end() && it->is_string() &&
        to_lower(trim(it->get_ref<const std::string&>())) == "api") {
        return "api";
    }
    return "desktop";
}

// Anything other than "api", compared after trimming and lowercasing, is stored and returned as
// "desktop"; " API " gives "api".
std::string set_roles_storage_pref(std::string_view mode) {
    const std::string value = to_lower(trim(mode)) == "api" ? "api" : "desktop";
    save_prefs({{"roles_storage", value}});
    return value;
}

// On by default: an absent key or an unusable preferences file gives true.
bool get_exclude_from_capture_pref() {
    const auto prefs = load_prefs();
    const auto it = prefs.find("exclude_from_capture");
    return it == prefs.end() || json_truthy(*it);
}

// --- local roles -----------------------------------------------------------

fs::path _roles_file() {
    return session_dir() / "roles.json";
}

std::vector<Role> load_local_roles() {
    std::lock_guard lock(roles_mutex());
    return load_local_roles_locked();
}

void _save_local_roles(const std::vector<Role>& roles) {
    save_local_roles_unlocked(roles);
}

Role create_local_role(std::string_view title, std::optional<std::string> prompt) {
    std::lock_guard lock(roles_mutex());
    std::vector<Role> roles = load_local_roles_locked();
    // The limit comes first: with five roles even an empty name gets this message.
    if (roles.size() >= static_cast<std::size_t>(HINTWELL_CUSTOM_ROLES_MAX)) {
        throw RoleValidationError(
            "Лимит своих ролей: " + std::to_string(HINTWELL_CUSTOM_ROLES_MAX) +
            ". Расширение будет в платной подписке.");
    }
    Role role;
    role.title = validate_role_name(title);
    // An absent or empty prompt is replaced by the default text, which then passes the same
    // validation as a typed one.
    role.prompt =
        validate_role_prompt(prompt && !prompt->empty() ? *prompt : default_new_role_prompt());
    // Taken once so that a new role has identical creation and update stamps.
    const std::string now = utc_timestamp();
    role.id = "local:" + uuid4_hex().substr(0, 12);
    role.created_at = now;
    role.updated_at = now;
    roles.push_back(role);
    // `roles` is a local copy, so if this throws, the caller gets the error and no role.
    save_local_roles_unlocked(roles);
    return role;
}

std::optional<Role> update_local_role(std::string_view role_id, std::optional<std::string> title,
                                      std::optional<std::string> prompt) {
    std::lock_guard lock(roles_mutex());
    std::vector<Role> roles = load_local_roles_locked();
    const auto it =
        std::find_if(roles.begin(), roles.end(), [&](const Role& r) { return r.id == role_id; });
    // An unknown id is reported before validation, so bad texts for a missing role don't raise an
    // error.
    if (it == roles.end())
        return std::nullopt;
    // Validate both before touching the role; the name is checked first.
    const std::optional<std::string> new_title =
        title ? std::optional(validate_role_name(*title)) : std::nullopt;
    // Unlike in create_local_role, an empty prompt goes to the validator as it is; only an absent
    // one means "leave unchanged".
    const std::optional<std::string> new_prompt =
        prompt ? std::optional(validate_role_prompt(*prompt)) : std::nullopt;
    if (new_title)
        it->title = *new_title;
    if (new_prompt)
        it->prompt = *new_prompt;
    // The stamp moves and the file is rewritten even when neither title nor prompt was given.
    it->updated_at = utc_timestamp();
    const Role changed = *it;
    save_local_roles_unlocked(roles);
    return changed;
}

bool delete_local_role(std::string_view role_id) {
    std::lock_guard lock(roles_mutex());
    std::vector<Role> roles = load_local_roles_locked();
    const auto removed = std::erase_if(roles, [&](const Role& r) { return r.id == role_id; });
    // With no match the file is left untouched, so its stamp doesn't change either.
    if (removed == 0)
        return false;
    save_local_roles_unlocked(roles);
    return true;
}

}  // namespace hintwell
