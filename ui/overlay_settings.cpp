// The settings rows: the model and output-mode lists, the delivery channels
// and the roles dialog, over the account's settings object.
#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>
#include <QTimer>

#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {

// Fills the model list, the output modes and the delivery boxes from the service's answers, and
// hands the user's choices to the settings object. Refilling the modes or boxes blocks their
// signals, so that an answer is not taken for a choice; the model list leaves them on. While a
// saved token is pending, a target change or the roles dialog is put off and the same method runs
// again once the token is known.
void OverlayWindow::_set_models(const nlohmann::json& models, const QString& preferred) {
    // Read before clear(), which would lose it.
    const QString noted = _ui.model_combo->currentData().toString();
    const ModelsAnswer read = read_models_answer({{"models", models}});
    // The change notifications stay on: they keep the model mirror current.
    _ui.model_combo->clear();
    for (const ModelChoice& model : read.models)
        _ui.model_combo->addItem(qs(model.label), qs(model.key));
    const QString fallback = qs(DEFAULT_MODEL_KEY);
    // The service's preference comes first, then the earlier selection, then the default. If the
    // one picked is not in the new list, the default key is tried as well.
    const QString target = !preferred.isEmpty() ? preferred : !noted.isEmpty() ? noted : fallback;
    int index = _ui.model_combo->findData(target);
    if (index < 0)
        index = _ui.model_combo->findData(fallback);
    if (index >= 0)
        _ui.model_combo->setCurrentIndex(index);
}

void OverlayWindow::_set_output_modes(const nlohmann::json& modes, const QString& current) {
    const SettingsAnswer read = read_settings_answer({{"modes", modes}}, {});
    // A refill is not the user's choice: nothing may be saved for it.
    const QSignalBlocker blocker(_ui.output_mode_combo);
    _ui.output_mode_combo->clear();
    for (const ModeChoice& mode : read.modes)
        _ui.output_mode_combo->addItem(qs(mode.label), qs(mode.key));
    const QString wanted = current.isEmpty() ? qs(DEFAULT_OUTPUT_MODE) : current;
    const int index = _ui.output_mode_combo->findData(wanted);
    if (index >= 0)
        _ui.output_mode_combo->setCurrentIndex(index);
    else if (_ui.output_mode_combo->count() > 0)
        _ui.output_mode_combo->setCurrentIndex(0);
    // Passed on by hand, because the blocker has silenced the signal the list would have sent.
    _listening->session().set_output_mode(_output_mode());
}

std::string OverlayWindow::_output_mode() const {
    // An empty list gives an empty string, which _prompt_dialog_host() replaces with the default
    // mode.
    return _ui.output_mode_combo->currentData().toString().toStdString();
}

void OverlayWindow::_show_targets(const DeliveryTargets& targets) {
    // The service's flags are not a change to save back.
    for (auto [box, on] : {std::pair{_ui.target_desktop_cb, targets.desktop},
                           std::pair{_ui.target_web_cb, targets.web},
                           std::pair{_ui.target_tg_cb, targets.telegram}}) {
        const QSignalBlocker blocker(box);
        box->setChecked(on);
    }
}

void OverlayWindow::_on_targets_changed() {
    if (_account->token_pending()) {
        // The boxes are read again when the call is repeated, so their state at that time is what
        // counts.
        _account->when_token_known([this] { _on_targets_changed(); });
        return;
    }
    // The boxes end up showing what choose_targets() returns, not simply what was clicked.
    _show_targets(
        _settings->choose_targets({_ui.target_desktop_cb->isChecked(),
                                   _ui.target_web_cb->isChecked(), _ui.target_tg_cb->isChecked()},
                                  _output_mode()));
}

// The callbacks hold plain pointers to objects kept by the window, so the host must not outlive
// it.
PromptDialogHost OverlayWindow::_prompt_dialog_host() {
    PromptDialogHost host;
    host.service = &_service->client();
    host.output_mode = [this] {
        const std::string mode = _output_mode();
        return mode.empty() ? std::string(DEFAULT_OUTPUT_MODE) : mode;
    };
    _Bridge* bridge = _bridge.get();
    host.show_status = [bridge](const QString& text) { emit bridge->set_status(text); };
    host.show_log = [bridge](const QString& text) { emit bridge->append_log(text); };
    host.prompt_state = [roles = _roles.get()](const QString& prompt,
                                               const QString& default_prompt) {
        roles->set_prompt_state(prompt.toStdString(), default_prompt.toStdString());
    };
    host.start_worker = [settings = _settings.get()](const char* name, std::function<void()> body) {
        settings->run(name, std::move(body));
    };
    return host;
}

void OverlayWindow::_open_prompt_dialog() {
    if (_account->token_pending()) {
        // From the event loop: the dialog's own loop must not hold up what
        // else waited for the token.
        _account->when_token_known(
            [this] { QTimer::singleShot(0, this, [this] { _open_prompt_dialog(); }); });
        return;
    }
    // Checked only after the token is settled, so a saved sign-in still being read is not refused.
    if (!_settings->ready()) {
        emit _bridge->set_status(QStringLiteral("Сначала войдите кодом из бота (/web)"));
        return;
    }
    PromptDialog dialog(this, *_roles, _prompt_dialog_host());
    dialog.exec();
}

}  // namespace hintwell
