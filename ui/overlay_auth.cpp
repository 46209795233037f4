// Sign-in, sign-out, the session restore at start and the account line.
#include <cstdio>

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include "common/env.h"
#include "common/text.h"
#include "state/session_store.h"
#include "ui/overlay.h"

namespace hintwell {
namespace {

// A number of credits as printf's %g writes it (150, 12.5, 2e+06).
std::string format_credits(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::optional<double> credits_from_json(const nlohmann::json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        const std::string text = trim(value.get_ref<const std::string&>());
        if (text.empty())
            return std::nullopt;
        try {
            std::size_t used = 0;
            const double parsed = std::stod(text, &used);
            if (used == text.size())
                return parsed;
        } catch (...) {
        }
    }
    return std::nullopt;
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

std::string OverlayWindow::_current_token() {
    std::lock_guard lock(_state_lock);
    return trim(bearer_token);
}

std::string OverlayWindow::_current_base() {
    if (QThread::currentThread() == thread() && base_edit) {
        const std::string normalised =
            strip_trailing_slashes(trim(base_edit->text().toStdString()));
        std::lock_guard lock(_state_lock);
        api_base = normalised;
        return api_base;
    }
    std::lock_guard lock(_state_lock);
    return api_base;
}

void OverlayWindow::_refresh_auth_ui() {
    const bool signed_in = !_current_token().empty();
    std::optional<std::int64_t> id;
    std::optional<double> credits;
    {
        std::lock_guard lock(_state_lock);
        id = chat_id;
        credits = remaining_tokens;
    }
    login_btn->setEnabled(!signed_in);
    code_edit->setEnabled(!signed_in);
    logout_btn->setEnabled(signed_in);
    if (signed_in) {
        const std::string who = id && *id != 0 ? "ID " + std::to_string(*id) : "сессия активна";
        const std::string extra = credits ? " · " + format_credits(*credits) + " кред." : "";
        account_lbl->setText(QString::fromStdString("Вход: " + who + extra));
        account_lbl->setStyleSheet(QStringLiteral("color: #86efac; font-size: 11px;"));
    } else {
        account_lbl->setText(QStringLiteral("Не выполнен вход — нужен код из бота (/web)"));
        account_lbl->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px;"));
    }
}

void OverlayWindow::_on_auth(const std::optional<AuthInfo>& info) {
    if (!info) {
        {
            std::lock_guard lock(_state_lock);
            bearer_token.clear();
            chat_id.reset();
            remaining_tokens.reset();
        }
        code_edit->clear();
        _refresh_auth_ui();
        return;
    }
    const auto new_id = info->chat_id.is_null() ? std::nullopt : chat_id_from_json(info->chat_id);
    const auto new_credits =
        info->remaining_tokens.is_null() ? std::nullopt : credits_from_json(info->remaining_tokens);
    {
        std::lock_guard lock(_state_lock);
        if (!info->token.empty())
            bearer_token = info->token;
        if (new_id)
            chat_id = new_id;
        if (new_credits)
            remaining_tokens = new_credits;
    }
    code_edit->clear();
    _refresh_auth_ui();
}

void OverlayWindow::_unlock_login() {
    const bool signed_out = _current_token().empty();
    login_btn->setEnabled(signed_out);
    code_edit->setEnabled(signed_out);
}

void OverlayWindow::_bootstrap_session_async() {
    const std::string token = _current_token();
    if (token.empty()) {
        emit _bridge->set_status(QStringLiteral("Войдите кодом из Telegram (/web)"));
        emit _bridge->append_log(QStringLiteral("Клиентский вход: бот → /web → код сюда"));
        return;
    }
    // Checking a saved token with the service comes with the service client.
}

void OverlayWindow::_login() {}

void OverlayWindow::_logout() {}

}  // namespace hintwell
