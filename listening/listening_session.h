// The listening pipeline from utterance to hint, without Qt: which
// utterances go to speech-to-text (none while muted, three at most), which
// transcripts go on (the 8 s repeat filter), one hint stream at a time with
// the transcripts that arrive meanwhile merged and sent after it, the mute
// and its grace, the capture of each listening period with its flush at stop.
//
// It owns its lock and its worker threads. The lock guards its own state
// only and is never held across a call out (the service, the capture, an
// event). Every worker is joined by shutdown() or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "listening/capture_handle.h"
#include "listening/clock.h"
#include "listening/hint_queue.h"
#include "listening/level_meter.h"
#include "listening/mute.h"
#include "listening/session_events.h"
#include "listening/speech_service.h"
#include "listening/transcription_rules.h"
#include "listening/worker_group.h"

namespace hintwell {

inline constexpr const char* DEFAULT_MODEL_KEY_FOR_HINTS = "gpt_54";
inline constexpr const char* DEFAULT_OUTPUT_MODE_FOR_HINTS = "replace_memory";
// How long a sign-out lets the last utterances and their hint finish before
// it calls off what still runs (a service that says nothing, above all).
inline constexpr std::chrono::seconds SIGN_OUT_GRACE{5};

// What a session is made with besides the service and the events; an empty
// member takes the real one (the steady clock, the platform's capture).
struct ListeningParts {
    std::function<ListeningTime()> clock;
    CaptureFactory capture_factory;
    DeviceLister list_devices;
};

class ListeningSession {
  public:
    ListeningSession(SpeechService& service, SessionEvents& events, ListeningParts parts = {});
    ~ListeningSession();
    ListeningSession(const ListeningSession&) = delete;
    ListeningSession& operator=(const ListeningSession&) = delete;

    // ---- what the hint requests carry (the window's current choices) ----
    void set_model(const std::string& key);
    void set_output_mode(const std::string& key);
    void set_auto_ask(bool on);

    // ---- capture ----
    // Lists the sources on a worker: devices_listed, then audio_task_done.
    void list_devices();
    // Starts listening on a worker: listening_started or capture_failed.
    // False when nothing was started (signed out, or the capture could not
    // be made): that is reported at once and no audio task follows.
    bool start_listening(std::optional<std::string> target_key);
    // Ends listening: the mute first, then the capture stops on a worker and
    // hands out the utterance in progress; listening_stopped (or, with a
    // failure, capture_failed) and a level of 0 follow. False when not listening.
    bool stop_listening(const std::optional<std::string>& failure = std::nullopt);
    // Stops the capture on this thread (exit, sign-out); ends the mute.
    void stop_capture_now(bool flush);
    // Why the running capture ended by itself; absent while it runs.
    std::optional<std::string> capture_failure() const;
    bool listening() const;
    // A listing, start or stop still talks to the sound system.
    bool audio_work_running() const;

    // ---- the pipeline ----
    // The collector's hand-over of one utterance; returns at once.
    void on_utterance(std::string wav_bytes, double rms);
    // Asks for a hint: starts a stream, or joins the pending text while one
    // runs, or is refused while signed out. Blank text does nothing.
    void ask(const std::string& transcript);
    // Keeps a transcript for later, as one finishing during a mute is kept.
    void queue_transcript(const std::string& text);
    // Tells the service to forget the dialog; a new session id on success.
    void clear_dialog();

    // ---- hotkeys ----
    // One poll of the mute keys: begins the mute while they are held, ends
    // it after the grace once they are released, or at once when not
    // listening or with the hotkey switched off.
    void poll_mute(bool enabled, bool keys_held);
    void end_mute();
    // Ends the utterance in progress at once (not while muted).
    void force_send();

    // ---- state, as it is now ----
    bool muted() const;
    std::optional<ListeningTime> mute_grace_until() const;
    int in_flight() const;
    bool streaming() const;
    std::optional<std::string> pending() const;
    std::optional<ListeningTime> last_transcript_at() const;
    std::string session_id() const;
    std::string capture_label() const;
    // The choices the next hint request carries.
    std::string model_key() const;
    std::string output_mode() const;
    bool auto_ask() const;
    // Workers not finished yet (transcriptions, streams, audio tasks, clearing).
    int running_workers() const { return workers_.running(); }
    // What a sign-out lets finish before the account goes: waits up to
    // `grace` for the utterances handed out and their hints, then calls off
    // what still runs, starts nothing new meanwhile, and waits for it to end.
    // Each utterance ends with its own line in the log either way. False
    // when some worker still ran at the end.
    bool finish_for_sign_out(std::chrono::milliseconds grace = SIGN_OUT_GRACE);

    // Stops the capture without a flush, calls off the calls under way and
    // waits for every worker; nothing new starts afterwards. The destructor
    // does it too.
    void shutdown();

  private:
    // Whether calls may go out now. held: the service has turned the token
    // down, or a sign-out is calling work off; what is refused then goes
    // without a word in the status line.
    enum class Sending { allowed, signed_out, held };
    Sending sending() const;
    // The service turned down the token of the calls made under `generation`:
    // the first call to hear it says so in the log pane (as `kind`) and
    // reports it; the others only end.
    void token_turned_down(std::uint64_t generation, SessionNote kind, const std::string& message);
    void transcribe_utterance(const std::string& wav, double rms, std::uint64_t id);
    void take_transcript(const std::string& text, std::uint64_t id);
    void ask_for(const std::string& transcript, const UtteranceIds& ids);
    // The stream worker: runs the stream, then the follow-ups it finds.
    void run_streams(std::string transcript);
    void start_stream(const std::string& transcript);
    // Ends the mute under one hold with taking what waited for it.
    void finish_mute_end(const std::optional<std::string>& label,
                         const std::optional<std::string>& pending, const UtteranceIds& ids);
    void status(SessionStatus kind, std::string text = {}, double rms = 0.0);
    void note(SessionNote kind, std::string text = {});
    bool start_audio_task(const std::string& name, std::function<void()> body);
    // The capture's own report (its follower thread): the label follows.
    void capture_changed(const CaptureHandle* capture, const CaptureChange& change);
    std::shared_ptr<CaptureHandle> take_capture();
    static void stop_quietly(CaptureHandle& capture, bool flush, const char* failure_line);

    SpeechService& service_;
    SessionEvents& events_;
    std::function<ListeningTime()> clock_;
    CaptureFactory capture_factory_;
    DeviceLister list_devices_;

    mutable std::mutex lock_;
    bool stopping_ = false;
    // The token of this generation was turned down (401): nothing goes out
    // under it again.
    std::optional<std::uint64_t> rejected_generation_;
    bool calling_off_ = false;  // a sign-out calls off what still runs
    // Orders the log's line of a transcript that joins the pending text
    // before the lines of the stream that takes it: held from the joining
    // until its line is written, and while pending text is taken. Taken
    // before lock_, never while holding it.
    std::mutex trail_order_;
    // Orders the calling off and its end, so an end never undoes the
    // shutdown's.
    std::mutex call_off_;
    bool calls_closed_ = false;
    std::string session_id_;
    std::string model_key_ = DEFAULT_MODEL_KEY_FOR_HINTS;
    std::string output_mode_ = DEFAULT_OUTPUT_MODE_FOR_HINTS;
    bool auto_ask_ = true;
    SttSlots slots_;
    RepeatFilter repeat_;
    HintQueue queue_;
    MuteMachine mute_;
    std::shared_ptr<CaptureHandle> capture_;
    std::string capture_label_;
    // Numbers for the log's account of every utterance and hint.
    std::uint64_t utterances_ = 0;
    std::uint64_t hints_ = 0;

    std::atomic<int> audio_tasks_{0};
    // Last: its destructor joins the workers while everything they use is there.
    WorkerGroup workers_;
};

}  // namespace hintwell
