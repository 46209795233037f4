// The overlay window: the program's one frameless, translucent, always-on-top
// panel, its bridge for reports from worker threads, and its tray presence.
//
// Source files (one per concern, so each can grow on its own):
//   overlay.cpp          construction, widget tree, mirrors, dragging, focus mode,
//                        level/transcript/log slots, icon lookup, worker start-up
//   overlay_tray.cpp     tray, background, exit, screen-capture exclusion
//   overlay_pipeline.cpp device list, listening, transcription, hint stream
//   overlay_hotkeys.cpp  global hotkeys, status line, window key handlers
//   overlay_auth.cpp     sign-in, sign-out, session restore, account line
//   overlay_settings.cpp models, output modes, prompt state, channels, roles cache
//   overlay_conversation.cpp the conversation record and its Markdown export
//   prompt_dialog.cpp    roles and prompt dialog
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

#include "audio/audio_capture.h"
#include "client/api_client.h"
#include "listening/clock.h"
#include "listening/hint_queue.h"
#include "listening/mute.h"
#include "listening/transcription_rules.h"
#include "platform/key_state.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "render/conversation_markdown.h"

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

class PromptDialog;
class PortalShortcuts;
class CaptureExclusionGuard;

// Where the global hotkeys come from: the desktop portal (Wayland), the X11
// key state, or the window's own key events while it has the focus. Pending
// while the portal has not answered yet (the key state serves meanwhile).
enum class HotkeyPath { pending, portal, x11, focus };

// Payload of the bridge's sign-in signal; an absent payload means signed out.
// chat_id and remaining_tokens are carried as the sender has them (JSON null
// when absent); the receiving slot converts them.
struct AuthInfo {
    std::string token;
    nlohmann::json chat_id;
    nlohmann::json remaining_tokens;

    bool operator==(const AuthInfo&) const = default;
};

// The model list shown until the service's list arrives: (item text, key).
struct ComboEntry {
    const char* text;
    const char* key;
};
inline constexpr ComboEntry FALLBACK_MODELS[] = {
    {"GPT-5.4", "gpt_54"},          {"GPT-4.1", "gpt_41"},    {"GPT-4o", "gpt_4o"},
    {"GPT-4o mini", "gpt_4o_mini"}, {"GPT-3.5 Turbo", "gpt"},
};
inline constexpr ComboEntry OUTPUT_MODE_FALLBACK[] = {
    {"Новые сообщения · с памятью", "append_memory"},
    {"Одно сообщение · с памятью", "replace_memory"},
    {"Без памяти (одно сообщение)", "no_memory"},
};

// The window's fallback default prompt is the built-in programmer prompt.
inline const std::string_view& FALLBACK_DEFAULT_PROMPT = HINTWELL_ADDENDUM;

// The Telegram bot's username (a build-time setting; HINTWELL_BOT_USERNAME overrides it).
extern const std::string_view DEFAULT_BOT_USERNAME;

extern const char* const OVERLAY_STYLE_SHEET;

// The device list's first item: the automatic choice of a capture source.
inline constexpr const char* AUTO_DEVICE_TEXT = "Авто (WASAPI loopback / Stereo Mix / Cable)";

// The application icon: "hintwell.ico" in the first of these directories'
// "assets" folders that holds it as a regular file; a null icon otherwise.
QIcon _app_icon();
QIcon _app_icon_from(const std::vector<std::filesystem::path>& base_dirs);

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
    void set_prompt_state(QString prompt, QString default_prompt);
    void set_targets(hintwell::DeliveryTargets targets);
    void set_level(double rms);
    void set_auth(std::optional<hintwell::AuthInfo> info);
    void unlock_login();
};

class OverlayWindow : public QMainWindow {
    Q_OBJECT
    // The roles dialog works on the window's prompt and role fields.
    friend class PromptDialog;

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

  protected:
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
    // The widget tree, one builder per section of the panel, top to bottom.
    void _build_widgets();
    void _build_status_rows(QVBoxLayout& rows);
    void _build_sign_in_rows(QVBoxLayout& rows);
    void _build_choice_rows(QVBoxLayout& rows);
    void _build_transcript_row(QVBoxLayout& rows);
    void _build_action_rows(QVBoxLayout& rows);
    void _build_option_rows(QVBoxLayout& rows);
    void _build_hints_area(QWidget& root, QVBoxLayout& outer);
    void _fill_models_fallback();
    void _fill_output_modes_fallback();
    void _toggle_hints_focus();
    void _set_hints_focus(bool focused);
    void _on_transcript(const QString& text);
    void _on_log(const QString& text);
    void _on_level(double rms);
    // Starts a detached worker thread with this name; it catches everything
    // at its edge. The window waits for running workers only if it is ever
    // destroyed (never in the program, which exits without destroying it).
    void _start_worker(const char* name, std::function<void()> body);
    // Waits until no worker runs. A subclass that overrides what workers call
    // waits here in its own destructor, before its part of the object is gone.
    void _wait_for_workers();

    // ----- tray, background, exit, capture exclusion ------------------------
    void _setup_tray();
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _go_background();
    void _restore_from_background();
    void _request_exit();
    void _on_exclude_capture_changed();

    // ----- listening and hint pipeline --------------------------------------
    // Device listing, capture start and capture stop talk to the sound
    // server, which may hang: each runs on a worker, one at a time, and its
    // result is applied back on the GUI thread.
    struct DeviceListing;
    struct CaptureStart;
    void _set_audio_pending(bool pending);
    void _start_audio_worker(const char* name, std::function<void()> body);
    // Fills device_combo from a worker; first run right after the window's first paint.
    void _fill_devices();
    void _apply_devices(const DeviceListing& listing);
    void _toggle_listen();
    void _start_listening();
    void _apply_capture_start(CaptureStart& start);
    // Stops listening; with a failure, as the capture ended by itself, which
    // the status then tells instead of a plain stop.
    void _stop_listening(const std::string& failure = {});
    // A capture that ended by itself (device unplugged, server gone) stops
    // listening and says why.
    void _check_capture();
    // Stops the capture of this listening period, if any, and lets it go, on
    // this thread; a failure to stop is logged as `failure_line`. The watch
    // is the caller's.
    void _release_capture(bool flush, const char* failure_line);
    void _report_capture_failure(const std::string& message);
    void _on_audio_chunk(std::string wav_bytes, double rms);
    // The transcription worker's two halves: the trimmed transcript (empty
    // when muted, failed or blank), then what becomes of it.
    std::string _transcribe(const std::string& wav, double rms);
    void _take_transcript(const std::string& text);
    void _run_stream(const std::string& transcript);
    // The stream worker's call; the final text, empty when the stream failed.
    // Drafts reach the window through `draft`, one hand-over queued at a time.
    std::string _stream_hint(const std::string& transcript,
                             const std::shared_ptr<LatestText>& draft);
    void _queue_transcript(const std::string& text);
    void _flush_pending_after_unmute();
    void _on_hints_clear();
    void _on_hints_begin();
    void _on_hints_draft(const QString& text);
    void _on_hints_commit(const QString& text);
    void _render_hints_panel(bool scroll = true);
    void _scroll_hints_to_bottom();
    void _clear_dialog();
    // The capture object of one listening period (tests give it fake backends).
    virtual std::unique_ptr<LoopbackCapture> _make_capture(CaptureSettings settings,
                                                           ChunkCallback on_chunk,
                                                           LevelCallback on_level);
    // The capture sources (tests list fake ones); called on a worker.
    virtual std::vector<CaptureTarget> _list_capture_targets();
    // The clock of the repeat window of transcripts and the mute's grace.
    virtual ListeningTime _now() const;

    // ----- global hotkeys ---------------------------------------------------
    bool _ctrl_space_held() const;
    bool _ctrl_enter_held() const;
    // Whether the key is held now, whichever window has the focus.
    virtual bool _key_held(KeyName key) const;
    // Takes Ctrl+Space and Ctrl+Enter before any widget of the window sees them.
    void _setup_hotkey_shortcuts();
    // Chooses the hotkeys' path (the portal first in a Wayland session) and
    // says in the log pane which one is active, once.
    void _setup_hotkey_path();
    void _settle_hotkey_path(HotkeyPath path);
    // The fallback when the portal is not there: the key state where it can
    // be read, else the window's own key events.
    HotkeyPath _key_state_path() const;
    virtual bool _key_state_available() const;
    void _on_portal_activated(const QString& id);
    void _on_portal_deactivated(const QString& id);
    void _start_hotkey_watch();
    void _stop_hotkey_watch();
    void _poll_hotkey();
    void _enter_hotkey_pause();
    void _exit_hotkey_pause();
    void _on_force_send_hotkey();
    bool _is_hotkey_paused();
    void _on_status(const QString& text);

    // ----- sign-in and account --------------------------------------------
    std::string _bot_username() const;
    std::string _bot_url() const;
    std::string _current_token();
    std::string _current_base();
    void _refresh_auth_ui();
    void _on_auth(const std::optional<AuthInfo>& info);
    void _unlock_login();
    void _bootstrap_session_async();
    void _login();
    void _logout();
    void _open_bot();

    // ----- settings kept on the service -------------------------------------
    void _load_models_async();
    void _load_settings_async();
    void _set_models(const nlohmann::json& models, const QString& preferred);
    void _set_output_modes(const nlohmann::json& modes, const QString& current);
    void _on_prompt_state(const QString& prompt, const QString& default_prompt);
    // roles_block: the settings answer's "roles" object; null when absent.
    void _refresh_roles_cache(const nlohmann::json& roles_block);
    void _on_targets_from_server(const DeliveryTargets& targets);
    void _on_targets_changed();
    void _on_output_mode_changed(int index);

    // ----- saving the conversation --------------------------------------------
    void _on_exchange_begin(const QString& transcript);
    // The exchanges as the panel shows them, the live draft included.
    std::vector<ConversationExchange> _conversation_snapshot() const;
    // "Сохранить разговор…": asks where, then writes the Markdown file.
    void _save_conversation();
    // The file the user picks (the save dialog); empty when cancelled.
    virtual QString _ask_save_path(const QString& suggested);
    // Writes atomically; reports the outcome in the status line and the log pane.
    bool _write_conversation(const QString& path);

    // ----- roles and prompt dialog ------------------------------------------
    void _open_prompt_dialog();

    // ----- fields, in construction order ------------------------------------
    // Guards every field marked "shared": held only for the reads and writes
    // themselves, never across a call out, an emission or a widget call.
    std::mutex _state_lock;

    std::string api_base;      // shared
    std::string bearer_token;  // shared
    // Calls the service with the address and token above; every write of
    // either passes it on.
    ServiceClient _service;
    std::optional<std::int64_t> chat_id;     // shared
    std::optional<double> remaining_tokens;  // shared

    std::string session_id;                     // shared
    std::unique_ptr<LoopbackCapture> _capture;  // shared
    // The listening rules (listening/): the hint stream's busy flag and
    // pending transcript, the repeat filter's last transcript and its time,
    // the transcriptions in flight, and the mute with its release grace
    // (which only the GUI thread moves).
    HintQueue _hint_queue;        // shared
    RepeatFilter _repeat_filter;  // shared
    SttSlots _stt_slots;          // shared
    std::string _capture_label;   // shared: _capture's active_label
    MuteMachine _mute;            // shared
    QString _pause_status_before;

    std::unique_ptr<_Bridge> _bridge;

    std::vector<std::string> _hint_history;
    std::string _hint_draft;
    // Every exchange since the dialog began or was cleared; its hint is the
    // history entry that the exchange's stream left in the panel.
    std::vector<ConversationExchange> _conversation;
    // What the hints view holds: the first _hints_shown history entries end at
    // _hints_history_end; the draft follows. A piece then re-renders the draft only.
    std::size_t _hints_shown = 0;
    int _hints_history_end = 0;
    std::string _system_prompt;                  // shared
    std::string _default_prompt;                 // shared
    int _prompt_max_len = 8000;                  // shared
    DeliveryTargets _targets{true, true, true};  // shared
    std::string _roles_storage;                  // shared
    std::vector<Role> _roles_cache;              // shared
    std::string _selected_role_id;               // shared
    std::string _new_role_default_prompt;        // shared

    QTimer* _hotkey_timer = nullptr;   // owned as a Qt child
    QTimer* _capture_watch = nullptr;  // owned as a Qt child; runs while listening
    bool _force_send_held = false;
    HotkeyPath _hotkey_path = HotkeyPath::pending;
    PortalShortcuts* _portal = nullptr;  // owned as a Qt child; Wayland sessions only
    bool _portal_mute_held = false;      // between the portal's Activated and Deactivated
    // Keys held as the window's own key events tell (the focus path).
    std::array<bool, 3> _focus_keys{};

    // Widgets (owned by the Qt object tree). The status and the main buttons
    // stay in view; the settings between them scroll.
    QWidget* status_box = nullptr;         // title, status, level
    QScrollArea* chrome_scroll = nullptr;  // holds chrome
    QWidget* chrome = nullptr;             // the settings
    QWidget* actions_box = nullptr;        // listen, prompt, background, exit
    QLabel* title_lbl = nullptr;
    QLabel* status_lbl = nullptr;
    QLabel* level_lbl = nullptr;
    QLabel* account_lbl = nullptr;
    QLabel* signin_hint_lbl = nullptr;
    QPushButton* open_bot_btn = nullptr;
    QLineEdit* code_edit = nullptr;
    QPushButton* login_btn = nullptr;
    QPushButton* logout_btn = nullptr;
    QLineEdit* base_edit = nullptr;
    QComboBox* model_combo = nullptr;
    QComboBox* output_mode_combo = nullptr;
    QComboBox* device_combo = nullptr;
    QPushButton* refresh_dev_btn = nullptr;
    QTextEdit* manual_input = nullptr;
    QPushButton* listen_btn = nullptr;
    QPushButton* prompt_btn = nullptr;
    QPushButton* bg_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QCheckBox* auto_ask = nullptr;
    QCheckBox* exclude_capture_cb = nullptr;
    QLabel* targets_lbl = nullptr;
    QCheckBox* target_desktop_cb = nullptr;
    QCheckBox* target_web_cb = nullptr;
    QCheckBox* target_tg_cb = nullptr;
    QCheckBox* hotkey_pause = nullptr;
    QLabel* hotkey_force_lbl = nullptr;
    QPushButton* clear_btn = nullptr;
    QLabel* hints_lbl = nullptr;
    QToolButton* hints_focus_btn = nullptr;
    QTextEdit* hints = nullptr;
    QTextEdit* log = nullptr;

    std::string _selected_model_key;    // shared
    std::string _selected_output_mode;  // shared
    bool _auto_ask_enabled = true;      // shared

    bool _devices_listed = false;     // _fill_devices has run
    bool _audio_pending = false;      // a listing, start or stop is under way
    std::atomic<int> _audio_jobs{0};  // audio workers still running, any thread

    std::optional<QPoint> _drag_pos;
    bool _hints_focus = false;
    std::optional<QRect> _geom_before_focus;
    bool _force_quit = false;
    QSystemTrayIcon* _tray = nullptr;  // owned as a Qt child; absent without a tray
    // Screen-capture exclusion of this window and its pop-ups (a Qt child).
    CaptureExclusionGuard* _exclusion = nullptr;
    QString _exclusion_reported;  // the state last told in the log pane

  private:
    // Live worker threads, so a destroyed window never outlives a worker.
    std::mutex _workers_lock;
    std::condition_variable _workers_done;
    int _workers_running = 0;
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
Q_DECLARE_METATYPE(std::optional<hintwell::AuthInfo>)
