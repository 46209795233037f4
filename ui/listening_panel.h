// The listening session's face: it owns the session, hears its reports on
// any thread and shows them on the GUI thread (the status line, the log
// pane, the transcript, the level, the device list, the listen button and
// the hints view), and passes the listen and refresh buttons to it. The
// status line is its own: while Hintwell is muted the mute's line holds it,
// and whatever arrives meanwhile is shown when the mute ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "listening/listening_session.h"
#include "listening/session_events.h"
#include "listening/speech_service.h"

class QTimer;

namespace hintwell {

class _Bridge;
class HintsPanel;
class LatestText;
struct PanelWidgets;

class ListeningPanel : public QObject, public SessionEvents {
  public:
    struct Hooks {
        // Whether hints show on the desktop (one of the delivery channels).
        std::function<bool()> show_hints;
        // Listening began (true) or ended: the hotkeys follow it.
        std::function<void(bool)> listening_changed;
        // The service no longer takes the token: the account is to be
        // signed out (on the GUI thread).
        std::function<void()> session_expired;
    };

    // Reports go out through `bridge`, whose text signals the panel takes in
    // again on the GUI thread. The widgets are the window's and outlive it.
    ListeningPanel(const PanelWidgets& ui, _Bridge& bridge, HintsPanel& hints,
                   SpeechService& service, ListeningParts parts, Hooks hooks);
    // Joins the session's workers before anything they report to is gone.
    ~ListeningPanel() override;

    ListeningSession& session() { return *session_; }
    const ListeningSession& session() const { return *session_; }

    // ---- the controls (GUI thread) ----
    // Lists the devices on the session's worker.
    void list_devices();
    // Whether the list was asked for: the first paint then lists nothing.
    // Set without a listing where the devices come from elsewhere.
    bool devices_listed() const { return devices_listed_; }
    void set_devices_listed() { devices_listed_ = true; }
    void toggle_listen();
    // Stops the capture on this thread (exit, sign-out): with `flush` the
    // utterance in progress still goes out.
    void shutdown_capture(bool flush);
    // A listing, start or stop is under way; the buttons wait for it.
    bool audio_pending() const { return audio_pending_; }
    // The token the session needs is on its way (a saved session still
    // being read): a press of the listen button waits for it, the button not
    // ready meanwhile as while a capture opens, and the start follows once
    // the token has come (or is refused as signed out when none came).
    void set_token_pending(bool pending);
    // A start waiting for the token is let go (a sign-out came first).
    void drop_waiting_start();

    // ---- what the window shows for it (GUI thread) ----
    // The status line; held by the mute's line while muted.
    void show_status(const QString& text);
    // What the mute's line replaced, shown when the mute ends.
    const QString& status_under_mute() const { return status_before_mute_; }
    void show_transcript(const QString& text);
    void show_level(double rms);
    void hints_clear();
    void hints_begin();
    void hints_draft(const QString& text);
    void hints_commit(const QString& text);
    void exchange_begin(const QString& transcript);

    // ---- SessionEvents: any thread, queued to the GUI thread in order ----
    void session_status(const StatusEvent& status) override;
    void session_note(const NoteEvent& note) override;
    void session_transcript(const std::string& text) override;
    void hint_begin(const std::string& transcript) override;
    void hint_draft(const std::string& so_far) override;
    void hint_commit(const std::string& final_text) override;
    void dialog_cleared() override;
    void level(double rms) override;
    void devices_listed(const DeviceListing& listing) override;
    void listening_started(const ListeningStarted& started) override;
    void capture_failed(const std::string& message) override;
    void capture_changed(const CaptureChange& change) override;
    void listening_stopped() override;
    void audio_task_done() override;
    void mute_changed(bool muted, const std::optional<std::string>& listening_label) override;
    void session_expired() override;

  private:
    void set_audio_pending(bool pending);
    void start_if_waiting();
    void apply_devices(const DeviceListing& listing);
    void start_listening();
    // With a failure, as the capture ended by itself: the status says why.
    void stop_listening(const std::optional<std::string>& failure = std::nullopt);
    void on_listening_started(const ListeningStarted& started);
    void on_capture_changed(const CaptureChange& change);
    // A capture that ended by itself (device unplugged, server gone) stops
    // listening and says why.
    void check_capture();
    void report_capture_failure(const std::string& message);
    void show_mute(bool muted, const std::optional<std::string>& listening_label);

    const PanelWidgets& ui_;
    _Bridge& bridge_;
    HintsPanel& hints_;
    SpeechService& service_;
    Hooks hooks_;

    // The running stream's newest draft on its way to the GUI thread. Set
    // at each stream's begin, read by its drafts: the session orders both.
    std::shared_ptr<LatestText> draft_relay_;
    bool mute_shown_ = false;
    QString status_before_mute_;
    // The device list's entry when listening started on a chosen device.
    QString chosen_label_;
    bool devices_listed_ = false;
    bool audio_pending_ = false;
    bool token_pending_ = false;
    bool start_waits_ = false;         // pressed while the token was on its way
    QTimer* capture_watch_ = nullptr;  // a Qt child; runs while listening

    // Last: made when everything it reports to is there, gone first.
    std::unique_ptr<ListeningSession> session_;
};

}  // namespace hintwell
