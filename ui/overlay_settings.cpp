// Settings kept on the service: models, output modes, prompt state, delivery
// channels and the roles cache.
#include "ui/overlay.h"

namespace hintwell {

void OverlayWindow::_load_models_async() {}

void OverlayWindow::_load_settings_async() {}

void OverlayWindow::_set_models(const nlohmann::json& /*models*/, const QString& /*preferred*/) {}

void OverlayWindow::_set_output_modes(const nlohmann::json& /*modes*/, const QString& /*current*/) {
}

void OverlayWindow::_on_prompt_state(const QString& /*prompt*/, const QString& /*default_prompt*/) {
}

void OverlayWindow::_refresh_roles_cache(const nlohmann::json& /*roles_block*/) {}

void OverlayWindow::_on_targets_from_server(const DeliveryTargets& /*targets*/) {}

void OverlayWindow::_on_targets_changed() {}

void OverlayWindow::_on_output_mode_changed(int /*index*/) {}

}  // namespace hintwell
