// Where the window is when it is not in front: the tray icon and its menu,
// hiding to the background and coming back, the way out of the program, and
// the window's exclusion from screen capture (its check box and the log
// pane's line on what holds).
#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QCheckBox;
class QMainWindow;

namespace hintwell {

class CaptureExclusionGuard;

class TrayPresence : public QObject {
  public:
    struct Hooks {
        // A line for the log pane.
        std::function<void(const QString&)> log;
        // The tray menu's "Сохранить разговор…".
        std::function<void()> save_conversation;
    };

    // A Qt child of `window`. Where the system can hide windows from
    // capture, applies the check box's state at once: before the first show,
    // the native window is made for it.
    TrayPresence(QMainWindow& window, QCheckBox& exclude_box, Hooks hooks);

    // The tray icon and its menu (after the window's first paint); without a
    // tray the log pane says so and "В фон" only hides the window.
    void setup_tray();
    // Absent without a tray.
    QSystemTrayIcon* tray() const { return tray_; }

    void go_background();
    void restore();
    // Quits through the window's close, which then does not go to the tray.
    void request_exit();
    // The window is asked to close: with a tray and without "Выход" it goes
    // to the background instead (true).
    bool close_to_tray();
    // The program ends: the tray icon goes first.
    void hide_tray();

    // The window was shown: the exclusion applies to its native window again.
    void window_shown();
    // Applies the check box's state; true when the window is hidden from capture.
    bool apply_exclusion();
    // The check box changed: saved as the preference, applied and told.
    void exclusion_changed();
    // What holds, for the status line at start; empty where the system has
    // no such call.
    QString exclusion_text() const;

  private:
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void open_log_folder();

    QMainWindow& window_;
    QCheckBox& exclude_box_;
    Hooks hooks_;
    bool force_quit_ = false;
    QSystemTrayIcon* tray_ = nullptr;             // a Qt child of the window
    CaptureExclusionGuard* exclusion_ = nullptr;  // a Qt child of the window
    QString exclusion_reported_;                  // the state last told in the log pane
};

}  // namespace hintwell
