// The roles and prompt dialog of the window's "Промпт" button: pick a role,
// manage own roles, choose where they are kept, apply or reset the prompt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "client/api_client.h"
#include "prompts/hintwell_roles.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace hintwell {

class RolesAndSettings;

// What the dialog needs besides the prompts and roles: the service to call,
// the window's output mode, where to report, and workers for its saves.
struct PromptDialogHost {
    // The window's client: it outlives the dialog and the workers it starts.
    ServiceClient* service = nullptr;
    // The window's current output mode, or "replace_memory".
    std::function<std::string()> output_mode;
    // From any thread: the status line, the log pane, a new prompt state.
    std::function<void(const QString& text)> show_status;
    std::function<void(const QString& text)> show_log;
    std::function<void(const QString& prompt, const QString& default_prompt)> prompt_state;
    // Runs a save off the GUI thread; its owner joins it.
    std::function<void(const char* name, std::function<void()> body)> start_worker;
};

// Built anew at each opening; lives only until it is accepted or rejected.
// Everything runs on the GUI thread except the two saves to the service.
class PromptDialog : public QDialog {
    Q_OBJECT
  public:
    // Builds the widgets, connects them and loads the roles of the current
    // storage (a blocking settings fetch when own roles live on the service).
    PromptDialog(QWidget* parent, RolesAndSettings& settings, PromptDialogHost host);

  protected:
    std::optional<Role> current_role() const;
    void refill_roles(const std::optional<std::string>& select_id = std::nullopt);
    void on_role_changed();
    void reload_roles_from_storage();
    void on_storage_changed();
    void on_new();
    void on_delete();
    void apply_prompt_to_server(const std::string& text, bool reset);
    void on_save();
    void on_reset();

    // Where own roles live now ("desktop" or "api").
    std::string storage();
    void show_status_line(const QString& text);
    void show_in_log(const QString& text);

    RolesAndSettings& _settings;
    PromptDialogHost _host;
    // While set, changes of the role list's current item are ignored.
    bool suppress = false;
    // The copy of the window's roles cache that the role list shows: the
    // settings load may replace the cache while the dialog is open.
    std::vector<Role> _roles;

    QLabel* info = nullptr;
    QComboBox* storage_combo = nullptr;
    QComboBox* role_combo = nullptr;
    QPushButton* new_btn = nullptr;
    QPushButton* del_btn = nullptr;
    QLineEdit* name_edit = nullptr;
    QTextEdit* edit = nullptr;
    QLabel* status = nullptr;
    QPushButton* save_btn = nullptr;
    QPushButton* reset_btn = nullptr;
    QPushButton* close_btn = nullptr;
};

}  // namespace hintwell
