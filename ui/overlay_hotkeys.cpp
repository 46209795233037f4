// Global hotkeys (mute while held, force-send) and the status line.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QTimer>

#include "common/env.h"
#include "common/log.h"
#include "platform/key_state.h"
#include "ui/overlay.h"
#if !defined(_WIN32)
#include "ui/portal_shortcuts.h"
#endif

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

std::size_t key_index(KeyName key) {
    return static_cast<std::size_t>(key);
}

// The focus path: follows the hotkeys' keys in the window's own key events.
// Installed on the application, since a shortcut takes the press before the
// window sees it (its ShortcutOverride still passes here).
class FocusKeys : public QObject {
  public:
    FocusKeys(QWidget* window, std::array<bool, 3>& keys)
        : QObject(window), window_(window), keys_(keys) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::ApplicationDeactivate ||
            (type == QEvent::WindowDeactivate && watched == window_)) {
            keys_.fill(false);  // a release elsewhere never reaches us
        } else if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride ||
                   type == QEvent::KeyRelease) {
            auto* widget = qobject_cast<QWidget*>(watched);
            const auto* key_event = static_cast<QKeyEvent*>(event);
            if (widget && widget->window() == window_ && !key_event->isAutoRepeat()) {
                const bool down = type != QEvent::KeyRelease;
                switch (key_event->key()) {
                    case Qt::Key_Control:
                        keys_[key_index(KeyName::control)] = down;
                        break;
                    case Qt::Key_Space:
                        keys_[key_index(KeyName::space)] = down;
                        break;
                    case Qt::Key_Return:
                    case Qt::Key_Enter:
                        keys_[key_index(KeyName::enter)] = down;
                        break;
                    default:
                        break;
                }
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget* window_;
    std::array<bool, 3>& keys_;
};

// Ctrl+Space, Ctrl+Return and Ctrl+keypad Enter: the hotkeys themselves.
bool is_hotkey_event(const QKeyEvent& event) {
    if (!event.modifiers().testFlag(Qt::ControlModifier))
        return false;
    const int key = event.key();
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

bool OverlayWindow::_key_held(KeyName key) const {
    if (_hotkey_path == HotkeyPath::focus)
        return _focus_keys[key_index(key)];
    return key_held(key);
}

bool OverlayWindow::_key_state_available() const {
    return key_state_available();
}

HotkeyPath OverlayWindow::_key_state_path() const {
    return _key_state_available() ? HotkeyPath::x11 : HotkeyPath::focus;
}

void OverlayWindow::_setup_hotkey_path() {
#if defined(_WIN32)
    _hotkey_path = HotkeyPath::x11;  // GetAsyncKeyState: global, as it always was
#else
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        emit _bridge->append_log(
            QStringLiteral("Wayland без XWayland: окно не может само встать поверх других окон "
                           "и выбрать своё место"));
    }
    if (!wayland_session()) {
        _settle_hotkey_path(_key_state_path());
        return;
    }
    _portal = new PortalShortcuts(this);
    connect(_portal, &PortalShortcuts::bound, this,
            [this] { _settle_hotkey_path(HotkeyPath::portal); });
    connect(_portal, &PortalShortcuts::unavailable, this, [this](const QString& why) {
        logger.info("global shortcuts portal unavailable: " + why.toStdString());
        _settle_hotkey_path(_key_state_path());
    });
    connect(_portal, &PortalShortcuts::activated, this, &OverlayWindow::_on_portal_activated);
    connect(_portal, &PortalShortcuts::deactivated, this, &OverlayWindow::_on_portal_deactivated);
    _portal->start();
#endif
}

void OverlayWindow::_settle_hotkey_path(HotkeyPath path) {
    if (_hotkey_path != HotkeyPath::pending)
        return;
    _hotkey_path = path;
    switch (path) {
        case HotkeyPath::portal:
            emit _bridge->append_log(
                QStringLiteral("Хоткеи: через портал рабочего стола (GlobalShortcuts)"));
            break;
        case HotkeyPath::x11:
            emit _bridge->append_log(QStringLiteral("Хоткеи: через X11 (состояние клавиш)"));
            break;
        case HotkeyPath::focus:
            // Its own key events: watched from now on.
            qApp->installEventFilter(new FocusKeys(this, _focus_keys));
            emit _bridge->append_log(QStringLiteral("Хоткеи: только пока окно Hintwell в фокусе"));
            break;
        case HotkeyPath::pending:
            break;
    }
}

void OverlayWindow::_on_portal_activated(const QString& id) {
    if (id == QLatin1String("mute")) {
        _portal_mute_held = true;  // the next poll begins the mute, as held keys do
    } else if (id == QLatin1String("force-send")) {
        _on_force_send_hotkey();
    }
}

void OverlayWindow::_on_portal_deactivated(const QString& id) {
    if (id == QLatin1String("mute"))
        _portal_mute_held = false;  // the grace starts at the next poll
}

bool OverlayWindow::_ctrl_space_held() const {
    return _key_held(KeyName::control) && _key_held(KeyName::space);
}

bool OverlayWindow::_ctrl_enter_held() const {
    return _key_held(KeyName::control) && _key_held(KeyName::enter);
}

void OverlayWindow::_setup_hotkey_shortcuts() {
    // A focused line edit would otherwise act on Ctrl+Enter (its Return
    // handler); the hotkeys belong to the global watch, not to the window.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_Space), QKeySequence(Qt::CTRL | Qt::Key_Return),
          QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(false);
    }
}

void OverlayWindow::_start_hotkey_watch() {
    if (!_hotkey_timer->isActive())
        _hotkey_timer->start();
}

void OverlayWindow::_stop_hotkey_watch() {
    _hotkey_timer->stop();
    _session->end_mute();
}

void OverlayWindow::_poll_hotkey() {
    // Through the portal, presses and releases arrive as its signals; the
    // mute is still ended here, so its grace is the same.
    const bool portal = _hotkey_path == HotkeyPath::portal;
    // Ctrl is looked at once per poll: without it neither combination is
    // held, and on X11 every look is a round trip to the server.
    const bool ctrl = !portal && _key_held(KeyName::control);
    // One press sends once, however long it is held.
    if (ctrl && _key_held(KeyName::enter)) {
        if (!_force_send_held) {
            _force_send_held = true;
            _on_force_send_hotkey();
        }
    } else {
        _force_send_held = false;
    }

    // The session begins the mute while the keys are held and ends it after
    // the grace; not listening or with the check box cleared, it ends at once.
    const bool keys = portal ? _portal_mute_held : ctrl && _key_held(KeyName::space);
    _session->poll_mute(_ui.hotkey_pause->isChecked(), keys);
}

void OverlayWindow::_on_force_send_hotkey() {
    _session->force_send();
}

void OverlayWindow::_on_status(const QString& text) {
    // While muted the mute message stays; what arrives is kept for later.
    if (_mute_shown) {
        _pause_status_before = text;
        return;
    }
    _ui.status_lbl->setText(text);
}

void OverlayWindow::keyPressEvent(QKeyEvent* event) {
    if (is_hotkey_event(*event)) {
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void OverlayWindow::keyReleaseEvent(QKeyEvent* event) {
    if (is_hotkey_event(*event)) {
        event->accept();
        return;
    }
    QMainWindow::keyReleaseEvent(event);
}

}  // namespace hintwell
