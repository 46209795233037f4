// What the listening session reports, as typed values: the window turns each
// into its own words. Events come from any of the session's threads (the
// caller's, the collector's, a worker's) and never while its lock is held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_capture.h"

namespace hintwell {

enum class SessionStatus {
    transcribing,     // an utterance is being transcribed (rms)
    listening,        // listening on the source named by text
    queued,           // the hint waits for the running stream
    sign_in_first,    // nothing goes out while signed out
    streaming,        // a hint stream has started
    done,             // the stream ended; text: the model's name
    service_message,  // text: the service's or the transport's message, as it stands
    no_credits,       // speech-to-text refused for credits
    forced_send,      // the utterance in progress was cut on request
    dialog_cleared,   // the service forgot the dialog
};

struct StatusEvent {
    SessionStatus kind;
    std::string text;
    double rms = 0.0;
};

enum class SessionNote {
    stt_queue_full,          // an utterance was lost: three transcriptions in flight
    stt_charged,             // charged (and duration) of a transcription
    stt_refused,             // text: the service's refusal of a transcription
    stt_failed,              // text: a transport or decoding failure of one
    transcript,              // text: a transcript that goes on
    transcript_while_muted,  // text: a transcript kept for the end of the mute
    hint_deferred,           // a transcript joined the pending text
    stream_refused,          // text: the service's failure of a stream
    sign_in_needed,          // listening refused while signed out
    clear_failed,            // text: why clearing the dialog failed
    dialog_cleared,          // the service's memory of the dialog is gone
    force_send_muted,        // a force-send during a mute: nothing cut
    force_sent,              // a force-send was passed to the capture
};

struct NoteEvent {
    SessionNote kind;
    std::string text;
    std::optional<double> charged_credits;
    std::optional<double> duration_seconds;
};

// What a listing of the capture sources found.
struct DeviceListing {
    std::vector<CaptureTarget> targets;
    std::optional<std::string> error;
    // Some source can capture the other side of a call (loopback, "Stereo
    // Mix" style or a cable); and the loopback backend's name for the warning.
    bool far_side_capture = false;
    std::string loopback_name;
};

struct ListeningStarted {
    std::string label;  // the source in use; never empty
    DeviceKind kind = DeviceKind::other;
    // The device chosen by hand was gone, so the automatic choice serves.
    bool chosen_missing = false;
};

class SessionEvents {
  public:
    virtual ~SessionEvents() = default;

    virtual void session_status(const StatusEvent& status) = 0;
    virtual void session_note(const NoteEvent& note) = 0;
    // The latest transcript that passed; empty when the dialog was cleared.
    virtual void session_transcript(const std::string& text) = 0;
    // One stream: begin (with its question), drafts, then the commit, whose
    // text is empty when the stream failed. Never interleaved with another:
    // a begin happens after the last stream's commit and before its own
    // stream's drafts, whichever threads they come from.
    virtual void hint_begin(const std::string& transcript) = 0;
    virtual void hint_draft(const std::string& so_far) = 0;
    virtual void hint_commit(const std::string& final_text) = 0;
    virtual void dialog_cleared() = 0;
    virtual void level(double rms) = 0;
    virtual void devices_listed(const DeviceListing& listing) = 0;
    virtual void listening_started(const ListeningStarted& started) = 0;
    // A start failed or a capture ended by itself: the capture's message.
    virtual void capture_failed(const std::string& message) = 0;
    // While listening, the capture changed its source by itself (the default
    // output moved, the chosen device went) or waits for the sound server.
    virtual void capture_changed(const CaptureChange& change) = 0;
    // A stop asked for is complete (after the last utterance was handed out).
    virtual void listening_stopped() = 0;
    // A listing, start or stop is over; its own events came before.
    virtual void audio_task_done() = 0;
    // The mute began or ended; at its end, the label of the source still
    // listening (absent when not listening).
    virtual void mute_changed(bool muted, const std::optional<std::string>& listening_label) = 0;
    // The service no longer takes the token (it answered 401 to an upload or
    // a stream): the account is to be signed out and listening stopped.
    // Once per sign-in, however many calls heard it; until the next sign-in
    // nothing more goes out.
    virtual void session_expired() = 0;
};

}  // namespace hintwell
