#include "ui/overlay.h"

#include <cmath>
#include <exception>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/log.h"
#include "common/text.h"
#include "listening/level_meter.h"
#include "platform/program_dir.h"
#include "state/roles_store.h"
#include "state/session_store.h"
#include "ui/capture_exclusion.h"
#include "ui/latest_text.h"
#include "ui/qt_text.h"
#include "ui/speech_service_adapter.h"
#include "ui/wheel_guard.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// "Segoe UI" where it exists; common sans faces elsewhere.
QFont ui_font(int point_size, bool bold = false) {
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
    button->setObjectName(QStringLiteral("secondary"));
    return button;
}

// Long item texts (device names) must not widen the window.
void shrinkable(QComboBox& combo) {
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

const std::string_view DEFAULT_BOT_USERNAME = HINTWELL_DEFAULT_BOT_USERNAME;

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

QIcon _app_icon_from(const std::vector<std::filesystem::path>& base_dirs) {
    for (const auto& dir : base_dirs) {
        std::error_code ec;
        const auto candidate = dir / "assets" / "hintwell.ico";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            // Not string(): on Windows that is the ANSI code page, which may
            // not hold the folder's name at all.
#if defined(_WIN32)
            return QIcon(QString::fromStdWString(candidate.wstring()));
#else
            return QIcon(QString::fromStdString(candidate.string()));
#endif
        }
    }
    return QIcon();
}

QIcon _app_icon() {
    // Beside the executable (the build tree, Windows), or the installed
    // tree's share/hintwell (Linux packages).
    std::vector<std::filesystem::path> dirs{program_dir(),
                                            program_dir().parent_path() / "share" / "hintwell"};
    // Beside the executable as it was started (a link may point elsewhere).
    if (QCoreApplication::instance() && !QCoreApplication::arguments().isEmpty()) {
        const QFileInfo invoked(QCoreApplication::arguments().front());
        if (invoked.exists())
            dirs.emplace_back(invoked.absolutePath().toStdString());
    }
    return _app_icon_from(dirs);
}

OverlayWindow::OverlayWindow(const std::string& api_base_arg, const std::string& bearer_token_arg,
                             std::optional<std::int64_t> chat_id_arg, QWidget* parent)
    : OverlayWindow(api_base_arg, bearer_token_arg, chat_id_arg, ListeningParts{}, parent) {}

OverlayWindow::OverlayWindow(const std::string& api_base_arg, const std::string& bearer_token_arg,
                             std::optional<std::int64_t> chat_id_arg, ListeningParts parts,
                             QWidget* parent)
    : QMainWindow(parent) {
    qRegisterMetaType<nlohmann::json>();
    qRegisterMetaType<DeliveryTargets>();
    qRegisterMetaType<AccountView>();

    _service = std::make_unique<SpeechServiceAdapter>(api_base_arg, bearer_token_arg);

    _bridge = std::make_unique<_Bridge>();
    _draft_relay = std::make_shared<LatestText>();
    _reports = _session_reports();
    _session = std::make_unique<ListeningSession>(*_service, *_reports, std::move(parts));
    _roles = std::make_unique<RolesAndSettings>(get_roles_storage_pref());
    _make_account(chat_id_arg);
    connect(_bridge.get(), &_Bridge::set_hints, this, &OverlayWindow::_on_hints_draft);
    connect(_bridge.get(), &_Bridge::hints_begin, this, &OverlayWindow::_on_hints_begin);
    connect(_bridge.get(), &_Bridge::exchange_begin, this, &OverlayWindow::_on_exchange_begin);
    connect(_bridge.get(), &_Bridge::hints_commit, this, &OverlayWindow::_on_hints_commit);
    connect(_bridge.get(), &_Bridge::hints_clear, this, &OverlayWindow::_on_hints_clear);
    connect(_bridge.get(), &_Bridge::set_status, this, &OverlayWindow::_on_status);
    connect(_bridge.get(), &_Bridge::set_transcript, this, &OverlayWindow::_on_transcript);
    connect(_bridge.get(), &_Bridge::append_log, this, &OverlayWindow::_on_log);
    connect(_bridge.get(), &_Bridge::set_models, this, &OverlayWindow::_set_models);
    connect(_bridge.get(), &_Bridge::set_output_modes, this, &OverlayWindow::_set_output_modes);
    connect(_bridge.get(), &_Bridge::set_targets, this, &OverlayWindow::_show_targets);
    connect(_bridge.get(), &_Bridge::set_level, this, &OverlayWindow::_on_level);
    connect(_bridge.get(), &_Bridge::set_account, this, &OverlayWindow::_show_account);
    connect(_bridge.get(), &_Bridge::unlock_login, this, &OverlayWindow::_unlock_login);

    _hint_history.clear();
    _hint_draft.clear();

    _hotkey_timer = new QTimer(this);
    _hotkey_timer->setInterval(50);
    connect(_hotkey_timer, &QTimer::timeout, this, &OverlayWindow::_poll_hotkey);
    _force_send_held = false;
    _setup_hotkey_shortcuts();

    _capture_watch = new QTimer(this);
    _capture_watch->setInterval(500);
    connect(_capture_watch, &QTimer::timeout, this, &OverlayWindow::_check_capture);

    setWindowTitle(QStringLiteral("Hintwell"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    resize(500, 560);
    move(40, 80);

    _build_widgets();

    // The session's copies of the choices follow the widgets.
    _session->set_model(model_combo->currentData().toString().toStdString());
    _session->set_output_mode(output_mode_combo->currentData().toString().toStdString());
    _session->set_auto_ask(auto_ask->isChecked());
    connect(model_combo, &QComboBox::currentIndexChanged, this, [this](int) {
        _session->set_model(model_combo->currentData().toString().toStdString());
    });
    connect(output_mode_combo, &QComboBox::currentIndexChanged, this, [this](int) {
        _session->set_output_mode(output_mode_combo->currentData().toString().toStdString());
    });
    connect(auto_ask, &QCheckBox::toggled, this,
            [this](bool checked) { _session->set_auto_ask(checked); });
    connect(base_edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { _service->set_address(text.toStdString()); });

    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        button->setFocusPolicy(Qt::NoFocus);
    }

    _drag_pos.reset();
    _hints_focus = false;
    _geom_before_focus.reset();
    _force_quit = false;
    _tray = nullptr;

    _set_hints_focus(false);

    connect(output_mode_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { _settings->save_output_mode(_output_mode()); });

    _show_account(_account->account());
    // From the event loop, like the restore below: the portal answers there.
    QTimer::singleShot(0, this, [this] { _setup_hotkey_path(); });

    // Where the system can hide windows from capture, before the first show
    // (the native window is made for it) and said in the status.
    _exclusion = new CaptureExclusionGuard(this);
    if (_exclusion->available()) {
        _apply_exclude_from_capture();
        emit _bridge->set_status(_exclusion->last_text());
    }
    QTimer::singleShot(0, this, [this] { _apply_exclude_from_capture(); });

    // The restore starts from the event loop: its worker never meets a window
    // still being built, and whoever made the window is listening by then.
    QTimer::singleShot(0, this, [this] { _account->restore(); });
}

OverlayWindow::~OverlayWindow() {
    // Workers report through this window: none outlives it.
    _session->shutdown();
    _account->shutdown();
    _settings->shutdown();
}

void OverlayWindow::_build_widgets() {
    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    root->setAttribute(Qt::WA_StyledBackground);
    root->setStyleSheet(QString::fromUtf8(OVERLAY_STYLE_SHEET));
    setCentralWidget(root);
    // Listing the audio devices takes the sound libraries a few hundred
    // milliseconds; the full list follows the window's first paint.
    root->installEventFilter(this);

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(14, 14, 14, 14);
    outer->setSpacing(8);

    // The status and the main buttons stay in view at any height; only the
    // settings between them scroll, so the panel keeps its size and the hints
    // keep their room on small screens.
    status_box = new QWidget(root);
    auto* status_rows = new QVBoxLayout(status_box);
    status_rows->setContentsMargins(0, 0, 0, 0);
    status_rows->setSpacing(8);
    _build_status_rows(*status_rows);
    outer->addWidget(status_box);

    chrome_scroll = new QScrollArea(root);
    chrome_scroll->setObjectName(QStringLiteral("chromeScroll"));
    chrome_scroll->setFrameShape(QFrame::NoFrame);
    chrome_scroll->setWidgetResizable(true);
    chrome_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chrome_scroll->viewport()->setAutoFillBackground(false);
    chrome_scroll->verticalScrollBar()->setStyleSheet(QString::fromUtf8(SCROLL_BAR_STYLE_SHEET));
    chrome = new QWidget();
    auto* rows = new QVBoxLayout(chrome);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    _build_sign_in_rows(*rows);
    _build_choice_rows(*rows);
    _build_transcript_row(*rows);
    _build_option_rows(*rows);

    chrome_scroll->setWidget(chrome);
    chrome->setAutoFillBackground(false);
    outer->addWidget(chrome_scroll, 1);

    actions_box = new QWidget(root);
    auto* action_rows = new QVBoxLayout(actions_box);
    action_rows->setContentsMargins(0, 0, 0, 0);
    _build_action_rows(*action_rows);
    outer->addWidget(actions_box);

    _build_hints_area(*root, *outer);

    // A wheel over a setting the user has not clicked into scrolls the
    // settings instead of changing it (and saving the change to the service).
    guard_wheel(*chrome, chrome_scroll);

    if (prefs_file_damaged()) {
        logger.warning("prefs.json is damaged; defaults are used until the next save");
        _on_log(QStringLiteral(
            "Настройки (prefs.json) повреждены — используются значения по умолчанию"));
    }
}

void OverlayWindow::_build_status_rows(QVBoxLayout& rows) {
    title_lbl = new QLabel(QStringLiteral("Hintwell"), status_box);
    title_lbl->setFont(ui_font(14, true));
    rows.addWidget(title_lbl);

    status_lbl = new QLabel(QStringLiteral("Готово"), status_box);
    // Service errors land here: never as markup, and a long one wraps (or is
    // cut) instead of pushing the controls out of the panel.
    status_lbl->setTextFormat(Qt::PlainText);
    status_lbl->setWordWrap(true);
    status_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows.addWidget(status_lbl);

    level_lbl = new QLabel(qs(level_meter_text(0.0)), status_box);
    rows.addWidget(level_lbl);
}

void OverlayWindow::_build_sign_in_rows(QVBoxLayout& rows) {
    account_lbl = new QLabel(QStringLiteral("Не выполнен вход"), chrome);
    account_lbl->setStyleSheet(QStringLiteral("color: #94a3b8; font-size: 11px;"));
    rows.addWidget(account_lbl);

    signin_hint_lbl = new QLabel(
        QStringLiteral("1) В Telegram-боте отправьте /web   2) Введите 6-значный код ниже"),
        chrome);
    signin_hint_lbl->setStyleSheet(QStringLiteral("color: #64748b; font-size: 11px;"));
    signin_hint_lbl->setWordWrap(true);
    rows.addWidget(signin_hint_lbl);

    open_bot_btn = secondary_button(QStringLiteral("Открыть бота"), chrome);
    connect(open_bot_btn, &QPushButton::clicked, this, &OverlayWindow::_open_bot);
    rows.addWidget(open_bot_btn);

    auto* signin_row = new QHBoxLayout();
    code_edit = new QLineEdit(chrome);
    code_edit->setPlaceholderText(QStringLiteral("Код из бота (6 цифр)"));
    code_edit->setMaxLength(8);
    connect(code_edit, &QLineEdit::returnPressed, this, &OverlayWindow::_login);
    signin_row->addWidget(code_edit, 1);
    login_btn = new QPushButton(QStringLiteral("Войти"), chrome);
    connect(login_btn, &QPushButton::clicked, this, &OverlayWindow::_login);
    signin_row->addWidget(login_btn);
    logout_btn = secondary_button(QStringLiteral("Выйти"), chrome);
    connect(logout_btn, &QPushButton::clicked, this, &OverlayWindow::_logout);
    signin_row->addWidget(logout_btn);
    rows.addLayout(signin_row);

    base_edit = new QLineEdit(chrome);
    base_edit->setText(qs(_service->address()));
    base_edit->setPlaceholderText(QStringLiteral("API (по умолчанию сайт)"));
    base_edit->setToolTip(QStringLiteral("Обычно %1 — менять не нужно").arg(qs(DEFAULT_API_BASE)));
    rows.addWidget(base_edit);
}

void OverlayWindow::_build_choice_rows(QVBoxLayout& rows) {
    model_combo = new QComboBox(chrome);
    shrinkable(*model_combo);
    _fill_models_fallback();
    rows.addWidget(model_combo);

    output_mode_combo = new QComboBox(chrome);
    shrinkable(*output_mode_combo);
    _fill_output_modes_fallback();
    rows.addWidget(output_mode_combo);

    auto* device_row = new QHBoxLayout();
    device_combo = new QComboBox(chrome);
    shrinkable(*device_combo);
    device_combo->addItem(QString::fromUtf8(AUTO_DEVICE_TEXT));
    device_row->addWidget(device_combo, 1);
    refresh_dev_btn = secondary_button(QStringLiteral("↻"), chrome);
    refresh_dev_btn->setFixedWidth(40);
    refresh_dev_btn->setToolTip(QStringLiteral("Обновить список устройств"));
    connect(refresh_dev_btn, &QPushButton::clicked, this, &OverlayWindow::_fill_devices);
    device_row->addWidget(refresh_dev_btn);
    rows.addLayout(device_row);
}

void OverlayWindow::_build_transcript_row(QVBoxLayout& rows) {
    manual_input = new QTextEdit(chrome);
    manual_input->setReadOnly(true);
    manual_input->setFixedHeight(72);
    manual_input->setPlaceholderText(
        QStringLiteral("Распознанный текст собеседника (только просмотр)…"));
    rows.addWidget(manual_input);
}

void OverlayWindow::_build_action_rows(QVBoxLayout& rows) {
    auto* button_row = new QHBoxLayout();
    listen_btn = secondary_button(QStringLiteral("Слушать"), actions_box);
    connect(listen_btn, &QPushButton::clicked, this, &OverlayWindow::_toggle_listen);
    button_row->addWidget(listen_btn);
    prompt_btn = secondary_button(QStringLiteral("Промпт"), actions_box);
    prompt_btn->setToolTip(QStringLiteral("Редактировать системный контекст Hintwell"));
    connect(prompt_btn, &QPushButton::clicked, this, &OverlayWindow::_open_prompt_dialog);
    button_row->addWidget(prompt_btn);
    bg_btn = secondary_button(QStringLiteral("В фон"), actions_box);
    bg_btn->setToolTip(QStringLiteral("Скрыть окно в трей. Hintwell продолжает работать."));
    connect(bg_btn, &QPushButton::clicked, this, &OverlayWindow::_go_background);
    button_row->addWidget(bg_btn);
    close_btn = secondary_button(QStringLiteral("Выход"), actions_box);
    close_btn->setToolTip(QStringLiteral("Закрыть Hintwell и завершить процесс"));
    connect(close_btn, &QPushButton::clicked, this, &OverlayWindow::_request_exit);
    button_row->addWidget(close_btn);
    rows.addLayout(button_row);
}

void OverlayWindow::_build_option_rows(QVBoxLayout& rows) {
    auto_ask = new QCheckBox(QStringLiteral("Авто-запрос после STT"), chrome);
    auto_ask->setChecked(true);
    rows.addWidget(auto_ask);

    exclude_capture_cb = new QCheckBox(QStringLiteral("Скрывать при захвате экрана"), chrome);
    exclude_capture_cb->setChecked(get_exclude_from_capture_pref());
    exclude_capture_cb->setToolTip(QStringLiteral(
        "Пытается не показывать окно Hintwell в демонстрации экрана (Windows Graphics Capture). "
        "Работает не во всех программах шаринга."));
    connect(exclude_capture_cb, &QCheckBox::stateChanged, this,
            &OverlayWindow::_on_exclude_capture_changed);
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
        connect(box, &QCheckBox::stateChanged, this, &OverlayWindow::_on_targets_changed);
        targets_row->addWidget(box);
    }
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
    connect(clear_btn, &QPushButton::clicked, this, &OverlayWindow::_clear_dialog);
    clear_row->addWidget(clear_btn);
    rows.addLayout(clear_row);
}

void OverlayWindow::_build_hints_area(QWidget& root, QVBoxLayout& outer) {
    auto* hints_header = new QHBoxLayout();
    hints_header->setSpacing(6);
    hints_lbl = new QLabel(QStringLiteral("Подсказки"), &root);
    hints_header->addWidget(hints_lbl, 1);
    hints_focus_btn = new QToolButton(&root);
    hints_focus_btn->setObjectName(QStringLiteral("hintsFocusBtn"));
    hints_focus_btn->setFixedSize(28, 28);
    hints_focus_btn->setFocusPolicy(Qt::NoFocus);
    hints_focus_btn->setAutoRaise(true);
    hints_focus_btn->setCursor(Qt::PointingHandCursor);
    connect(hints_focus_btn, &QToolButton::clicked, this, &OverlayWindow::_toggle_hints_focus);
    hints_header->addWidget(hints_focus_btn, 0, Qt::AlignRight);
    outer.addLayout(hints_header);

    hints = new QTextEdit(&root);
    hints->setReadOnly(true);
    hints->setFont(ui_font(11));
    hints->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    hints->verticalScrollBar()->setStyleSheet(QString::fromUtf8(SCROLL_BAR_STYLE_SHEET));
    outer.addWidget(hints, 1);

    log = new QTextEdit(&root);
    log->setReadOnly(true);
    log->setFixedHeight(72);
    log->setPlaceholderText(QStringLiteral("Лог…"));
    log->verticalScrollBar()->setStyleSheet(QString::fromUtf8(SCROLL_BAR_STYLE_SHEET));
    outer.addWidget(log);
}

bool OverlayWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched == centralWidget()) {
        // What the window need not wait for follows its first paint: the icon
        // (every size in the file is decoded), the tray, the device list.
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            QIcon icon = QApplication::windowIcon();
            if (icon.isNull())
                icon = _app_icon();
            if (!icon.isNull())
                setWindowIcon(icon);
            _setup_tray();
            if (!_devices_listed)
                _fill_devices();
        });
    }
    return QMainWindow::eventFilter(watched, event);
}

void OverlayWindow::_fill_models_fallback() {
    model_combo->clear();
    for (const auto& entry : FALLBACK_MODELS) {
        model_combo->addItem(QString::fromUtf8(entry.text), QString::fromUtf8(entry.key));
    }
    model_combo->setCurrentIndex(0);
}

void OverlayWindow::_fill_output_modes_fallback() {
    const bool was_blocked = output_mode_combo->blockSignals(true);
    output_mode_combo->clear();
    for (const auto& entry : OUTPUT_MODE_FALLBACK) {
        output_mode_combo->addItem(QString::fromUtf8(entry.text), QString::fromUtf8(entry.key));
    }
    output_mode_combo->setCurrentIndex(1);
    output_mode_combo->blockSignals(was_blocked);
    _session->set_output_mode(output_mode_combo->currentData().toString().toStdString());
}

std::optional<QRect> OverlayWindow::_available_screen_geometry() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return screen->availableGeometry();
}

void OverlayWindow::_toggle_hints_focus() {
    _set_hints_focus(!_hints_focus);
}

void OverlayWindow::_set_hints_focus(bool focused) {
    _hints_focus = focused;
    status_box->setVisible(!focused);
    chrome->setVisible(!focused);
    chrome_scroll->setVisible(!focused);
    actions_box->setVisible(!focused);
    log->setVisible(!focused);
    if (focused) {
        hints_lbl->setText(QStringLiteral("Подсказки"));
        hints_focus_btn->setText(QStringLiteral("⌄"));
        hints_focus_btn->setToolTip(QStringLiteral("Свернуть — показать настройки"));
        if (!_geom_before_focus)
            _geom_before_focus = geometry();
        if (const auto area = _available_screen_geometry()) {
            const QRect current = geometry();
            const int w = std::min(std::max(current.width(), 560), area->width() - 40);
            const int h = std::min(std::max(current.height(), 640), area->height() - 40);
            const int x =
                std::min(std::max(current.x(), area->x() + 10), area->x() + area->width() - w - 10);
            const int y = std::min(std::max(current.y(), area->y() + 10),
                                   area->y() + area->height() - h - 10);
            setGeometry(x, y, w, h);
        }
        hints->setFont(ui_font(12));
    } else {
        hints_lbl->setText(QStringLiteral("Подсказки"));
        hints_focus_btn->setText(QStringLiteral("⛶"));
        hints_focus_btn->setToolTip(QStringLiteral("Развернуть подсказки на всё окно"));
        hints->setFont(ui_font(11));
        if (_geom_before_focus) {
            setGeometry(*_geom_before_focus);
            _geom_before_focus.reset();
        }
    }
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _drag_pos = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
    }
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
    if (_drag_pos && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - *_drag_pos);
        event->accept();
    }
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* /*event*/) {
    _drag_pos.reset();
}

void OverlayWindow::_on_level(double rms) {
    level_lbl->setText(qs(level_meter_text(rms)));
}

void OverlayWindow::_on_transcript(const QString& text) {
    manual_input->setPlainText(text);
}

void OverlayWindow::_on_log(const QString& text) {
    // Plain text: service messages may hold markup that must not render.
    QScrollBar* bar = log->verticalScrollBar();
    const bool at_bottom = bar->value() == bar->maximum();
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    if (!log->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (at_bottom)
        bar->setValue(bar->maximum());
}

}  // namespace hintwell
