// Global hotkeys (mute while held, force-send) and the status line.
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>

#include "ui/overlay.h"

namespace hintwell {

bool OverlayWindow::_ctrl_space_held() const {
    return false;
}

bool OverlayWindow::_ctrl_enter_held() const {
    return false;
}

void OverlayWindow::_start_hotkey_watch() {
    if (!_hotkey_timer->isActive())
        _hotkey_timer->start();
}

void OverlayWindow::_stop_hotkey_watch() {
    _hotkey_timer->stop();
}

void OverlayWindow::_poll_hotkey() {}

void OverlayWindow::_enter_hotkey_pause() {}

void OverlayWindow::_exit_hotkey_pause() {}

void OverlayWindow::_on_force_send_hotkey() {}

bool OverlayWindow::_is_hotkey_paused() {
    std::lock_guard lock(_state_lock);
    return _hotkey_paused;
}

void OverlayWindow::_on_status(const QString& text) {
    status_lbl->setText(text);
}

void OverlayWindow::keyPressEvent(QKeyEvent* event) {
    QMainWindow::keyPressEvent(event);
}

void OverlayWindow::keyReleaseEvent(QKeyEvent* event) {
    QMainWindow::keyReleaseEvent(event);
}

}  // namespace hintwell
