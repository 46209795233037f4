// Sign-in, sign-out, the session restore at start and the account line.

#include <chrono>

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include "common/env.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/text.h"
#include "state/session_store.h"
#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// A chat id in decimal for the log pane; a dash when there is none.
std::string id_text(const std::optional<std::int64_t>& id) {
    return id ? std::to_string(*id) : std::string("—");
}

}  // namespace

std::string OverlayWindow::_bot_username() const {
    std::string name =
        get_env_nonempty("HINTWELL_BOT_USERNAME").value_or(std::string(DEFAULT_BOT_USERNAME));
    name = trim(name);
    const auto first = name.find_first_not_of('@');
    name = first == std::string::npos ? std::string() : name.substr(first);
    return name.empty() ? std::string(DEFAULT_BOT_USERNAME) : name;
}

std::string OverlayWindow::_bot_url() const {
    return "https://t.me/" + _bot_username();
}

void OverlayWindow::_open_bot() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(_bot_url())));
}

std::string OverlayWindow::_current_token() const {
    return _service->token();
}

// The address field's text, as its change notifications keep it.
std::string OverlayWindow::_current_base() const {
    return _service->address();
}

void OverlayWindow::_refresh_auth_ui() {
    const bool signed_in = !_current_token().empty();
    const std::optional<std::int64_t> id = chat_id;
    const std::optional<double> credits = remaining_tokens;
    login_btn->setEnabled(!signed_in);
    code_edit->setEnabled(!signed_in);
    logout_btn->setEnabled(signed_in);
    if (signed_in) {
        const std::string who = id && *id != 0 ? "ID " + std::to_string(*id) : "сессия активна";
        const std::string extra = credits ? " · " + general_text(*credits) + " кред." : "";
        account_lbl->setText(QString::fromStdString("Вход: " + who + extra));
        account_lbl->setStyleSheet(QStringLiteral("color: #86efac; font-size: 11px;"));
    } else {
        account_lbl->setText(QStringLiteral("Не выполнен вход — нужен код из бота (/web)"));
        account_lbl->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px;"));
    }
}

void OverlayWindow::_on_auth(const std::optional<AuthInfo>& info) {
    if (!info) {
        _service->set_token({});
        chat_id.reset();
        remaining_tokens.reset();
        code_edit->clear();
        _refresh_auth_ui();
        return;
    }
    const auto new_id = info->chat_id.is_null() ? std::nullopt : chat_id_from_json(info->chat_id);
    const auto new_credits =
        info->remaining_tokens.is_null() ? std::nullopt : json_to_number(info->remaining_tokens);
    if (!info->token.empty())
        _service->set_token(info->token);
    if (new_id)
        chat_id = new_id;
    if (new_credits)
        remaining_tokens = new_credits;
    code_edit->clear();
    _refresh_auth_ui();
}

void OverlayWindow::_unlock_login() {
    const bool signed_out = _current_token().empty();
    login_btn->setEnabled(signed_out);
    code_edit->setEnabled(signed_out);
}

void OverlayWindow::_bootstrap_session_async(const std::string& token,
                                             std::optional<std::int64_t> saved_id) {
    if (token.empty()) {
        emit _bridge->set_status(QStringLiteral("Войдите кодом из Telegram (/web)"));
        emit _bridge->append_log(QStringLiteral("Клиентский вход: бот → /web → код сюда"));
        return;
    }
    try {
        const AccountAnswer account = read_account_answer(_service->client().fetch_auth_me());
        const nlohmann::json id = account.chat_id.value_or(nlohmann::json());
        emit _bridge->set_auth(
            AuthInfo{token, id, account.remaining_tokens.value_or(nlohmann::json())});
        emit _bridge->set_status(QStringLiteral("Сессия восстановлена"));
        // Without an id in the answer the saved one stays on the account line.
        std::optional<std::int64_t> shown = chat_id_from_json(id);
        if (!shown)
            shown = saved_id;
        emit _bridge->append_log(qs("Аккаунт ID " + id_text(shown)));
    } catch (const std::exception& error) {
        if (const HintwellApiError* e = service_refusal(error)) {
            if (e->code == 401) {
                clear_session();
                emit _bridge->set_auth(std::nullopt);
                emit _bridge->set_status(QStringLiteral("Сессия истекла — войдите снова"));
            } else {
                emit _bridge->append_log(qs("Сессия: " + e->message()));
                emit _bridge->set_status(qs(e->message()));
            }
        } else {
            emit _bridge->append_log(qs(std::string("Сессия err: ") + error.what()));
        }
        return;
    }
    _load_models_async();
    _load_settings_async();
}

void OverlayWindow::_login() {
    // Return in the code field while a sign-in is under way starts nothing more.
    if (!login_btn->isEnabled())
        return;
    const std::string code = trim(code_edit->text().toStdString());
    const std::string base = _current_base();
    if (base.empty()) {
        emit _bridge->set_status(QStringLiteral("Укажите API URL"));
        return;
    }
    if (code.empty()) {
        emit _bridge->set_status(QStringLiteral("Введите код из бота"));
        return;
    }
    login_btn->setEnabled(false);
    emit _bridge->set_status(QStringLiteral("Вход…"));
    _start_worker("auth-login", [this, code, base] {
        const std::string previous = _current_token();
        bool signed_in = false;
        try {
            const VerifyAnswer verified =
                read_verify_answer(_service->client().verify_auth_code(code));
            if (verified.token.empty())
                throw HintwellApiError("Сервер не вернул token");
            const std::string& token = verified.token;
            // The account is read with the new token; a failure below puts
            // the previous one back.
            _service->set_token(token);
            const AccountAnswer account = read_account_answer(_service->client().fetch_auth_me());

            const auto raw_id = verified.chat_id ? verified.chat_id : account.chat_id;
            const std::optional<std::int64_t> id =
                raw_id ? chat_id_from_json(*raw_id) : std::nullopt;
            const std::optional<double> credits =
                account.remaining_tokens ? json_to_number(*account.remaining_tokens) : std::nullopt;

            // Signed in either way; a session that could not be kept is told
            // now, not found missing at the next start.
            const std::optional<std::string> not_saved = save_session(base, token, id);
            signed_in = true;
            emit _bridge->set_auth(AuthInfo{token, id ? nlohmann::json(*id) : nlohmann::json(),
                                            credits ? nlohmann::json(*credits) : nlohmann::json()});
            emit _bridge->set_status(QStringLiteral("Вход выполнен"));
            emit _bridge->append_log(qs("Вошли как ID " + id_text(id)));
            const QString not_saved_line =
                not_saved ? qs("Сессия не сохранена: " + *not_saved) : QString();
            if (not_saved)
                emit _bridge->append_log(not_saved_line);

            _load_models_async();
            _load_settings_async();
            // Last, so the loads' own status does not hide it.
            if (not_saved)
                emit _bridge->set_status(not_saved_line);
        } catch (const std::exception& e) {
            if (const HintwellApiError* refusal = service_refusal(e)) {
                emit _bridge->set_status(qs(refusal->message()));
                emit _bridge->append_log(qs("Вход: " + refusal->message()));
            } else {
                emit _bridge->set_status(qs(e.what()));
                emit _bridge->append_log(qs(std::string("Вход err: ") + e.what()));
            }
        } catch (...) {
            emit _bridge->set_status(qs(UNKNOWN_ERROR));
            emit _bridge->append_log(qs(std::string("Вход err: ") + std::string(UNKNOWN_ERROR)));
        }
        // A sign-in that failed after the code was accepted leaves no token behind.
        if (!signed_in)
            _service->set_token(previous);
        emit _bridge->unlock_login();
    });
}

void OverlayWindow::_logout() {
    const std::string token = _current_token();
    const std::string base = _current_base();

    if (_session->listening()) {
        // The utterance in progress still goes out before the account does.
        _shutdown_capture(true);
        listen_btn->setText(QStringLiteral("Слушать"));
    }

    _start_worker("auth-logout", [this, token, base] {
        // The last utterance and its hint go out before the account does.
        if (!_session->wait_until_idle(std::chrono::seconds(60)))
            logger.warning("sign-out went on before the last utterance was done");
        if (!token.empty() && !base.empty())
            _service->client().logout_auth();
        clear_session();
        emit _bridge->set_auth(std::nullopt);
        emit _bridge->set_status(QStringLiteral("Вышли из аккаунта"));
        emit _bridge->append_log(QStringLiteral("Сессия очищена"));
    });
}

}  // namespace hintwell
