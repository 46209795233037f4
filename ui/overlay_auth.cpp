// The sign-in rows and the account line, over the account's sign-in object;
// the account's reports, queued to the window.

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include "common/log.h"
#include "common/number_text.h"
#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// The account's reports, queued to the window's slots through the bridge.
class AccountReports : public AccountEvents {
  public:
    explicit AccountReports(_Bridge& bridge) : bridge_(bridge) {}

    void account_status(const std::string& text) override { emit bridge_.set_status(qs(text)); }
    void account_log(const std::string& text) override { emit bridge_.append_log(qs(text)); }
    void account_changed(const AccountView& account) override { emit bridge_.set_account(account); }
    void sign_in_finished() override { emit bridge_.unlock_login(); }
    void models_loaded(const nlohmann::json& models, const std::string& preferred) override {
        emit bridge_.set_models(models, qs(preferred));
    }
    void output_modes_loaded(const nlohmann::json& modes, const std::string& current) override {
        emit bridge_.set_output_modes(modes, qs(current));
    }
    void targets_loaded(const DeliveryTargets& targets) override {
        emit bridge_.set_targets(targets);
    }

  private:
    _Bridge& bridge_;
};

}  // namespace

void OverlayWindow::_make_account(std::optional<std::int64_t> saved_chat_id) {
    _account_reports = std::make_unique<AccountReports>(*_bridge);
    _settings = std::make_unique<SettingsSync>(_service->client(), *_roles, *_account_reports);
    SignIn::Hooks hooks;
    hooks.after_sign_in = [settings = _settings.get()] { settings->load(); };
    hooks.before_sign_out = [this] {
        // The last utterance and its hint go out before the account does,
        // unless the service keeps them waiting.
        if (!_listening->session().finish_for_sign_out())
            logger.warning("sign-out went on before the last utterance was done");
    };
    _account = std::make_unique<SignIn>(_service->client(), *_account_reports, saved_chat_id,
                                        std::move(hooks));
}

void OverlayWindow::expect_saved_token() {
    _address_before_token = _service->address();
    _account->expect_token();
    _listening->set_token_pending(true);
    _show_account(_account->account());
}

void OverlayWindow::take_saved_session(const std::string& api_base, const std::string& token,
                                       std::optional<std::int64_t> chat_id) {
    if (!_account->token_pending())
        return;
    // A saved session that could not be read takes its address along, as if
    // there had been none, unless the user has typed another meanwhile.
    if (api_base != _address_before_token && _service->address() == _address_before_token)
        _ui.base_edit->setText(qs(api_base));
    _account->take_token(token, chat_id);
    _listening->set_token_pending(false);
}

void OverlayWindow::_open_bot() {
    QDesktopServices::openUrl(QUrl(qs(SignIn::bot_url(DEFAULT_BOT_USERNAME))));
}

void OverlayWindow::_show_account(const AccountView& account) {
    _ui.login_btn->setEnabled(!account.signed_in);
    _ui.code_edit->setEnabled(!account.signed_in);
    _ui.logout_btn->setEnabled(account.signed_in);
    _ui.code_edit->clear();
    if (account.signed_in) {
        const auto& id = account.chat_id;
        const std::string who = id && *id != 0 ? "ID " + std::to_string(*id) : "сессия активна";
        const std::string extra =
            account.credits ? " · " + general_text(*account.credits) + " кред." : "";
        _ui.account_lbl->setText(qs("Вход: " + who + extra));
        _ui.account_lbl->setStyleSheet(QStringLiteral("color: #86efac; font-size: 11px;"));
    } else {
        _ui.account_lbl->setText(QStringLiteral("Не выполнен вход — нужен код из бота (/web)"));
        _ui.account_lbl->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px;"));
    }
}

void OverlayWindow::_unlock_login() {
    const bool signed_out = !_account->signed_in();
    _ui.login_btn->setEnabled(signed_out);
    _ui.code_edit->setEnabled(signed_out);
}

void OverlayWindow::_login() {
    // Return in the code field while a sign-in is under way starts nothing more.
    if (!_ui.login_btn->isEnabled())
        return;
    if (_account->sign_in(_ui.code_edit->text().toStdString()))
        _ui.login_btn->setEnabled(false);
}

void OverlayWindow::_stop_listening_for_sign_out() {
    // The utterance in progress still goes out before the account does.
    if (_listening->session().listening())
        _shutdown_capture(true);
}

void OverlayWindow::_logout() {
    _listening->drop_waiting_start();
    _stop_listening_for_sign_out();
    _account->sign_out();
}

void OverlayWindow::_sign_out_expired() {
    _stop_listening_for_sign_out();
    _account->expire();
}

}  // namespace hintwell
