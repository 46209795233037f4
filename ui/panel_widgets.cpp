/*
 * Turns an empty main window into the panel: build() makes one root widget, stacks the boxes in it
 * and hands each row builder the layout to fill. The builders keep the widgets in the struct's
 * pointers and parent them to the box they sit in, so status_box, chrome and actions_box must
 * exist before the matching builder runs. Starting texts, checks and selections are set here, and
 * no signal is connected. One style sheet on the root reaches the whole tree; object names such as
 * secondary pick out the exceptions.
 */
#include "ui/panel_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "listening/level_meter.h"
#include "state/session_store.h"
#include "ui/qt_text.h"
#include "ui/wheel_guard.h"

namespace hintwell {
namespace {

// "Segoe UI" where it exists; common sans faces elsewhere.
QFont font_of(int point_size, bool bold) {
    QFont font;
    font.setFamilies(
        {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

// A button in the panel's quieter colours.
QPushButton* secondary_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // The QPushButton#secondary rule of the style sheet matches this name. Several buttons share
    // it, so a search by object name cannot single one out.
    button->setObjectName(QStringLiteral("secondary"));
    return button;
}

// Long item texts (device names) must not widen the window.
void shrinkable(QComboBox& combo) {
    // The width now follows from 12 characters and an icon, whatever the items say; the policies
    // that adjust to contents would measure the longest item instead.
    combo.setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo.setMinimumContentsLength(12);
}

// The panel's scroll bars (settings, hints, log) in its colours.
constexpr const char* SCROLL_BAR_STYLE_SHEET =
    "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }\n"
    "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 0.22); border-radius: 4px; "
    "min-height: 24px; }\n"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n";

}  // namespace

QFont panel_font(int point_size, bool bold) {
    return font_of(point_size, bold);
}

// The extern declaration in the header gives this pointer external linkage. A const at namespace
// scope would otherwise be local to this file, and other users of the name would not link.
const char* const OVERLAY_STYLE_SHEET =
    "#root { background: rgba(18, 22, 28, 0.88); border: 1px solid rgba(255, 255, 255, 0.18); "
    "border-radius: 12px; }\n"
    "QLabel, QCheckBox { color: #e8eaed; }\n"
    "QLineEdit, QTextEdit, QComboBox { background: rgba(0, 0, 0, 0.35); color: #f1f3f4; "
    "border: 1px solid rgba(255, 255, 255, 0.12); border-radius: 6px; padding: 6px; }\n"
    "QPushButton { background: #3d7eff; color: white; border: none; border-radius: 6px; "
    "padding: 8px 12px; font-weight: 600; }\n"
    "QPushButton:disabled { background: #445066; }\n"
    "QPushButton#secondary { background: rgba(255,255,255,0.12); }\n"
    "QToolButton#hintsFocusBtn { background: rgba(255,255,255,0.10); color: #e8eaed; "
    "border: 1px solid rgba(255,255,255,0.14); border-radius: 5px; padding: 0; font-size: 13px; "
    "font-weight: 600; }\n"
    "QToolButton#hintsFocusBtn:hover { background: rgba(61, 126, 255, 0.35); "
    "border-color: rgba(61, 126, 255, 0.55); }\n";

void PanelWidgets::build(QMainWindow& window, const QString& address, bool exclude_capture) {
    auto* root = new QWidget(&window);
    // The #root rule matches this name, and WA_StyledBackground has the widget paint the
    // background and the rounded border of that rule.
    root->setObjectName(QStringLiteral("root"));
    root->setAttribute(Qt::WA_StyledBackground);
    root->setStyleSheet(QString::fromUtf8(OVERLAY_STYLE_SHEET));
    window.setCentralWidget(root);

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(8);

    // The status and the main buttons stay in view at any height; only the
    // settings between them scroll, so the panel keeps its size and the hints
    // keep their room on small screens.
    status_box = new QWidget(root);
    // A layout made with a widget as its parent becomes that widget's layout, so the rows added to
    // it end up in status_box.
    auto* status_rows = new QVBoxLayout(status_box);
    status_rows->setContentsMargins(0, 0, 0, 0);
    status_rows->setSpacing(8);
    build_status_rows(*status_rows);
    outer->addWidget(status_box);

    chrome_scroll = new QScrollArea(root);
    chrome_scroll->setObjectName(QStringLiteral("chromeScroll"));
    chrome_scroll->setFrameShape(QFrame::NoFrame);
    // The settings follow the width of the viewport. With the horizontal bar off, anything wider
    // would be cut, which is why the combo boxes can shrink and the long labels wrap.
    chrome_scroll->setWidgetResizable(true);
    chrome_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the viewport nor the settings widget fills its own background, so the translucent
    // one of the root shows through.
    chrome_scroll->viewport()->setAutoFillBackground(false);
    chrome_scroll->verticalScrollBar()->setStyleSheet(QString::fromUtf8(SCROLL_BAR_STYLE_SHEET));
    // Made without a parent: setWidget() below takes ownership of it.
    chrome = new QWidget();
    auto* rows = new QVBoxLayout(chrome);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    // The order of these calls is the order of the rows on the panel, from sign-in at the top to
    // the options at the bottom.
    build_sign_in_rows(*rows, address);
    build_choice_rows(*rows);
    build_transcript_row(*rows);
    build_option_rows(*rows, exclude_capture);

    chrome_scroll->setWidget(chrome);
    // Has to follow setWidget(), which turns the filling of the background on.
    chrome->setAutoFillBackground(false);
    // The stretch of 1 here and the 1 of the hints pane split the height left over by the other
    // parts evenly between the two.
    outer->addWidget(chrome_scroll, 1);

    actions_box = new QWidget(root);
    auto* action_rows = new QVBoxLayout(actions_box);
    action_rows->setContentsMargins(0, 0, 0, 0);
    build_action_rows(*action_rows);
    outer->addWidget(actions_box);

    build_hints_area(*root, *outer);

    // A wheel over a setting the user has not clicked into scrolls the
    // settings instead of changing it (and saving the change to the service).
    guard_wheel(*chrome, chrome_scroll);
}

void PanelWidgets::build_status_rows(QVBoxLayout& rows) {
    title_lbl = new QLabel(QStringLiteral("Hintwell"), status_box);
    title_lbl->setFont(panel_font(14, true));
    rows.addWidget(title_lbl);

    status_lbl = new QLabel(QStringLiteral("Готово"), status_box);
    // Service errors land here: never as markup, and a long one wraps (or is
    // cut) instead of pushing the controls out of the panel.
    status_lbl->setTextFormat(Qt::PlainText);
    status_lbl->setWordWrap(true);
    // Word wrap alone cannot make a label narrower than its longest word; ignoring the width hint
    // lets the layout do that.
    status_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows.addWidget(status_lbl);

    level_lbl = new QLabel(qs(level_meter_text(0.0)), status_box);
    rows.addWidget(level_lbl);
}

void PanelWidgets::build_sign_in_rows(QVBoxLayout& rows, const QString& address) {
    account_lbl = new QLabel(QStringLiteral("Не выполнен вход"), chrome);
    // A sheet set on the widget itself wins over the root's QLabel rule, so this label is dimmer
    // and smaller than the others.
    account_lbl->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px;"));
    rows.addWidget(account_lbl);

    signin_hint_lbl = new QLabel(
        QStringLiteral("1) В Telegram-боте отправьте /web   2) Введите 6-значный код ниже"),
        chrome);
    signin_hint_lbl->setStyleSheet(QStringLiteral("color: #64748b; font-size: 11px;"));
    signin_hint_lbl->setWordWrap(true);
    rows.addWidget(signin_hint_lbl);

    open_bot_btn = secondary_button(QStringLiteral("Открыть бота"), chrome);
    rows.addWidget(open_bot_btn);

    auto* signin_row = new QHBoxLayout();
    code_edit = new QLineEdit(chrome);
    code_edit->setPlaceholderText(QStringLiteral("Код из бота (6 цифр)"));
    // Only caps what can be typed: a code of another length than six digits is not refused here.
    code_edit->setMaxLength(8);
    signin_row->addWidget(code_edit, 1);
    login_btn = new QPushButton(QStringLiteral("Войти"), chrome);
    signin_row->addWidget(login_btn);
    logout_btn = secondary_button(QStringLiteral("Выйти"), chrome);
    signin_row->addWidget(logout_btn);
    rows.addLayout(signin_row);

    base_edit = new QLineEdit(chrome);
    // The placeholder below shows only while the field is empty, so with an address given it stays
    // out of sight until the user clears the text.
    base_edit->setText(address);
    base_edit->setPlaceholderText(QStringLiteral("API (по умолчанию сайт)"));
    base_edit->setToolTip(QStringLiteral("Обычно %1 — менять не нужно").arg(qs(DEFAULT_API_BASE)));
    rows.addWidget(base_edit);
}

void PanelWidgets::build_choice_rows(QVBoxLayout& rows) {
    model_combo = new QComboBox(chrome);
    shrinkable(*model_combo);
    // The key goes in as the item's data, apart from the text the user sees, so currentData() does
    // not depend on the wording. Index 0, chosen below, is "GPT-5.4" with the key gpt_54.
    for (const auto& entry : FALLBACK_MODELS)
        model_combo->addItem(QString::fromUtf8(entry.text), QString::fromUtf8(entry.key));
    model_combo->setCurrentIndex(0);
    rows.addWidget(model_combo);

    output_mode_combo = new QComboBox(chrome);
    shrinkable(*output_mode_combo);
    for (const auto& entry : OUTPUT_MODE_FALLBACK)
        output_mode_combo->addItem(QString::fromUtf8(entry.text), QString::fromUtf8(entry.key));
    // The second entry of the list, replace_memory: one message, with memory. Reordering
    // OUTPUT_MODE_FALLBACK would change this default.
    output_mode_combo->setCurrentIndex(1);
    rows.addWidget(output_mode_combo);

    auto* device_row = new QHBoxLayout();
    device_combo = new QComboBox(chrome);
    shrinkable(*device_combo);
    // Added without data, so currentData() gives an invalid variant for this item, unlike the
    // items of the two lists above.
    device_combo->addItem(QString::fromUtf8(AUTO_DEVICE_TEXT));
    // The stretch gives the list the spare width; the refresh button keeps its fixed 40 pixels.
    device_row->addWidget(device_combo, 1);
    refresh_dev_btn = secondary_button(QStringLiteral("↻"), chrome);
    refresh_dev_btn->setFixedWidth(40);
    refresh_dev_btn->setToolTip(QStringLiteral("Обновить список устройств"));
    device_row->addWidget(refresh_dev_btn);
    rows.addLayout(device_row);
}

void PanelWidgets::build_transcript_row(QVBoxLayout& rows) {
    manual_input = new QTextEdit(chrome);
    // Despite its name the field takes no typing: it only displays the recognised speech of the
    // other party.
    manual_input->setReadOnly(true);
    // A fixed height makes a long transcript scroll inside the field instead of pushing the
    // options below it further down.
    manual_input->setFixedHeight(72);
    manual_input->setPlaceholderText(
        QStringLiteral("Распознанный текст собеседника (только просмотр)…"));
    rows.addWidget(manual_input);
}

void PanelWidgets::build_action_rows(QVBoxLayout& rows) {
    auto* button_row = new QHBoxLayout();
    // The buttons of this row belong to actions_box, so they neither scroll with the settings nor
    // come under the wheel guard.
    listen_btn = secondary_button(QStringLiteral("Слушать"), actions_box);
    button_row->addWidget(listen_btn);
    prompt_btn = secondary_button(QStringLiteral("Промпт"), actions_box);
    prompt_btn->setToolTip(QStringLiteral("Редактировать системный контекст Hintwell"));
    button_row->addWidget(prompt_btn);
    bg_btn = secondary_button(QStringLiteral("В фон"), actions_box);
    bg_btn->setToolTip(QStringLiteral("Скрыть окно в трей. Hintwell продолжает работать."));
    button_row->addWidget(bg_btn);
    close_btn = secondary_button(QStringLiteral("Выход"), actions_box);
    close_btn->setToolTip(QStringLiteral("Закрыть Hintwell и завершить процесс"));
    button_row->addWidget(close_btn);
    rows.addLayout(button_row);
}

void PanelWidgets::build_option_rows(QVBoxLayout& rows, bool exclude_capture) {
    auto_ask = new QCheckBox(QStringLiteral("Авто-запрос после STT"), chrome);
    auto_ask->setChecked(true);
    rows.addWidget(auto_ask);

    exclude_capture_cb = new QCheckBox(QStringLiteral("Скрывать при захвате экрана"), chrome);
    // The one box that starts from the caller's value; the others in this method start checked.
    exclude_capture_cb->setChecked(exclude_capture);
    exclude_capture_cb->setToolTip(QStringLiteral(
        "Пытается не показывать окно Hintwell в демонстрации экрана (Windows Graphics Capture). "
        "Работает не во всех программах шаринга."));
    rows.addWidget(exclude_capture_cb);

    auto* targets_row = new QHBoxLayout();
    targets_lbl = new QLabel(QStringLiteral("Куда слать:"), chrome);
    targets_lbl->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px;"));
    targets_row->addWidget(targets_lbl);
    target_desktop_cb = new QCheckBox(QStringLiteral("Hintwell"), chrome);
    target_web_cb = new QCheckBox(QStringLiteral("Web"), chrome);
    target_tg_cb = new QCheckBox(QStringLiteral("Telegram"), chrome);
    for (QCheckBox* box : {target_desktop_cb, target_web_cb, target_tg_cb}) {
        box->setChecked(true);
        targets_row->addWidget(box);
    }
    // Takes the spare width after the last box, so the label and the boxes stay together at the
    // left.
    targets_row->addStretch(1);
    rows.addLayout(targets_row);

    hotkey_pause = new QCheckBox(QStringLiteral("Мут Hintwell: Ctrl+Space (удерж.)"), chrome);
    hotkey_pause->setChecked(true);
    hotkey_pause->setToolTip(QStringLiteral(
        "Зажмите Ctrl+Space, пока отвечаете сами — Hintwell не шлёт новые фразы в STT/ИИ. "
        "Микрофон в звонке не глушится. Текущая подсказка и очередь сохраняются. "
        "Работает даже когда фокус в Zoom/Telegram."));
    rows.addWidget(hotkey_pause);

    hotkey_force_lbl = new QLabel(
        QStringLiteral(
            "Принудительно в ИИ: Ctrl+Enter (даже если шум не даёт VAD закончить фразу)"),
        chrome);
    hotkey_force_lbl->setWordWrap(true);
    hotkey_force_lbl->setStyleSheet(QStringLiteral("color: #9aa0a6; font-size: 11px;"));
    rows.addWidget(hotkey_force_lbl);

    auto* clear_row = new QHBoxLayout();
    clear_btn = secondary_button(QStringLiteral("Очистить диалог"), chrome);
    clear_row->addWidget(clear_btn);
    rows.addLayout(clear_row);
}

void PanelWidgets::build_hints_area(QWidget& root, QVBoxLayout& outer) {
    auto* hints_header = new QHBoxLayout();
    hints_header->setSpacing(6);
    hints_lbl = new QLabel(QStringLiteral("Подсказки"), &root);
    // The stretch lets the label take the free width and pushes the button to the right edge.
    hints_header->addWidget(hints_lbl, 1);
    hints_focus_btn = new QToolButton(&root);
    hints_focus_btn->setObjectName(QStringLiteral("hintsFocusBtn"));
    hints_focus_btn->setFixedSize(28, 28);
    // A click on the button must not take the keyboard focus away from the field that has it.
    hints_focus_btn->setFocusPolicy(Qt::NoFocus);
    hints_focus_btn->setAutoRaise(true);
    hints_focus_btn->setCursor(Qt::PointingHandCursor);
    hints_header->addWidget(hints_focus_btn, 0, Qt::AlignRight);
    outer.addLayout(hints_header);

    hints = new QTextEdit(&root);
    hints->setReadOnly(true);
    hints->setFont(panel_font(11));
    hints->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    hints->verticalScrollBar()->setStyleSheet(QString::fromUtf8(SCROLL_BAR_STYLE_SHEET));
    // Together with the expanding size policy, this lets the hints grow with the window, while the
    // log below stays at its fixed height.
    outer.addWidget(hints, 1);

    log = new QTextEdit(&root);
    log->setReadOnly(true);
    // The pane keeps every line of the session and nothing can be undone in
    // it: an undo step per line would be kept for nothing.
    log->document()->setUndoRedoEnabled(false);
    log->setFixedHeight(72);
    log->setPlaceholderText(QStringLiteral("Лог…"));
    log->verticalScrollBar()->setStyleSheet(QString::fromUtf8(SCROLL_BAR_STYLE_SHEET));
    outer.addWidget(log);
}

}  // namespace hintwell
