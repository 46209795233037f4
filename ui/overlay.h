// The overlay window: the program's one frameless, translucent, always-on-top
// panel. It builds the widgets, wires them to the objects that own each
// concern, and keeps the shell's own state (dragging, the focus mode).
//
// Source files (one per concern, so each can grow on its own):
//   panel_widgets.cpp    the widget tree, built
//   overlay.cpp          construction, controls, dragging, focus mode, log pane,
//                        close and show
//   app_icon.cpp         the application icon
//   bridge.h             reports from any thread, queued to the GUI thread
//   tray_presence.cpp    tray, background, exit, screen-capture exclusion
//   listening_panel.cpp  the listening session, owned and shown: status line and
//                        mute, device list, listen button, transcript, level,
//                        hints view
//   listening_texts.cpp  the session's typed reports in words
//   hints_panel.cpp      the hints view and the conversation record
//   hotkey_watch.cpp     global hotkeys: where the keys come from, the poll
//   overlay_hotkeys.cpp  the hotkeys into the session, key handlers
//   overlay_auth.cpp     the sign-in rows and the account line (account/sign_in.h)
//   overlay_settings.cpp the model and output-mode lists, channels, roles dialog
//                        (account/settings_sync.h)
//   overlay_conversation.cpp the conversation's Markdown export
//   prompt_dialog.cpp    roles and prompt dialog
//   speech_service_adapter.cpp the session's speech service over the client
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QMainWindow>
#include <QPoint>
#include <QRect>
#include <QString>

#include <nlohmann/json.hpp>

#include "account/roles_settings.h"
#include "account/settings_sync.h"
#include "account/sign_in.h"
#include "client/api_client.h"
#include "listening/listening_session.h"
#include "platform/key_state.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "render/conversation_markdown.h"
#include "ui/app_icon.h"
#include "ui/bridge.h"
#include "ui/hints_panel.h"
#include "ui/hotkey_watch.h"
#include "ui/listening_panel.h"
#include "ui/panel_widgets.h"
#include "ui/prompt_dialog.h"
#include "ui/speech_service_adapter.h"
#include "ui/tray_presence.h"

namespace hintwell {

// The Telegram bot's username (a build-time setting; HINTWELL_BOT_USERNAME overrides it).
extern const std::string_view DEFAULT_BOT_USERNAME;

// The window shows what the listening session and the account report and
// passes the user's controls to them; it keeps widget state only.
class OverlayWindow : public QMainWindow {
    Q_OBJECT

  public:
    OverlayWindow(const std::string& api_base, const std::string& bearer_token,
                  std::optional<std::int64_t> chat_id, QWidget* parent = nullptr);
    ~OverlayWindow() override;

    // Exit path and capture-exclusion entry points that start-up also uses.
    void _shutdown_capture(bool flush) { _listening->shutdown_capture(flush); }
    bool _apply_exclude_from_capture() { return _presence && _presence->apply_exclusion(); }
    // A worker still talks to the sound system (a listing or a start that
    // the server keeps waiting); the audio library must not be ended then.
    bool _audio_work_running() const { return _listening->session().audio_work_running(); }
    // Requests of another program: a second start wants the window in front,
    // the installer wants the program to quit.
    void bring_to_front() { _presence->restore(); }
    void quit_on_request() { _presence->request_exit(); }

    // A start whose saved token is still being read (the keyring may take
    // its time): the window, made with the saved session's address and chat
    // id and no token, looks signed in, and what needs the token (the
    // session check, a sign-out, listening, the service's settings) waits
    // for take_saved_session(). Before the window is shown.
    void expect_saved_token();
    // The start-up configuration once the token has been read: the saved
    // token, or where it could not be read the environment's (or none),
    // with the address and chat id that go with it. GUI thread.
    void take_saved_session(const std::string& api_base, const std::string& token,
                            std::optional<std::int64_t> chat_id);

  protected:
    // The same on the given clock, capture and device listing (tests).
    OverlayWindow(const std::string& api_base, const std::string& bearer_token,
                  std::optional<std::int64_t> chat_id, ListeningParts parts,
                  QWidget* parent = nullptr);

    // ----- event handlers -------------------------------------------------
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

    // The primary screen's available area (absent without a screen).
    virtual std::optional<QRect> _available_screen_geometry() const;

    // ----- window shell ---------------------------------------------------
    // The widget tree (ui/panel_widgets.h), then its controls connected.
    void _build_widgets();
    void _connect_controls();
    void _toggle_hints_focus();
    void _set_hints_focus(bool focused);
    void _on_log(const QString& text);

    // ----- global hotkeys (ui/hotkey_watch.h) -------------------------------
    void _make_hotkeys();
    // Whether the key is held now, whichever window has the focus.
    virtual bool _key_held(KeyName key) const;
    virtual bool _key_state_available() const;

    // ----- sign-in and account --------------------------------------------
    void _make_account(std::optional<std::int64_t> saved_chat_id);
    void _show_account(const AccountView& account);
    void _unlock_login();
    void _login();
    void _logout();
    // The service turned the token down in mid-call: signed out as by "Выйти".
    void _sign_out_expired();
    // Listening ends as the account goes, its last utterance still handed out.
    void _stop_listening_for_sign_out();
    void _open_bot();

    // ----- settings kept on the service -------------------------------------
    void _set_models(const nlohmann::json& models, const QString& preferred);
    void _set_output_modes(const nlohmann::json& modes, const QString& current);
    std::string _output_mode() const;
    void _show_targets(const DeliveryTargets& targets);
    void _on_targets_changed();

    // ----- saving the conversation --------------------------------------------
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

    // The prompts and roles that the settings load and the dialog share.
    std::unique_ptr<RolesAndSettings> _roles;

    HotkeyWatch* _hotkeys = nullptr;  // owned as a Qt child

    // The widget tree (owned by the Qt object tree), and what its hints view shows.
    PanelWidgets _ui;
    std::unique_ptr<HintsPanel> _hints_panel;

    bool _restore_after_paint = false;  // the session check waits for the first paint
    std::string _address_before_token;  // the address shown while the token was on its way
    std::optional<QPoint> _drag_pos;
    bool _hints_focus = false;
    std::optional<QRect> _geom_before_focus;
    TrayPresence* _presence = nullptr;  // owned as a Qt child

    // Last, so they go first: the listening session (in its panel), the
    // settings and the sign-in, each with its own workers, joined before
    // anything they report to is gone.
    std::unique_ptr<ListeningPanel> _listening;
    std::unique_ptr<AccountEvents> _account_reports;
    std::unique_ptr<SettingsSync> _settings;
    std::unique_ptr<SignIn> _account;
};

}  // namespace hintwell
