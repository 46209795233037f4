// The roles and prompt dialog.
#include "ui/prompt_dialog.h"

#include <exception>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "account/roles_settings.h"
#include "client/api_client.h"
#include "common/text.h"
#include "common/utf8.h"
#include "prompts/hintwell_default_prompt.h"
#include "state/roles_store.h"
#include "ui/qt_text.h"
#include "ui/wheel_guard.h"

namespace hintwell {
namespace {

// The message of whatever a call threw, as the dialog shows it.
QString failure_text(const std::exception_ptr& error) {
    return qs(error_text(error));
}

// The "roles" block of a service answer; an empty object when it has none
// or sends something else, so that own roles kept on the service never fall
// back to the local roles file.
nlohmann::json roles_member(const nlohmann::json& answer) {
    // A missing block and one of another type, say an array, both end as an empty object, so
    // callers can pass the result straight to refresh_roles().
    const nlohmann::json& block = json_member(answer, "roles");
    return block.is_object() ? block : nlohmann::json::object();
}

// The default flag is tested first, so a role that is both default and built-in gets the star; a
// plain title means built-in, and the bullet marks an own role.
QString role_item_text(const Role& role) {
    if (role.is_default)
        return QStringLiteral("★ ") + qs(role.title);
    if (role.builtin)
        return qs(role.title);
    return QStringLiteral("• ") + qs(role.title);
}

}  // namespace

PromptDialog::PromptDialog(QWidget* parent, RolesAndSettings& settings, PromptDialogHost host)
    : QDialog(parent), _settings(settings), _host(std::move(host)) {
    setWindowTitle(QStringLiteral("Роли и промпт Hintwell"));
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    resize(560, 520);

    auto* layout = new QVBoxLayout(this);

    info = new QLabel(QStringLiteral("Выберите роль или создайте свою (до 5). «Восстановить по "
                                     "умолчанию» всегда возвращает промпт "
                                     "программиста/схемотехника."),
                      this);
    info->setWordWrap(true);
    info->setStyleSheet(QStringLiteral("color: #9aa0a6;"));
    layout->addWidget(info);

    auto* storage_row = new QHBoxLayout();
    storage_row->addWidget(new QLabel(QStringLiteral("Хранение ролей:"), this));
    storage_combo = new QComboBox(this);
    // The second argument is the value the code works with: findData() below and
    // on_storage_changed() read "desktop" or "api", so the visible label can change freely but
    // these strings cannot.
    storage_combo->addItem(QStringLiteral("На этом ПК (Desktop)"), QStringLiteral("desktop"));
    storage_combo->addItem(QStringLiteral("На сервере (API)"), QStringLiteral("api"));
    storage_row->addWidget(storage_combo, 1);
    layout->addLayout(storage_row);

    auto* role_row = new QHBoxLayout();
    role_combo = new QComboBox(this);
    role_row->addWidget(role_combo, 1);
    new_btn = new QPushButton(QStringLiteral("Новая"), this);
    new_btn->setObjectName(QStringLiteral("secondary"));
    role_row->addWidget(new_btn);
    del_btn = new QPushButton(QStringLiteral("Удалить"), this);
    del_btn->setObjectName(QStringLiteral("secondary"));
    role_row->addWidget(del_btn);
    layout->addLayout(role_row);

    name_edit = new QLineEdit(this);
    name_edit->setPlaceholderText(QStringLiteral("Название роли"));
    layout->addWidget(name_edit);

    edit = new QTextEdit(this);
    edit->setAcceptRichText(false);
    edit->setPlaceholderText(QStringLiteral("Текст промпта…"));
    layout->addWidget(edit, 1);

    status = new QLabel(this);
    status->setStyleSheet(QStringLiteral("color: #c5c9ce; font-size: 11px;"));
    // It shows error texts from the service: never as markup, and a long one
    // wraps (or is cut) instead of widening the dialog.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(status);

    auto* buttons = new QDialogButtonBox(this);
    // The box's accepted() signal is not connected. The click goes to on_save(), which calls
    // accept() itself, so a rejected text or a failed role update leaves the dialog open.
    save_btn =
        buttons->addButton(QStringLiteral("Сохранить / применить"), QDialogButtonBox::AcceptRole);
    reset_btn = buttons->addButton(QStringLiteral("Восстановить по умолчанию"),
                                   QDialogButtonBox::ActionRole);
    close_btn = buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);

    const std::string current_storage = _settings.storage();
    const int storage_index = storage_combo->findData(qs(current_storage));
    // A stored value that matches neither item shows as the first one, "desktop". This agrees with
    // the rest of the dialog, where anything other than "api" takes the local branch.
    storage_combo->setCurrentIndex(storage_index >= 0 ? storage_index : 0);

    // A wheel over a box the user has not clicked into changes nothing.
    guard_wheel(*this, nullptr);

    // Connected only now, so that the initial selection is not a storage change.
    connect(role_combo, &QComboBox::currentIndexChanged, this, [this](int) { on_role_changed(); });
    connect(storage_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { on_storage_changed(); });
    connect(new_btn, &QPushButton::clicked, this, &PromptDialog::on_new);
    connect(del_btn, &QPushButton::clicked, this, &PromptDialog::on_delete);
    connect(save_btn, &QPushButton::clicked, this, &PromptDialog::on_save);
    connect(reset_btn, &QPushButton::clicked, this, &PromptDialog::on_reset);
    connect(close_btn, &QPushButton::clicked, this, &QDialog::reject);

    // Runs last because it fills the role list, the name, the text and the status label, all of
    // which must exist by now. It is also what first shows a role in the editor.
    reload_roles_from_storage();
}

std::string PromptDialog::storage() {
    return _settings.storage();
}

void PromptDialog::show_status_line(const QString& text) {
    _host.show_status(text);
}

void PromptDialog::show_in_log(const QString& text) {
    _host.show_log(text);
}

// Looks the selected id up in _roles and returns a copy, so a caller can keep using the role after
// refill_roles() has replaced the vector. The result is empty when nothing is selected or the id
// is not in the list.
std::optional<Role> PromptDialog::current_role() const {
    const std::string id = role_combo->currentData().toString().toStdString();
    if (role_combo->currentIndex() < 0)
        return std::nullopt;
    for (const Role& role : _roles) {
        if (role.id == id)
            return role;
    }
    return std::nullopt;
}

// Rebuilds the list from the settings' roles, so refresh_roles() has to come first wherever the
// roles have changed. The role to select is `select_id` if given, else the remembered selection,
// else the built-in default.
void PromptDialog::refill_roles(const std::optional<std::string>& select_id) {
    // Clearing and filling the box moves its current index, for example to 0 when the first item
    // is added. Unsuppressed, that would select the first role in the settings and overwrite the
    // editor halfway through the rebuild.
    suppress = true;
    _roles = _settings.roles();
    std::string wanted = select_id.value_or(_settings.selected_role_id());
    if (wanted.empty())
        wanted = std::string(DEFAULT_BUILTIN_ROLE_ID);

    role_combo->clear();
    for (const Role& role : _roles)
        role_combo->addItem(role_item_text(role), qs(role.id));
    const int index = role_combo->findData(qs(wanted));
    // A wanted role that is gone, such as one deleted elsewhere, gives index -1 and the first
    // entry is taken instead. With no roles at all the box stays without a selection.
    role_combo->setCurrentIndex(index >= 0 ? index : 0);

    suppress = false;
    // Called by hand, since the index signals were ignored above and would not come anyway if the
    // index ended up unchanged. The editor is therefore refreshed once per refill, dropping
    // unsaved edits.
    on_role_changed();
}

void PromptDialog::on_role_changed() {
    if (suppress)
        return;
    const auto role = current_role();
    if (!role)
        return;
    // Browsing the list already changes the selection kept in the settings; closing the dialog
    // without saving does not undo it.
    _settings.select_role(role->id);
    name_edit->setText(qs(role->title));
    // A built-in role keeps its name and cannot be deleted, but its text stays editable: on_save()
    // applies such a text as the active prompt without storing it in the role.
    name_edit->setReadOnly(role->builtin);
    edit->setPlainText(qs(role->prompt));
    edit->setReadOnly(false);
    del_btn->setEnabled(!role->builtin);
    if (role->is_default) {
        status->setText(
            QStringLiteral("Дефолтная роль (программист) — её текст эталон для «Восстановить»"));
    } else if (role->builtin) {
        status->setText(QStringLiteral(
            "Встроенная роль — можно править текст и сохранить как активный промпт"));
    } else {
        status->setText(QStringLiteral("Своя роль"));
    }
}

// Brings the settings' roles up to date for the current storage and then redraws the list. Only
// the "api" storage needs a request.
void PromptDialog::reload_roles_from_storage() {
    if (storage() == "api") {
        nlohmann::json block = nlohmann::json::object();
        try {
            const nlohmann::json answer = _host.service->fetch_hintwell_settings();
            block = roles_member(answer);
        } catch (...) {
            // A failed fetch is only logged. The block stays an empty object, so the refresh and
            // refill below still run and the dialog remains usable.
            show_in_log(QStringLiteral("Роли API: ") + failure_text(std::current_exception()));
        }
        _settings.refresh_roles(block);
    } else {
        _settings.refresh_roles(nlohmann::json::object());
    }
    refill_roles();
}

void PromptDialog::on_storage_changed() {
    const QString data = storage_combo->currentData().toString();
    const std::string mode = data.isEmpty() ? std::string("desktop") : data.toStdString();
    const std::string value = mode == "api" ? "api" : "desktop";
    // The new storage must be set before reload_roles_from_storage() at the end, which asks
    // storage() where to load from. The preference is written as well, so the local choice does
    // not depend on the service call succeeding.
    _settings.set_storage(value);
    set_roles_storage_pref(value);

    // Read here on the GUI thread and captured as a value, so the worker never asks the window for
    // its state.
    const std::string output_mode = _host.output_mode();
    // The lambda captures copies of what it needs and not `this`, because the dialog may be closed
    // and destroyed while the save is still running.
    _host.start_worker(
        "save-storage", [show_log = _host.show_log, service = _host.service, output_mode, value] {
            try {
                SettingsUpdate update;
                update.output_mode = output_mode;
                update.roles_storage = value;
                service->save_hintwell_settings(update);
            } catch (...) {
                show_log(QStringLiteral("storage: ") + failure_text(std::current_exception()));
            }
        });

    reload_roles_from_storage();
}

// Creates the role where own roles are kept, refreshes the settings from the result and selects
// the new entry. If creation throws, the list is left as it was and the error is shown in both the
// window and the dialog.
void PromptDialog::on_new() {
    const std::string title = "Новая роль";
    std::string prompt = _settings.new_role_default_prompt();
    if (prompt.empty())
        prompt = default_new_role_prompt();
    try {
        if (storage() == "api") {
            const nlohmann::json answer = _host.service->create_hintwell_role(title, prompt);
            _settings.refresh_roles(roles_member(answer));
            // The answer's role id decides what gets selected. An empty one becomes nullopt, which
            // makes refill_roles() keep the remembered selection instead of searching for an empty
            // id.
            const std::string id = read_role_answer(answer).role_id;
            refill_roles(id.empty() ? std::nullopt : std::optional<std::string>(id));
        } else {
            const Role role = create_local_role(title, prompt);
            _settings.refresh_roles(nlohmann::json::object());
            refill_roles(role.id);
        }
        // Set after the refill, because on_role_changed() writes its own text into the same label
        // and would replace this message.
        status->setText(QStringLiteral("Создана новая роль (базовый промпт без профессии)"));
    } catch (...) {
        const QString message = failure_text(std::current_exception());
        show_status_line(message);
        status->setText(message);
    }
}

void PromptDialog::on_delete() {
    const auto role = current_role();
    // The delete button is disabled for built-in roles, but the check is repeated here so that the
    // handler itself never sends one for deletion.
    if (!role || role->builtin)
        return;
    try {
        if (storage() == "api") {
            const nlohmann::json answer = _host.service->delete_hintwell_role(role->id);
            _settings.refresh_roles(roles_member(answer));
        } else {
            delete_local_role(role->id);
            _settings.refresh_roles(nlohmann::json::object());
        }
        // The remembered selection may still be the deleted role, so the default one is named
        // explicitly. Its on_role_changed() then stores that as the new selection.
        refill_roles(std::string(DEFAULT_BUILTIN_ROLE_ID));
        status->setText(QStringLiteral("Роль удалена"));
    } catch (...) {
        status->setText(failure_text(std::current_exception()));
    }
}

// Sends the prompt, or a request to reset it, from a worker and reports the outcome through the
// host. It returns before the answer is known, so errors reach the window's status line and not
// the caller's catch block.
void PromptDialog::apply_prompt_to_server(const std::string& text, bool reset) {
    const std::string output_mode = _host.output_mode();
    const std::string known_default = _settings.default_prompt();
    // The whole host is copied into the lambda, since on_save() closes the dialog right after this
    // call and its members may be gone when the answer arrives.
    _host.start_worker("apply-prompt", [host = _host, output_mode, known_default, text, reset] {
        try {
            SettingsUpdate update;
            update.output_mode = output_mode;
            update.reset_prompt = reset;
            // On a reset no prompt text is sent; `text` then serves only as the last fallback for
            // what the window is told.
            if (!reset)
                update.system_prompt = text;
            const nlohmann::json answer = host.service->save_hintwell_settings(update);

            // The answer wins over local values. With only "default_prompt": "D" in it, both
            // values become "D"; with neither field, the prompt is `text` and the default is the
            // one known before the call.
            const auto answered_default = json_text(json_member(answer, "default_prompt"));
            const std::string prompt = json_text(json_member(answer, "system_prompt"))
                                           .value_or(answered_default.value_or(text));
            std::string default_prompt = answered_default.value_or(known_default);
            // An empty default, whether answered or known, is replaced by the compiled-in text, so
            // the window is not handed an empty default prompt.
            if (default_prompt.empty())
                default_prompt = std::string(HINTWELL_ADDENDUM);
            host.prompt_state(qs(prompt), qs(default_prompt));
            host.show_status(reset ? QStringLiteral("Промпт по умолчанию")
                                   : QStringLiteral("Промпт применён"));
        } catch (...) {
            host.show_status(failure_text(std::current_exception()));
        }
    });
}

// Checks the text, stores it in the role if it is an own one, then applies it as the active prompt
// and closes. Both checks come before any change, so a rejected text leaves the role and the
// service untouched.
void PromptDialog::on_save() {
    const auto role = current_role();
    const std::string text = trim(edit->toPlainText().toStdString());
    std::string title = trim(name_edit->text().toStdString());
    // A cleared name field keeps the role's old title, so an own role is not renamed to nothing.
    if (title.empty() && role)
        title = role->title;

    if (text.empty()) {
        show_status_line(QStringLiteral("Промпт не может быть пустым"));
        return;
    }
    const int max_len = _settings.prompt_max_len();
    // The length is not taken from size(), because UTF-8 spends two bytes on each Cyrillic letter
    // and the limit would be reached at half the text. A text of exactly max_len passes.
    if (static_cast<long long>(utf8_length(text)) > max_len) {
        show_status_line(QStringLiteral("Промпт слишком длинный (макс. %1)").arg(max_len));
        return;
    }

    try {
        if (role && !role->builtin) {
            if (storage() == "api") {
                const nlohmann::json answer =
                    _host.service->update_hintwell_role(role->id, title, text);
                _settings.refresh_roles(roles_member(answer));
            } else {
                // A role removed from the file meanwhile is not written back;
                // its text is still applied.
                update_local_role(role->id, title, text);
                _settings.refresh_roles(nlohmann::json::object());
            }
            // This reloads the editor from the refreshed role. The text to apply was read at the
            // top, so it is not affected by what the refill shows.
            refill_roles(role->id);
        }
        // Reached only when the role update did not throw; after a failure the dialog stays open
        // with the error and nothing is applied.
        apply_prompt_to_server(text, false);
        accept();
    } catch (...) {
        status->setText(failure_text(std::current_exception()));
    }
}

// Selects the built-in default role, puts the default prompt into the editor and asks the service
// to reset. The dialog stays open, unlike after a save.
void PromptDialog::on_reset() {
    std::string default_prompt = _settings.default_prompt();
    _settings.select_role(std::string(DEFAULT_BUILTIN_ROLE_ID));
    if (default_prompt.empty())
        default_prompt = std::string(HINTWELL_ADDENDUM);
    default_prompt = trim(default_prompt);

    refill_roles(std::string(DEFAULT_BUILTIN_ROLE_ID));
    // Must follow the refill, which has just filled the editor with the role's own prompt; the
    // default from the settings, or the compiled-in text if that is empty, takes its place.
    edit->setPlainText(qs(default_prompt));
    name_edit->setText(QStringLiteral("Программист / схемотехник"));
    apply_prompt_to_server(default_prompt, true);
    status->setText(QStringLiteral("Восстановлен дефолт программиста/схемотехника"));
}

}  // namespace hintwell
