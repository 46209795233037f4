#include "ui/overlay.h"

#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include "common/log.h"
#include "state/roles_store.h"
#include "ui/first_paint.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

}  // namespace

const std::string_view DEFAULT_BOT_USERNAME = HINTWELL_DEFAULT_BOT_USERNAME;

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
    _roles = std::make_unique<RolesAndSettings>(get_roles_storage_pref());
    _make_account(chat_id_arg);
    connect(_bridge.get(), &_Bridge::append_log, this, &OverlayWindow::_on_log);
    connect(_bridge.get(), &_Bridge::set_models, this, &OverlayWindow::_set_models);
    connect(_bridge.get(), &_Bridge::set_output_modes, this, &OverlayWindow::_set_output_modes);
    connect(_bridge.get(), &_Bridge::set_targets, this, &OverlayWindow::_show_targets);
    connect(_bridge.get(), &_Bridge::set_account, this, &OverlayWindow::_show_account);
    connect(_bridge.get(), &_Bridge::unlock_login, this, &OverlayWindow::_unlock_login);

    _make_hotkeys();

    setWindowTitle(QStringLiteral("Hintwell"));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    resize(500, 560);
    move(40, 80);

    _build_widgets();

    // The session, in the panel that shows what it reports; its copies of
    // the choices follow the widgets.
    ListeningPanel::Hooks listening_hooks;
    listening_hooks.show_hints = [this] { return _settings->targets().desktop; };
    listening_hooks.session_expired = [this] { _sign_out_expired(); };
    listening_hooks.listening_changed = [this](bool on) {
        if (on)
            _hotkeys->start();
        else
            _hotkeys->stop();
    };
    _listening = std::make_unique<ListeningPanel>(_ui, *_bridge, *_hints_panel, *_service,
                                                  std::move(parts), std::move(listening_hooks));
    ListeningSession& session = _listening->session();
    session.set_model(_ui.model_combo->currentData().toString().toStdString());
    session.set_output_mode(_ui.output_mode_combo->currentData().toString().toStdString());
    session.set_auto_ask(_ui.auto_ask->isChecked());
    connect(_ui.model_combo, &QComboBox::currentIndexChanged, this, [this](int) {
        _listening->session().set_model(_ui.model_combo->currentData().toString().toStdString());
    });
    connect(_ui.output_mode_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { _listening->session().set_output_mode(_output_mode()); });
    connect(_ui.auto_ask, &QCheckBox::toggled, this,
            [this](bool checked) { _listening->session().set_auto_ask(checked); });
    connect(_ui.base_edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { _service->set_address(text.toStdString()); });
    connect(_ui.refresh_dev_btn, &QPushButton::clicked, _listening.get(),
            &ListeningPanel::list_devices);
    connect(_ui.listen_btn, &QPushButton::clicked, _listening.get(),
            &ListeningPanel::toggle_listen);
    // What goes to the service waits for a token still on its way.
    connect(_ui.clear_btn, &QPushButton::clicked, this, [this] {
        _account->when_token_known([this] { _listening->session().clear_dialog(); });
    });

    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        button->setFocusPolicy(Qt::NoFocus);
    }

    _set_hints_focus(false);

    connect(_ui.output_mode_combo, &QComboBox::currentIndexChanged, this, [this](int) {
        _account->when_token_known(
            [this, mode = _output_mode()] { _settings->save_output_mode(mode); });
    });

    _show_account(_account->account());
    // From the event loop, like the restore below: the portal answers there.
    QTimer::singleShot(0, this, [this] { _hotkeys->setup_path(); });

    // Where the system can hide windows from capture, before the first show
    // (the native window is made for it) and said in the status.
    TrayPresence::Hooks presence_hooks;
    presence_hooks.log = [bridge = _bridge.get()](const QString& line) {
        emit bridge->append_log(line);
    };
    presence_hooks.save_conversation = [this] { _save_conversation(); };
    _presence = new TrayPresence(*this, *_ui.exclude_capture_cb, std::move(presence_hooks));
    if (const QString exclusion = _presence->exclusion_text(); !exclusion.isEmpty())
        emit _bridge->set_status(exclusion);
    connect(_ui.bg_btn, &QPushButton::clicked, _presence, &TrayPresence::go_background);
    connect(_ui.close_btn, &QPushButton::clicked, _presence, &TrayPresence::request_exit);
    connect(_ui.exclude_capture_cb, &QCheckBox::stateChanged, _presence,
            &TrayPresence::exclusion_changed);

    // The restore starts from the event loop: its worker never meets a window
    // still being built, and whoever made the window is listening by then.
    QTimer::singleShot(0, this, [this] {
        // With a token, the check first loads the network library, and the
        // loader's lock it holds meanwhile stalls this thread: a window on its
        // way to the screen paints first (or a second later, should it not).
        if (isVisible() && _account->signed_in()) {
            _restore_after_paint = true;
            QTimer::singleShot(1000, this, [this] {
                if (std::exchange(_restore_after_paint, false))
                    _account->restore();
            });
        } else {
            _account->restore();
        }
    });
}

OverlayWindow::~OverlayWindow() {
    // Workers report through this window: none outlives it.
    _listening->session().shutdown();
    _account->shutdown();
    _settings->shutdown();
}

void OverlayWindow::_build_widgets() {
    _ui.build(*this, qs(_service->address()), get_exclude_from_capture_pref());
    _hints_panel = std::make_unique<HintsPanel>(*_ui.hints);
    // What the window need not wait for follows its first paint: the session
    // check, the icon (every size in the file is decoded), the tray, and the
    // device list (the sound libraries take a few hundred milliseconds).
    after_first_paint(*centralWidget(), [this] {
        if (std::exchange(_restore_after_paint, false))
            _account->restore();
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull())
            icon = _app_icon();
        if (!icon.isNull())
            setWindowIcon(icon);
        _presence->setup_tray();
        if (!_listening->devices_listed())
            _listening->list_devices();
    });
    _connect_controls();

    if (prefs_file_damaged()) {
        logger.warning("prefs.json is damaged; defaults are used until the next save");
        _on_log(QStringLiteral(
            "Настройки (prefs.json) повреждены — используются значения по умолчанию"));
    }
}

void OverlayWindow::_connect_controls() {
    connect(_ui.open_bot_btn, &QPushButton::clicked, this, &OverlayWindow::_open_bot);
    connect(_ui.code_edit, &QLineEdit::returnPressed, this, &OverlayWindow::_login);
    connect(_ui.login_btn, &QPushButton::clicked, this, &OverlayWindow::_login);
    connect(_ui.logout_btn, &QPushButton::clicked, this, &OverlayWindow::_logout);
    connect(_ui.prompt_btn, &QPushButton::clicked, this, &OverlayWindow::_open_prompt_dialog);
    for (QCheckBox* box : {_ui.target_desktop_cb, _ui.target_web_cb, _ui.target_tg_cb})
        connect(box, &QCheckBox::stateChanged, this, &OverlayWindow::_on_targets_changed);
    connect(_ui.hints_focus_btn, &QToolButton::clicked, this, &OverlayWindow::_toggle_hints_focus);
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
    _ui.status_box->setVisible(!focused);
    _ui.chrome->setVisible(!focused);
    _ui.chrome_scroll->setVisible(!focused);
    _ui.actions_box->setVisible(!focused);
    _ui.log->setVisible(!focused);
    if (focused) {
        _ui.hints_lbl->setText(QStringLiteral("Подсказки"));
        _ui.hints_focus_btn->setText(QStringLiteral("⌄"));
        _ui.hints_focus_btn->setToolTip(QStringLiteral("Свернуть — показать настройки"));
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
        _ui.hints->setFont(panel_font(12));
    } else {
        _ui.hints_lbl->setText(QStringLiteral("Подсказки"));
        _ui.hints_focus_btn->setText(QStringLiteral("⛶"));
        _ui.hints_focus_btn->setToolTip(QStringLiteral("Развернуть подсказки на всё окно"));
        _ui.hints->setFont(panel_font(11));
        if (_geom_before_focus) {
            setGeometry(*_geom_before_focus);
            _geom_before_focus.reset();
        }
    }
}

void OverlayWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    _presence->window_shown();
}

void OverlayWindow::closeEvent(QCloseEvent* event) {
    if (_presence->close_to_tray()) {
        event->ignore();
        return;
    }
    _shutdown_capture(false);
    _presence->hide_tray();
    QCoreApplication::quit();
    event->accept();
    QMainWindow::closeEvent(event);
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

void OverlayWindow::_on_log(const QString& text) {
    // Plain text: service messages may hold markup that must not render.
    QScrollBar* bar = _ui.log->verticalScrollBar();
    const bool at_bottom = bar->value() == bar->maximum();
    // Lines share a paragraph, a line separator between them, a few dozen at
    // a time: each paragraph carries a layout of its own, several hundred
    // bytes, which over days in the tray would outweigh the lines themselves.
    constexpr int LINES_PER_PARAGRAPH = 32;
    QTextDocument* doc = _ui.log->document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    if (!doc->isEmpty()) {
        if (doc->lastBlock().text().count(QChar::LineSeparator) + 1 >= LINES_PER_PARAGRAPH)
            cursor.insertBlock();
        else
            cursor.insertText(QString(QChar::LineSeparator));
    }
    QString line = text;
    cursor.insertText(line.replace(QChar('\n'), QChar::LineSeparator));
    if (at_bottom)
        bar->setValue(bar->maximum());
}

}  // namespace hintwell
