// The hotkeys' glue (ui/hotkey_watch.h feeds the session's mute and
// force-send) and the window's own handling of their keys.
#include <QCheckBox>
#include <QKeyEvent>
#include <QShortcut>

#include "platform/key_state.h"
#include "ui/overlay.h"

namespace hintwell {
namespace {

// Ctrl+Space, Ctrl+Return and Ctrl+keypad Enter: the hotkeys themselves.
bool is_hotkey_event(const QKeyEvent& event) {
    if (!event.modifiers().testFlag(Qt::ControlModifier))
        return false;
    const int key = event.key();
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

void OverlayWindow::_make_hotkeys() {
    HotkeyWatch::Hooks hooks;
    hooks.key_held = [this](KeyName key) { return _key_held(key); };
    hooks.key_state_available = [this] { return _key_state_available(); };
    // The session begins the mute while the keys are held and ends it after
    // the grace; not listening or with the check box cleared, it ends at once.
    hooks.poll_mute = [this](bool keys) {
        _listening->session().poll_mute(_ui.hotkey_pause->isChecked(), keys);
    };
    hooks.force_send = [this] { _listening->session().force_send(); };
    hooks.log = [this](const QString& line) { emit _bridge->append_log(line); };
    _hotkeys = new HotkeyWatch(*this, std::move(hooks));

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

bool OverlayWindow::_key_held(KeyName key) const {
    if (_hotkeys->path() == HotkeyPath::focus)
        return _hotkeys->focus_keys()[static_cast<std::size_t>(key)];
    return key_held(key);
}

bool OverlayWindow::_key_state_available() const {
    return key_state_available();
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
