// The prompt and role state that the settings load, the window and the roles
// dialog share: the active and default prompts, the prompt's limit, where own
// roles live, the roles list and the selected role. Thread-safe: the settings
// load fills it on a worker while the dialog may read it on the GUI thread.
// Its lock is held only for its own fields, never across a file read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompts/hintwell_roles.h"

namespace hintwell {

class RolesAndSettings {
  public:
    // storage: where own roles live at start ("desktop" or "api").
    explicit RolesAndSettings(std::string storage);

    // The service's prompt state: the default (or the built-in one when
    // blank) and the active prompt (or that default when blank), trimmed.
    void set_prompt_state(const std::string& prompt, const std::string& default_prompt);
    std::string system_prompt() const;
    std::string default_prompt() const;
    int prompt_max_len() const;
    void set_prompt_max_len(int max_len);

    std::string storage() const;
    void set_storage(const std::string& storage);
    std::string new_role_default_prompt() const;
    void set_new_role_default_prompt(const std::string& prompt);

    // Built-in roles, then the own ones of the current storage.
    std::vector<Role> roles() const;
    std::string selected_role_id() const;
    // An empty id selects the default built-in role.
    void select_role(const std::string& id);
    // Rebuilds the roles list: with storage "api" and a block, the block's
    // own roles; otherwise the local roles file's. A selected role that is
    // gone moves to the first role whose prompt is the active one, else to
    // the default built-in role.
    void refresh_roles(const nlohmann::json& roles_block);

  private:
    mutable std::mutex mutex_;
    std::string system_prompt_;
    std::string default_prompt_;
    int prompt_max_len_ = 8000;
    std::string storage_;
    std::string new_role_default_prompt_;
    std::vector<Role> roles_;
    std::string selected_role_id_;
};

}  // namespace hintwell
