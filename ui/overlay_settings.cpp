// Settings kept on the service: models, output modes, prompt state, delivery
// channels and the roles cache.
#include <algorithm>

#include "common/text.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"
#include "ui/overlay.h"

namespace hintwell {

void OverlayWindow::_load_models_async() {}

void OverlayWindow::_load_settings_async() {}

void OverlayWindow::_set_models(const nlohmann::json& /*models*/, const QString& /*preferred*/) {}

void OverlayWindow::_set_output_modes(const nlohmann::json& /*modes*/, const QString& /*current*/) {
}

void OverlayWindow::_on_prompt_state(const QString& prompt, const QString& default_prompt) {
    std::string fallback = trim(default_prompt.toStdString());
    if (fallback.empty())
        fallback = std::string(_FALLBACK_DEFAULT_PROMPT);
    std::string active = trim(prompt.toStdString());
    std::lock_guard lock(_state_lock);
    _default_prompt = fallback;
    _system_prompt = active.empty() ? _default_prompt : std::move(active);
}

void OverlayWindow::_refresh_roles_cache(const nlohmann::json& roles_block) {
    std::string storage;
    {
        std::lock_guard lock(_state_lock);
        storage = _roles_storage;
    }
    std::vector<Role> roles = list_builtin_roles();
    if (storage == "api" && roles_block.is_object()) {
        for (const nlohmann::json& entry : read_roles_block(roles_block).custom)
            roles.push_back(role_from_json(entry));
    } else {
        // The block is ignored unless own roles live on the service.
        std::vector<Role> local = load_local_roles();
        roles.insert(roles.end(), std::make_move_iterator(local.begin()),
                     std::make_move_iterator(local.end()));
    }

    std::lock_guard lock(_state_lock);
    _roles_cache = std::move(roles);
    const auto has_id = [this](const std::string& id) {
        return std::any_of(_roles_cache.begin(), _roles_cache.end(),
                           [&](const Role& role) { return role.id == id; });
    };
    if (has_id(_selected_role_id))
        return;
    // The selected role is gone: pick the one whose prompt is active now.
    const std::string active = trim(_system_prompt);
    const auto match = std::find_if(_roles_cache.begin(), _roles_cache.end(),
                                    [&](const Role& role) { return trim(role.prompt) == active; });
    _selected_role_id =
        match != _roles_cache.end() ? match->id : std::string(DEFAULT_BUILTIN_ROLE_ID);
}

void OverlayWindow::_on_targets_from_server(const DeliveryTargets& /*targets*/) {}

void OverlayWindow::_on_targets_changed() {}

void OverlayWindow::_on_output_mode_changed(int /*index*/) {}

}  // namespace hintwell
