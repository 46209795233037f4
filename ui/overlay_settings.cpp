// Settings kept on the service: models, output modes, prompt state, delivery
// channels and the roles cache.
#include <algorithm>
#include <climits>
#include <exception>

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>

#include "common/json_values.h"
#include "common/log.h"
#include "common/text.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"
#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// "desktop, web, telegram" for the enabled channels, in that order.
std::string channels_text(const DeliveryTargets& targets) {
    std::string text;
    for (const auto& [on, name] :
         {std::pair{targets.desktop, "desktop"}, std::pair{targets.web, "web"},
          std::pair{targets.telegram, "telegram"}}) {
        if (!on)
            continue;
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

nlohmann::json array_or_empty(const nlohmann::json& value) {
    return value.is_array() ? value : nlohmann::json::array();
}

}  // namespace

void OverlayWindow::_load_models_async() {
    const std::string token = _current_token();
    const std::string base = _current_base();
    if (token.empty() || base.empty())
        return;
    try {
        const nlohmann::json answer = _service->client().fetch_hintwell_models();
        const ModelsAnswer read = read_models_answer(answer);
        emit _bridge->set_models(array_or_empty(json_member(answer, "models")),
                                 qs(read.preferred_model_key));
        emit _bridge->set_status(QStringLiteral("Модели загружены"));
    } catch (...) {
        const std::string error = error_text(std::current_exception());
        logger.info(format_s("models fetch failed: %s", {error}));
        emit _bridge->append_log(qs("Модели: fallback (" + error + ")"));
    }
}

void OverlayWindow::_load_settings_async() {
    const std::string token = _current_token();
    const std::string base = _current_base();
    if (token.empty() || base.empty())
        return;
    try {
        const nlohmann::json answer = _service->client().fetch_hintwell_settings();
        const SettingsAnswer read = read_settings_answer(answer, FALLBACK_DEFAULT_PROMPT);

        emit _bridge->set_output_modes(array_or_empty(json_member(answer, "modes")),
                                       qs(read.output_mode));
        emit _bridge->set_prompt_state(qs(read.system_prompt), qs(read.default_prompt));

        // A limit the dialog cannot hold as a length (negative or beyond int) is ignored.
        if (read.prompt_max_len && *read.prompt_max_len > 0 && *read.prompt_max_len <= INT_MAX) {
            _roles->set_prompt_max_len(static_cast<int>(*read.prompt_max_len));
        }

        if (read.targets) {
            // The window's channels follow on the GUI thread.
            emit _bridge->set_targets(*read.targets);
            emit _bridge->append_log(qs("Каналы: " + channels_text(*read.targets)));
        }

        // false, 0, "" and [] count as absent, like null.
        const nlohmann::json& roles = json_member(answer, "roles");
        if (!json_truthy(roles) || roles.is_object()) {
            const nlohmann::json block = roles.is_object() ? roles : nlohmann::json::object();
            const RolesBlock read_block = read_roles_block(block);
            const std::string new_role_prompt =
                read_block.new_role_default_prompt.value_or(default_new_role_prompt());
            // The service's word is compared as sent: only "api" in any case counts.
            const std::string sent = json_text(json_member(answer, "roles_storage"))
                                         .value_or(read_block.roles_storage.value_or("desktop"));
            const std::string storage = to_lower(sent) == "api" ? "api" : "desktop";
            _roles->set_new_role_default_prompt(new_role_prompt);
            _roles->set_storage(storage);
            set_roles_storage_pref(storage);
            _roles->refresh_roles(block);
        }

        emit _bridge->append_log(qs("Режим: " + read.output_mode));
        emit _bridge->append_log(read.is_custom_prompt ? QStringLiteral("Промпт: свой (кастомный)")
                                                       : QStringLiteral("Промпт: по умолчанию"));
    } catch (...) {
        const std::string error = error_text(std::current_exception());
        logger.info(format_s("settings fetch failed: %s", {error}));
        // The roles come first, as on success: the line marks the load as finished.
        _roles->refresh_roles(nlohmann::json::object());
        emit _bridge->append_log(qs("Режимы: fallback (" + error + ")"));
    }
}

void OverlayWindow::_set_models(const nlohmann::json& models, const QString& preferred) {
    const QString noted = model_combo->currentData().toString();
    const ModelsAnswer read = read_models_answer({{"models", models}});
    // The change notifications stay on: they keep the model mirror current.
    model_combo->clear();
    for (const ModelChoice& model : read.models)
        model_combo->addItem(qs(model.label), qs(model.key));
    const QString fallback = qs(DEFAULT_MODEL_KEY);
    const QString target = !preferred.isEmpty() ? preferred : !noted.isEmpty() ? noted : fallback;
    int index = model_combo->findData(target);
    if (index < 0)
        index = model_combo->findData(fallback);
    if (index >= 0)
        model_combo->setCurrentIndex(index);
}

void OverlayWindow::_set_output_modes(const nlohmann::json& modes, const QString& current) {
    const SettingsAnswer read = read_settings_answer({{"modes", modes}}, {});
    {
        // A refill is not the user's choice: nothing may be saved for it.
        const QSignalBlocker blocker(output_mode_combo);
        output_mode_combo->clear();
        for (const ModeChoice& mode : read.modes)
            output_mode_combo->addItem(qs(mode.label), qs(mode.key));
        const QString wanted = current.isEmpty() ? qs(DEFAULT_OUTPUT_MODE) : current;
        const int index = output_mode_combo->findData(wanted);
        if (index >= 0)
            output_mode_combo->setCurrentIndex(index);
        else if (output_mode_combo->count() > 0)
            output_mode_combo->setCurrentIndex(0);
        _session->set_output_mode(output_mode_combo->currentData().toString().toStdString());
    }
}

void OverlayWindow::_on_prompt_state(const QString& prompt, const QString& default_prompt) {
    _roles->set_prompt_state(prompt.toStdString(), default_prompt.toStdString());
}

void OverlayWindow::_on_targets_from_server(const DeliveryTargets& targets) {
    _targets = targets;
    // The service's flags are not a change to save back.
    for (auto [box, on] :
         {std::pair{target_desktop_cb, targets.desktop}, std::pair{target_web_cb, targets.web},
          std::pair{target_tg_cb, targets.telegram}}) {
        const QSignalBlocker blocker(box);
        box->setChecked(on);
    }
}

void OverlayWindow::_on_targets_changed() {
    DeliveryTargets targets{target_desktop_cb->isChecked(), target_web_cb->isChecked(),
                            target_tg_cb->isChecked()};
    if (!targets.desktop && !targets.web && !targets.telegram) {
        // Hints must go somewhere: this window is the channel that comes back.
        {
            const QSignalBlocker blocker(target_desktop_cb);
            target_desktop_cb->setChecked(true);
        }
        targets.desktop = true;
        emit _bridge->set_status(QStringLiteral("Нужен хотя бы один канал"));
    }
    _targets = targets;
    const std::string token = _current_token();
    const std::string base = _current_base();
    if (token.empty() || base.empty())
        return;
    std::string mode = output_mode_combo->currentData().toString().toStdString();
    if (mode.empty())
        mode = std::string(DEFAULT_OUTPUT_MODE);
    _start_worker("save-targets", [this, mode, targets] {
        try {
            SettingsUpdate update;
            update.output_mode = mode;
            update.targets = targets;
            _service->client().save_hintwell_settings(update);
            emit _bridge->append_log(qs("Каналы сохранены: " + channels_text(targets)));
        } catch (...) {
            emit _bridge->append_log(qs("Каналы: " + error_text(std::current_exception())));
        }
    });
}

void OverlayWindow::_on_output_mode_changed(int /*index*/) {
    const std::string mode = output_mode_combo->currentData().toString().toStdString();
    if (mode.empty())
        return;
    const std::string token = _current_token();
    const std::string base = _current_base();
    if (token.empty() || base.empty())
        return;
    _start_worker("save-mode", [this, mode] {
        try {
            SettingsUpdate update;
            update.output_mode = mode;
            _service->client().save_hintwell_settings(update);
            emit _bridge->append_log(qs("Сохранён режим: " + mode));
        } catch (...) {
            emit _bridge->append_log(
                qs("Не сохранил режим: " + error_text(std::current_exception())));
        }
    });
}

PromptDialogHost OverlayWindow::_prompt_dialog_host() {
    PromptDialogHost host;
    host.service = &_service->client();
    host.output_mode = [this] {
        const std::string mode = output_mode_combo->currentData().toString().toStdString();
        return mode.empty() ? std::string(DEFAULT_OUTPUT_MODE) : mode;
    };
    _Bridge* bridge = _bridge.get();
    host.show_status = [bridge](const QString& text) { emit bridge->set_status(text); };
    host.show_log = [bridge](const QString& text) { emit bridge->append_log(text); };
    host.prompt_state = [bridge](const QString& prompt, const QString& default_prompt) {
        emit bridge->set_prompt_state(prompt, default_prompt);
    };
    host.start_worker = [this](const char* name, std::function<void()> body) {
        _start_worker(name, std::move(body));
    };
    return host;
}

void OverlayWindow::_open_prompt_dialog() {
    if (_current_token().empty() || _current_base().empty()) {
        emit _bridge->set_status(QStringLiteral("Сначала войдите кодом из бота (/web)"));
        return;
    }
    PromptDialog dialog(this, *_roles, _prompt_dialog_host());
    dialog.exec();
}

}  // namespace hintwell
