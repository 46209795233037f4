/*
 * Holds the prompt texts, the roles list and the selected role behind one mutex, and hands out
 * copies so that no caller keeps a reference into the shared state. The service's answer goes in
 * through the setters, and refresh_roles() then rebuilds the list and repairs the selection. That
 * repair compares prompts, so set_prompt_state() and set_storage() have to run before
 * refresh_roles() for it to see the new values.
 */
#include "account/roles_settings.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "client/answers.h"
#include "common/text.h"
#include "prompts/hintwell_default_prompt.h"
#include "state/roles_store.h"

namespace hintwell {

// Until set_prompt_state() runs, the active prompt is empty while the default is already the
// built-in text. The roles list also starts empty, so the selected id refers to nothing in it
// before the first refresh_roles().
RolesAndSettings::RolesAndSettings(std::string storage)
    : default_prompt_(HINTWELL_ADDENDUM),
      storage_(std::move(storage)),
      new_role_default_prompt_(default_new_role_prompt()),
      selected_role_id_(DEFAULT_BUILTIN_ROLE_ID) {}

void RolesAndSettings::set_prompt_state(const std::string& prompt,
                                        const std::string& default_prompt) {
    std::string fallback = trim(default_prompt);
    if (fallback.empty())
        fallback = std::string(HINTWELL_ADDENDUM);
    std::string active = trim(prompt);
    std::lock_guard lock(mutex_);
    default_prompt_ = fallback;
    // The default is stored first because a blank active prompt copies it: a prompt of "  " with
    // an empty default leaves both fields at HINTWELL_ADDENDUM.
    system_prompt_ = active.empty() ? default_prompt_ : std::move(active);
}

std::string RolesAndSettings::system_prompt() const {
    std::lock_guard lock(mutex_);
    return system_prompt_;
}

std::string RolesAndSettings::default_prompt() const {
    std::lock_guard lock(mutex_);
    return default_prompt_;
}

int RolesAndSettings::prompt_max_len() const {
    std::lock_guard lock(mutex_);
    return prompt_max_len_;
}

void RolesAndSettings::set_prompt_max_len(int max_len) {
    std::lock_guard lock(mutex_);
    prompt_max_len_ = max_len;
}

std::string RolesAndSettings::storage() const {
    std::lock_guard lock(mutex_);
    return storage_;
}

void RolesAndSettings::set_storage(const std::string& storage) {
    std::lock_guard lock(mutex_);
    storage_ = storage;
}

std::string RolesAndSettings::new_role_default_prompt() const {
    std::lock_guard lock(mutex_);
    return new_role_default_prompt_;
}

void RolesAndSettings::set_new_role_default_prompt(const std::string& prompt) {
    std::lock_guard lock(mutex_);
    new_role_default_prompt_ = prompt;
}

std::vector<Role> RolesAndSettings::roles() const {
    std::lock_guard lock(mutex_);
    return roles_;
}

std::string RolesAndSettings::selected_role_id() const {
    std::lock_guard lock(mutex_);
    return selected_role_id_;
}

// The id is not checked against the list; one that matches no role stays until the next
// refresh_roles() replaces it.
void RolesAndSettings::select_role(const std::string& id) {
    std::lock_guard lock(mutex_);
    selected_role_id_ = id.empty() ? std::string(DEFAULT_BUILTIN_ROLE_ID) : id;
}

void RolesAndSettings::refresh_roles(const nlohmann::json& roles_block) {
    // storage() takes the mutex itself, and std::mutex is not recursive, so this copy has to be
    // made before the lock below.
    const std::string where = storage();
    // The file read runs without the lock (the roles file has its own).
    std::vector<Role> roles = list_builtin_roles();
    if (where == "api" && roles_block.is_object()) {
        for (const nlohmann::json& entry : read_roles_block(roles_block).custom)
            roles.push_back(role_from_json(entry));
    } else {
        // The block is ignored unless own roles live on the service.
        std::vector<Role> local = load_local_roles();
        roles.insert(roles.end(), std::make_move_iterator(local.begin()),
                     std::make_move_iterator(local.end()));
    }

    std::lock_guard lock(mutex_);
    roles_ = std::move(roles);
    const auto has_id = [this](const std::string& id) {
        return std::any_of(roles_.begin(), roles_.end(),
                           [&](const Role& role) { return role.id == id; });
    };
    if (has_id(selected_role_id_))
        return;
    // The selected role is gone: pick the one whose prompt is active now.
    const std::string active = trim(system_prompt_);
    // Both sides are trimmed, so blanks around a prompt do not prevent a match. With equal prompts
    // the first role wins, and built-in roles stand before own ones.
    const auto match = std::find_if(roles_.begin(), roles_.end(),
                                    [&](const Role& role) { return trim(role.prompt) == active; });
    selected_role_id_ = match != roles_.end() ? match->id : std::string(DEFAULT_BUILTIN_ROLE_ID);
}

}  // namespace hintwell
