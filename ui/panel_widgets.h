// The overlay's widget tree: the status rows, the settings between them and
// the main buttons (the settings scroll), the hints and the log. It makes and
// lays out the widgets and fills them with what shows before the service
// answers; the window connects them and keeps them current.
#pragma once

#include <QString>

class QCheckBox;
class QComboBox;
class QFont;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace hintwell {

// The model list shown until the service's list arrives: (item text, key).
struct ComboEntry {
    const char* text;
    const char* key;
};
inline constexpr ComboEntry FALLBACK_MODELS[] = {
    {"GPT-5.4", "gpt_54"},          {"GPT-4.1", "gpt_41"},    {"GPT-4o", "gpt_4o"},
    {"GPT-4o mini", "gpt_4o_mini"}, {"GPT-3.5 Turbo", "gpt"},
};
inline constexpr ComboEntry OUTPUT_MODE_FALLBACK[] = {
    {"Новые сообщения · с памятью", "append_memory"},
    {"Одно сообщение · с памятью", "replace_memory"},
    {"Без памяти (одно сообщение)", "no_memory"},
};

extern const char* const OVERLAY_STYLE_SHEET;

// The device list's first item: the automatic choice of a capture source.
inline constexpr const char* AUTO_DEVICE_TEXT = "Авто (WASAPI loopback / Stereo Mix / Cable)";

// "Segoe UI" where it exists; common sans faces elsewhere.
QFont panel_font(int point_size, bool bold = false);

// Owned by the Qt object tree of the window they are built into.
struct PanelWidgets {
    QWidget* status_box = nullptr;         // title, status, level
    QScrollArea* chrome_scroll = nullptr;  // holds chrome
    QWidget* chrome = nullptr;             // the settings
    QWidget* actions_box = nullptr;        // listen, prompt, background, exit
    QLabel* title_lbl = nullptr;
    QLabel* status_lbl = nullptr;
    QLabel* level_lbl = nullptr;
    QLabel* account_lbl = nullptr;
    QLabel* signin_hint_lbl = nullptr;
    QPushButton* open_bot_btn = nullptr;
    QLineEdit* code_edit = nullptr;
    QPushButton* login_btn = nullptr;
    QPushButton* logout_btn = nullptr;
    QLineEdit* base_edit = nullptr;
    QComboBox* model_combo = nullptr;
    QComboBox* output_mode_combo = nullptr;
    QComboBox* device_combo = nullptr;
    QPushButton* refresh_dev_btn = nullptr;
    QTextEdit* manual_input = nullptr;
    QPushButton* listen_btn = nullptr;
    QPushButton* prompt_btn = nullptr;
    QPushButton* bg_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QCheckBox* auto_ask = nullptr;
    QCheckBox* exclude_capture_cb = nullptr;
    QLabel* targets_lbl = nullptr;
    QCheckBox* target_desktop_cb = nullptr;
    QCheckBox* target_web_cb = nullptr;
    QCheckBox* target_tg_cb = nullptr;
    QCheckBox* hotkey_pause = nullptr;
    QLabel* hotkey_force_lbl = nullptr;
    QPushButton* clear_btn = nullptr;
    QLabel* hints_lbl = nullptr;
    QToolButton* hints_focus_btn = nullptr;
    QTextEdit* hints = nullptr;
    QTextEdit* log = nullptr;

    // Builds the tree as the window's central widget; the address field
    // shows `address`, the capture check box `exclude_capture`.
    void build(QMainWindow& window, const QString& address, bool exclude_capture);

  private:
    void build_status_rows(QVBoxLayout& rows);
    void build_sign_in_rows(QVBoxLayout& rows, const QString& address);
    void build_choice_rows(QVBoxLayout& rows);
    void build_transcript_row(QVBoxLayout& rows);
    void build_action_rows(QVBoxLayout& rows);
    void build_option_rows(QVBoxLayout& rows, bool exclude_capture);
    void build_hints_area(QWidget& root, QVBoxLayout& outer);
};

}  // namespace hintwell
