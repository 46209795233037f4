// The global hotkeys: Ctrl+Space held mutes Hintwell, Ctrl+Enter sends the
// utterance in progress. Chooses where the keys come from (the desktop
// portal in a Wayland session, else the key state, else the window's own key
// events) and says which in the log pane, once; polls while listening.
#pragma once

#include <array>
#include <functional>

#include <QObject>
#include <QString>

#include "platform/key_state.h"

class QTimer;
class QWidget;

namespace hintwell {

class PortalShortcuts;

// Pending while the portal has not answered yet (the key state serves meanwhile).
enum class HotkeyPath { pending, portal, x11, focus };

class HotkeyWatch : public QObject {
    Q_OBJECT

  public:
    struct Hooks {
        // Whether the key is held now, and whether that can be read at all
        // (the window's, so tests can hold keys).
        std::function<bool(KeyName)> key_held;
        std::function<bool()> key_state_available;
        // Each poll: whether the mute keys are held (the window adds its check box).
        std::function<void(bool keys)> poll_mute;
        std::function<void()> force_send;
        std::function<void(const QString&)> log;
    };

    // A child of `window`, whose key events serve the focus path.
    HotkeyWatch(QWidget& window, Hooks hooks);

    // From the event loop: the portal answers there.
    void setup_path();
    void start();
    void stop();
    bool watching() const;
    void poll();

    HotkeyPath path() const { return path_; }
    // Keys held as the window's own key events tell (the focus path).
    const std::array<bool, 3>& focus_keys() const { return focus_keys_; }
    bool force_send_held() const { return force_send_held_; }
    bool portal_mute_held() const { return portal_mute_held_; }

  private:
    void settle(HotkeyPath path);
    HotkeyPath key_state_path() const;
    bool held(KeyName key) const;

    QWidget& window_;
    Hooks hooks_;
    QTimer* timer_ = nullptr;  // a Qt child
    HotkeyPath path_ = HotkeyPath::pending;
    PortalShortcuts* portal_ = nullptr;  // a Qt child; Wayland sessions only
    bool portal_mute_held_ = false;      // between the portal's Activated and Deactivated
    bool force_send_held_ = false;
    std::array<bool, 3> focus_keys_{};
};

}  // namespace hintwell
