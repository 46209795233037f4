// Global hotkeys (mute while held, force-send) and the status line.
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QShortcut>
#include <QTimer>

#include "platform/key_state.h"
#include "ui/overlay.h"

namespace hintwell {
namespace {

const QString MUTE_STATUS = QStringLiteral("Мут Hintwell (Ctrl+Space) — собеседник вас слышит");

// Ctrl+Space, Ctrl+Return and Ctrl+keypad Enter: the hotkeys themselves.
bool is_hotkey_event(const QKeyEvent& event) {
    if (!event.modifiers().testFlag(Qt::ControlModifier))
        return false;
    const int key = event.key();
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

bool OverlayWindow::_key_held(KeyName key) const {
    return key_held(key);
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
    _exit_hotkey_pause();
}

void OverlayWindow::_poll_hotkey() {
    // Ctrl is looked at once per poll: without it neither combination is
    // held, and on X11 every look is a round trip to the server.
    const bool ctrl = _key_held(KeyName::control);
    // One press sends once, however long it is held.
    if (ctrl && _key_held(KeyName::enter)) {
        if (!_force_send_held) {
            _force_send_held = true;
            _on_force_send_hotkey();
        }
    } else {
        _force_send_held = false;
    }

    bool listening = false;
    {
        std::lock_guard lock(_state_lock);
        listening = _capture != nullptr;
    }
    const bool enabled = hotkey_pause->isChecked();
    const bool held = listening && enabled && ctrl && _key_held(KeyName::space);
    const ListeningTime now = _now();
    MuteChange change = MuteChange::none;
    {
        std::lock_guard lock(_state_lock);
        change = _mute.poll(listening, enabled, held, now);
    }
    if (change == MuteChange::begin)
        _enter_hotkey_pause();
    if (change == MuteChange::end)
        _exit_hotkey_pause();
}

void OverlayWindow::_enter_hotkey_pause() {
    {
        std::lock_guard lock(_state_lock);
        if (!_mute.begin())
            return;
    }
    _pause_status_before = status_lbl->text();
    status_lbl->setText(MUTE_STATUS);
    emit _bridge->append_log(QStringLiteral("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"));
}

void OverlayWindow::_exit_hotkey_pause() {
    bool listening = false;
    std::string label;
    {
        std::lock_guard lock(_state_lock);
        if (!_mute.end())
            return;
        listening = _capture != nullptr;
        label = _capture_label;
    }
    QString restore =
        _pause_status_before.isEmpty() ? QStringLiteral("Слушаю") : _pause_status_before;
    if (listening)
        restore = QStringLiteral("Слушаю · %1").arg(QString::fromStdString(label));
    status_lbl->setText(restore);
    emit _bridge->append_log(QStringLiteral("Хоткей: снова слушаю собеседника"));
    _flush_pending_after_unmute();
}

void OverlayWindow::_on_force_send_hotkey() {
    LoopbackCapture* capture = nullptr;
    bool muted = false;
    {
        std::lock_guard lock(_state_lock);
        capture = _capture.get();
        muted = _mute.muted();
    }
    if (!capture)
        return;
    if (muted) {
        emit _bridge->append_log(
            QStringLiteral("Ctrl+Enter: сейчас мут (Ctrl+Space) — отпустите, затем повторите"));
        return;
    }
    // Only this thread replaces _capture, so the object outlives the call.
    capture->force_flush();
    emit _bridge->append_log(QStringLiteral("Ctrl+Enter: фраза принудительно в STT→ИИ"));
    emit _bridge->set_status(QStringLiteral("Принудительная отправка…"));
}

bool OverlayWindow::_is_hotkey_paused() {
    std::lock_guard lock(_state_lock);
    return _mute.muted();
}

void OverlayWindow::_on_status(const QString& text) {
    // While muted the mute message stays; what arrives is kept for later.
    if (_is_hotkey_paused() && !text.startsWith(QStringLiteral("Мут Hintwell"))) {
        _pause_status_before = text;
        return;
    }
    status_lbl->setText(text);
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
