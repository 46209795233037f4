// The overlay window: the program's one frameless, translucent, always-on-top
// panel, its bridge for reports from worker threads, and its tray presence.
//
// Source files (one per concern, so each can grow on its own):
//   panel_widgets.cpp    the widget tree, built
//   overlay.cpp          construction, controls, mirrors, dragging, focus mode,
//                        level/transcript/log slots
//   app_icon.cpp         the application icon
//   overlay_tray.cpp     tray, background, exit, screen-capture exclusion
//   overlay_pipeline.cpp what the listening session reports, shown; device list,
//                        listening, the mute's status line, hints panel
//   hotkey_watch.cpp     global hotkeys: where the keys come from, the poll
//   overlay_hotkeys.cpp  the hotkeys into the session, status line, key handlers
//   overlay_auth.cpp     the sign-in rows and the account line (account/sign_in.h)
//   overlay_settings.cpp the model and output-mode lists, channels, roles dialog
//                        (account/settings_sync.h)
//   overlay_conversation.cpp the conversation record and its Markdown export
//   prompt_dialog.cpp    roles and prompt dialog
//   speech_service_adapter.cpp the session's speech service over the client
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QMainWindow>
#include <QMetaType>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

#include <nlohmann/json.hpp>

#include "account/roles_settings.h"
#include "account/settings_sync.h"
#include "account/sign_in.h"
#include "client/api_client.h"
#include "listening/listening_session.h"
#include "listening/worker_group.h"
#include "platform/key_state.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "render/conversation_markdown.h"
#include "ui/app_icon.h"
#include "ui/hints_panel.h"
#include "ui/hotkey_watch.h"
#include "ui/panel_widgets.h"
#include "ui/prompt_dialog.h"
#include "ui/speech_service_adapter.h"

class QCheckBox;
class QComboBox;
class QIcon;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace hintwell {

class LatestText;

class CaptureExclusionGuard;

// The Telegram bot's username (a build-time setting; HINTWELL_BOT_USERNAME overrides it).
extern const std::string_view DEFAULT_BOT_USERNAME;

// Carries reports from any thread to the window's slots on the GUI thread.
// Queued across threads; every payload is copied into the queued call.
class _Bridge : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void set_hints(QString text);
    void hints_begin();
    // The question of the stream that has just begun (after hints_begin).
    void exchange_begin(QString transcript);
    void hints_commit(QString text);
    void hints_clear();
    void set_status(QString text);
    void set_transcript(QString text);
    void append_log(QString text);
    // Model records and output-mode records exactly as the service sends them.
    void set_models(nlohmann::json models, QString preferred);
    void set_output_modes(nlohmann::json modes, QString current);
    void set_targets(hintwell::DeliveryTargets targets);
    void set_level(double rms);
    void set_account(hintwell::AccountView account);
    void unlock_login();
};

// The window shows what the listening session reports and passes the user's
// controls to it; it keeps widget state only.
class OverlayWindow : public QMainWindow {
    Q_OBJECT

  public:
    OverlayWindow(const std::string& api_base, const std::string& bearer_token,
                  std::optional<std::int64_t> chat_id, QWidget* parent = nullptr);
    ~OverlayWindow() override;

    // Exit path and capture-exclusion entry points that start-up also uses.
    void _shutdown_capture(bool flush);
    bool _apply_exclude_from_capture();
    // A worker still talks to the sound system (a listing or a start that
    // the server keeps waiting); the audio library must not be ended then.
    bool _audio_work_running() const;
    // Requests of another program: a second start wants the window in front,
    // the installer wants the program to quit.
    void bring_to_front() { _restore_from_background(); }
    void quit_on_request() { _request_exit(); }

    // ----- what the listening session reports (SessionEvents; any thread) ------
    // Queued to the GUI thread through the bridge, in order.
    void session_status(const StatusEvent& status);
    void session_note(const NoteEvent& note);
    void session_transcript(const std::string& text);
    void hint_begin(const std::string& transcript);
    void hint_draft(const std::string& so_far);
    void hint_commit(const std::string& final_text);
    void dialog_cleared();
    void level(double rms);
    void devices_listed(const DeviceListing& listing);
    void listening_started(const ListeningStarted& started);
    void capture_failed(const std::string& message);
    void capture_changed(const CaptureChange& change);
    void listening_stopped();
    void audio_task_done();
    void mute_changed(bool muted, const std::optional<std::string>& listening_label);

  protected:
    // The same on the given clock, capture and device listing (tests).
    OverlayWindow(const std::string& api_base, const std::string& bearer_token,
                  std::optional<std::int64_t> chat_id, ListeningParts parts,
                  QWidget* parent = nullptr);

    // The session's SessionEvents: passes each report to the window's method
    // of that name. An object of its own, so no worker calls through the
    // window's virtual table while a subclass of the window is taken down.
    std::unique_ptr<SessionEvents> _session_reports();

    // ----- event handlers -------------------------------------------------
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

    // Lists the devices once the window has painted for the first time.
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The primary screen's available area (absent without a screen).
    virtual std::optional<QRect> _available_screen_geometry() const;

    // ----- window shell ---------------------------------------------------
    // The widget tree (ui/panel_widgets.h), then its controls connected.
    void _build_widgets();
    void _connect_controls();
    void _toggle_hints_focus();
    void _set_hints_focus(bool focused);
    void _on_transcript(const QString& text);
    void _on_log(const QString& text);
    void _on_level(double rms);

    // ----- tray, background, exit, capture exclusion ------------------------
    void _setup_tray();
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _go_background();
    void _restore_from_background();
    void _request_exit();
    void _on_exclude_capture_changed();

    // ----- listening and the hints panel --------------------------------------
    // Device listing, capture start and capture stop talk to the sound
    // server, which may hang: the session runs each on a worker, one at a
    // time; the buttons wait until it is done.
    void _set_audio_pending(bool pending);
    // Lists the devices on the session's worker; first run right after the window's first paint.
    void _fill_devices();
    void _apply_devices(const DeviceListing& listing);
    void _toggle_listen();
    void _start_listening();
    void _on_listening_started(const ListeningStarted& started);
    // Stops listening; with a failure, as the capture ended by itself, which
    // the status then tells instead of a plain stop.
    void _stop_listening(const std::optional<std::string>& failure = std::nullopt);
    // A capture that ended by itself (device unplugged, server gone) stops
    // listening and says why.
    void _check_capture();
    void _report_capture_failure(const std::string& message);
    void _show_mute(bool muted, const std::optional<std::string>& listening_label);
    void _on_hints_clear();
    void _on_hints_begin();
    void _on_hints_draft(const QString& text);
    void _on_hints_commit(const QString& text);
    void _clear_dialog();

    // ----- global hotkeys (ui/hotkey_watch.h) and the status line -------------
    void _make_hotkeys();
    // Whether the key is held now, whichever window has the focus.
    virtual bool _key_held(KeyName key) const;
    virtual bool _key_state_available() const;
    void _on_status(const QString& text);

    // ----- sign-in and account --------------------------------------------
    void _make_account(std::optional<std::int64_t> saved_chat_id);
    void _show_account(const AccountView& account);
    void _unlock_login();
    void _login();
    void _logout();
    void _open_bot();

    // ----- settings kept on the service -------------------------------------
    void _set_models(const nlohmann::json& models, const QString& preferred);
    void _set_output_modes(const nlohmann::json& modes, const QString& current);
    std::string _output_mode() const;
    void _show_targets(const DeliveryTargets& targets);
    void _on_targets_changed();

    // ----- saving the conversation --------------------------------------------
    void _on_exchange_begin(const QString& transcript);
    // "Сохранить разговор…": asks where, then writes the Markdown file.
    void _save_conversation();
    // The file the user picks (the save dialog); empty when cancelled.
    virtual QString _ask_save_path(const QString& suggested);
    // Writes atomically; reports the outcome in the status line and the log pane.
    bool _write_conversation(const QString& path);

    // ----- roles and prompt dialog ------------------------------------------
    void _open_prompt_dialog();
    // What the dialog asks of the window: the service, the output mode, the
    // status line and log pane, and workers for its saves.
    PromptDialogHost _prompt_dialog_host();

    // ----- fields, in construction order ------------------------------------
    // The address and the token, for any thread; the session's speech service.
    std::unique_ptr<SpeechServiceAdapter> _service;

    std::unique_ptr<_Bridge> _bridge;
    // The running stream's newest draft on its way to the GUI thread. Set
    // at each stream's begin, read by its drafts: the session orders both.
    std::shared_ptr<LatestText> _draft_relay;
    // Whether the mute message holds the status line, and what it replaced.
    bool _mute_shown = false;
    QString _pause_status_before;
    // The device list's entry when listening started on a chosen device.
    QString _listening_chosen_label;

    // The prompts and roles that the settings load and the dialog share.
    std::unique_ptr<RolesAndSettings> _roles;

    HotkeyWatch* _hotkeys = nullptr;   // owned as a Qt child
    QTimer* _capture_watch = nullptr;  // owned as a Qt child; runs while listening

    // The widget tree (owned by the Qt object tree), and what its hints view shows.
    PanelWidgets _ui;
    std::unique_ptr<HintsPanel> _hints_panel;

    bool _devices_listed = false;       // _fill_devices has run
    bool _restore_after_paint = false;  // the session check waits for the first paint
    bool _audio_pending = false;        // a listing, start or stop is under way

    std::optional<QPoint> _drag_pos;
    bool _hints_focus = false;
    std::optional<QRect> _geom_before_focus;
    bool _force_quit = false;
    QSystemTrayIcon* _tray = nullptr;  // owned as a Qt child; absent without a tray
    // Screen-capture exclusion of this window and its pop-ups (a Qt child).
    CaptureExclusionGuard* _exclusion = nullptr;
    QString _exclusion_reported;  // the state last told in the log pane

    // Last, so they go first: the listening session, the settings and the
    // sign-in, each with its own workers, joined before anything they report
    // to is gone.
    std::unique_ptr<SessionEvents> _reports;
    std::unique_ptr<ListeningSession> _session;
    std::unique_ptr<AccountEvents> _account_reports;
    std::unique_ptr<SettingsSync> _settings;
    std::unique_ptr<SignIn> _account;
};

}  // namespace hintwell

#ifdef _WIN32
// Qt for Windows streams MSG, an incomplete type here, into QDebug; probing
// whether a json streams into QDebug would then try json's implicit
// conversion to it and fail to compile. A json has no QDebug form anyway.
template <>
struct QTypeTraits::has_ostream_operator<QDebug, nlohmann::json> : std::false_type {};
#endif

Q_DECLARE_METATYPE(nlohmann::json)
Q_DECLARE_METATYPE(hintwell::DeliveryTargets)
Q_DECLARE_METATYPE(hintwell::AccountView)
