/*
 * Carries each captured utterance through speech-to-text, the repeat filter and the mute to a
 * streamed hint, and reports the steps as events, notes and log lines. on_utterance admits or
 * drops, transcribe_utterance calls the service, take_transcript decides what goes on, ask_for
 * puts it to the queue, and run_streams works until no follow-up is left. The capture's threads,
 * the workers and the callers share state behind lock_, which is let go before events and service
 * calls. Where trail_order_ is needed too, it is taken first. Sign-out and shutdown both cancel
 * service calls, and call_off_ keeps the two in order.
 */
#include "listening/listening_session.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "audio/capture_sources.h"
#include "common/heap.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "listening/capture_defaults.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};
// One line for each step of each utterance, numbered from the session's
// first: what became of every one can be read back from the log. No text of
// what was said goes there.
constexpr Logger trail{"utterances"};

// Transcripts in the log pane are cut to this many code points.
constexpr std::size_t NOTE_TRANSCRIPT_CHARS = 160;

// "2.310 s" for a PCM WAV of the canonical 44-byte header.
std::string wav_length_text(const std::string& wav) {
    // Anything shorter has no full header: the reads below would run past the end and size() - 44
    // would wrap around.
    if (wav.size() < 44)
        return "? s";
    // The step through unsigned char matters: a byte of 0x80 in a signed char would widen to
    // 0xFFFFFF80 and spoil the OR below.
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[i]));
    };
    // The header's numbers are little-endian: bytes 80 3E 00 00 give 0x80 + 0x3E00 = 16000 Hz.
    const std::uint32_t rate = byte(24) | byte(25) << 8 | byte(26) << 16 | byte(27) << 24;
    const std::uint32_t block = byte(32) | byte(33) << 8;
    // Both are divisors below.
    if (rate == 0 || block == 0)
        return "? s";
    char text[32];
    // Data bytes over bytes per block give sample frames, and those over the rate give seconds:
    // 73920 / 2 / 16000 = 2.310.
    std::snprintf(text, sizeof text, "%.3f s",
                  static_cast<double>(wav.size() - 44) / block / static_cast<double>(rate));
    return text;
}

void utterance_line(std::uint64_t id, std::string_view what) {
    trail.info("utterance " + std::to_string(id) + ": " + std::string(what));
}

// A merged hint covers several utterances, and each gets its own line. Text without a number, as
// from ask(), has an empty list and writes nothing.
void utterances_line(const UtteranceIds& ids, std::string_view what) {
    for (const std::uint64_t id : ids)
        utterance_line(id, what);
}

// Rethrows the exception being handled to learn its type, so it may be called only from inside a
// catch block; elsewhere the bare throw ends the process.
std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "неизвестная ошибка";
    }
}

}  // namespace

CaptureFactory loopback_capture_factory() {
    return [](CaptureSettings settings, ChunkCallback on_chunk, LevelCallback on_level) {
        return std::make_unique<LoopbackCaptureHandle>(std::make_unique<LoopbackCapture>(
            std::move(settings), std::move(on_chunk), std::move(on_level)));
    };
}

DeviceLister system_device_lister() {
    return [] { return list_capture_targets(); };
}

// The service and the events are kept by reference and used by the workers, so both must outlive
// the session, its destructor included. Each part is tested before it is moved from.
ListeningSession::ListeningSession(SpeechService& service, SessionEvents& events,
                                   ListeningParts parts)
    : service_(service),
      events_(events),
      clock_(parts.clock ? std::move(parts.clock) : [] { return ListeningClock::now(); }),
      capture_factory_(parts.capture_factory ? std::move(parts.capture_factory)
                                             : loopback_capture_factory()),
      list_devices_(parts.list_devices ? std::move(parts.list_devices) : system_device_lister()),
      session_id_(uuid4()) {}

ListeningSession::~ListeningSession() {
    shutdown();
}

// The order counts: refuse new work, stop the source, cancel the calls, then join. Joining before
// the cancel could wait as long as a silent service does.
void ListeningSession::shutdown() {
    {
        std::lock_guard lock(lock_);
        // Set first, so that an utterance handed out from here on is dropped and a capture still
        // starting is not kept.
        stopping_ = true;
    }
    stop_capture_now(false);
    {
        // Nothing waits for a service that says nothing: what is under way is called off.
        std::lock_guard calls(call_off_);
        // Set in the same hold as the cancel: a sign-out that finishes later sees it and leaves
        // the calls cancelled.
        calls_closed_ = true;
        service_.cancel_calls();
    }
    workers_.join_all();
    // A start that was under way may have left its capture behind.
    stop_capture_now(false);
}

// Blocks the caller for up to the grace and then up to 10 s more, so about 15 s with the default.
bool ListeningSession::finish_for_sign_out(std::chrono::milliseconds grace) {
    if (workers_.wait_idle(grace))
        return true;
    {
        // Set before the calls are cancelled: a stream worker whose call has just ended asks
        // sending() for its follow-up, and must get held instead of starting another hint.
        std::lock_guard lock(lock_);
        calling_off_ = true;
    }
    {
        std::lock_guard calls(call_off_);
        service_.cancel_calls();
    }
    // A call hears it within about a second; the limit is for a worker
    // stuck elsewhere (the sound server).
    const bool done = workers_.wait_idle(std::chrono::seconds(10));
    {
        std::lock_guard calls(call_off_);
        // A shutdown may have come during the wait; its cancel has to last.
        if (!calls_closed_)
            service_.resume_calls();
    }
    {
        std::lock_guard lock(lock_);
        // Cleared after the service takes calls again, so sending() does not allow one that would
        // still be cancelled.
        calling_off_ = false;
    }
    return done;
}

// Takes lock_ itself, so it must be called before a hold on it, never inside one.
ListeningSession::Sending ListeningSession::sending() const {
    // The service is asked before the lock is taken.
    const bool ready = service_.ready();
    const std::uint64_t generation = service_.credentials_generation();
    std::lock_guard lock(lock_);
    // A refusal blocks only its own generation. With 4 rejected, a ready service still at 4 gives
    // held; once it reports 5, sending is allowed again with no reset here. A service that is not
    // ready gives signed_out even at 4, unless work is being called off.
    if (calling_off_ || (ready && rejected_generation_ == generation))
        return Sending::held;
    return ready ? Sending::allowed : Sending::signed_out;
}

// Several calls may fail on one token at about the same time. The test and the assignment share a
// hold, so the first one reports and the rest return; once the session is stopping nobody does.
void ListeningSession::token_turned_down(std::uint64_t generation, SessionNote kind,
                                         const std::string& message) {
    {
        std::lock_guard lock(lock_);
        if (stopping_ || rejected_generation_ == generation)
            return;
        rejected_generation_ = generation;
    }
    note(kind, message);
    events_.session_expired();
}

void ListeningSession::status(SessionStatus kind, std::string text, double rms) {
    events_.session_status(StatusEvent{kind, std::move(text), rms});
}

void ListeningSession::note(SessionNote kind, std::string text) {
    events_.session_note(NoteEvent{kind, std::move(text), std::nullopt, std::nullopt});
}

// ---- choices -------------------------------------------------------------------

void ListeningSession::set_model(const std::string& key) {
    std::lock_guard lock(lock_);
    // An empty key is kept as it is; run_streams puts the default in its place when it builds a
    // request.
    model_key_ = key;
}

void ListeningSession::set_output_mode(const std::string& key) {
    std::lock_guard lock(lock_);
    output_mode_ = key;
}

void ListeningSession::set_auto_ask(bool on) {
    std::lock_guard lock(lock_);
    // Text already waiting is not touched here: the end of the stream or of the mute reads the
    // flag again when it takes that text.
    auto_ask_ = on;
}

// ---- capture ---------------------------------------------------------------------

bool ListeningSession::start_audio_task(const std::string& name, std::function<void()> body) {
    // Counted before the thread starts, so audio_work_running() is true by the time this returns
    // and the worker's own decrement can never come first.
    audio_tasks_.fetch_add(1);
    const bool started = workers_.start(name, [this, body = std::move(body)] {
        try {
            // Whatever the body throws is logged here, so the count still falls and
            // audio_task_done still goes out.
            body();
        } catch (...) {
            logger.exception("audio task failed");
        }
        // Lowered before the event, so a listener that asks audio_work_running() from
        // audio_task_done no longer finds this task counted.
        audio_tasks_.fetch_sub(1);
        events_.audio_task_done();
    });
    // The body never ran, so its count is taken back here and no audio_task_done follows.
    if (!started)
        audio_tasks_.fetch_sub(1);
    return started;
}

bool ListeningSession::audio_work_running() const {
    return audio_tasks_.load() > 0;
}

void ListeningSession::list_devices() {
    start_audio_task("list-devices", [this] {
        DeviceListing listing;
        // A failed listing is still delivered: the error travels inside it, so whoever waits for
        // devices_listed gets an answer.
        try {
            listing.targets = list_devices_();
        } catch (...) {
            listing.error = current_error_text();
        }
        // One loopback-like source among the targets is enough to set the flag.
        for (const auto& target : listing.targets)
            listing.far_side_capture = listing.far_side_capture || is_loopback_like(target.kind);
        listing.loopback_name = std::string(loopback_backend_name());
        events_.devices_listed(listing);
    });
}

bool ListeningSession::start_listening(std::optional<std::string> target_key) {
    // Held and signed out are answered alike here, since the user asked for this start and needs
    // to see why nothing happens.
    if (sending() != Sending::allowed) {
        status(SessionStatus::sign_in_first);
        note(SessionNote::sign_in_needed);
        return false;
    }
    // A call may last hours: from the first one on, what each phrase frees
    // goes back to the system.
    tune_heap_for_long_runs();
    std::shared_ptr<CaptureHandle> capture;
    try {
        // The meter sits in a shared_ptr because a std::function has to be copyable and an atomic
        // is not. Each start makes a new meter at -1, so its first level is passed on even when it
        // shows no bars.
        capture = capture_factory_(
            listening_capture_settings(std::move(target_key)),
            [this](std::string wav_bytes, double rms) { on_utterance(std::move(wav_bytes), rms); },
            [this, meter = std::make_shared<MeterChanges>()](double rms) {
                // Only what changes the meter: a steady level wakes nobody.
                if (meter->changed(rms))
                    events_.level(rms);
            });
        // A raw pointer, because a shared one would let the capture own itself through its
        // callback and never be freed. capture_changed only compares it.
        capture->set_change_callback([this, raw = capture.get()](const CaptureChange& change) {
            capture_changed(raw, change);
        });
    } catch (...) {
        events_.capture_failed(current_error_text());
        return false;
    }
    // Opening the streams talks to the sound server, which may take its time.
    return start_audio_task("capture-start", [this, capture] {
        CaptureTarget resolved;
        std::string active_label;
        bool chosen_missing = false;
        try {
            resolved = capture->start();
            active_label = capture->active_label();
            chosen_missing = capture->chosen_device_missing();
        } catch (...) {
            events_.capture_failed(current_error_text());
            return;
        }
        // Asked ahead of the hold below, because sending() locks lock_ itself and the mutex is not
        // recursive.
        bool keep = sending() == Sending::allowed;
        if (keep) {
            std::lock_guard lock(lock_);
            // Tested in the same hold that stores the capture: either this start sees stopping_
            // and gives up, or shutdown() finds the capture in place and stops it.
            keep = !stopping_;
            if (keep) {
                capture_ = capture;
                capture_label_ = active_label;
            }
        }
        if (!keep) {
            // Signed out (or shut down) while it started: it goes as the
            // sign-out would have stopped it, its last utterance included.
            stop_quietly(*capture, true, "capture stop failed");
            return;
        }
        ListeningStarted started;
        started.kind = resolved.kind;
        started.chosen_missing = chosen_missing;
        // The event prefers the label start() returned, then the active one, then a question mark.
        // capture_label_ took the active label, so the two can differ.
        started.label = !resolved.label.empty() ? resolved.label
                        : !active_label.empty() ? active_label
                                                : std::string(1, '?');
        events_.listening_started(started);
    });
}

void ListeningSession::capture_changed(const CaptureHandle* capture, const CaptureChange& change) {
    {
        std::lock_guard lock(lock_);
        // A capture being stopped, or one whose start has not returned yet.
        if (capture_.get() != capture)
            return;
        // An empty new label means there is no other name to show, so the old one stays. The event
        // still goes out.
        if (!change.new_label.empty())
            capture_label_ = change.new_label;
    }
    events_.capture_changed(change);
}

// Ends the mute first, while the source's label is still there to restore,
// and takes this listening period's capture, if any.
std::shared_ptr<CaptureHandle> ListeningSession::take_capture() {
    // Called before the hold, because end_mute takes trail_order_ and lock_ itself.
    end_mute();
    std::lock_guard lock(lock_);
    capture_label_.clear();
    // Emptied in the same hold that reads it, so of two stops at once one gets the capture and the
    // other gets null.
    return std::exchange(capture_, nullptr);
}

// A stop that fails is logged: the capture is let go either way.
void ListeningSession::stop_quietly(CaptureHandle& capture, bool flush, const char* failure_line) {
    // Nothing escapes, so callers can go on to release the handle and send their closing events
    // after a failed stop.
    try {
        capture.stop(flush);
    } catch (...) {
        logger.exception(failure_line);
    }
}

bool ListeningSession::stop_listening(const std::optional<std::string>& failure) {
    // Taken on the caller's thread: listening() is already false when this returns, and a second
    // call finds nothing and returns false.
    std::shared_ptr<CaptureHandle> capture = take_capture();
    if (!capture)
        return false;
    // Closing the streams talks to the sound server: off the caller's thread.
    // The utterance in progress is still handed out and transcribed.
    return start_audio_task("capture-stop",
                            [this, capture = std::move(capture), failure]() mutable {
                                // The flushed utterance still comes in through on_utterance.
                                // capture_ is empty by then, so unless a new start has filled it,
                                // its transcript does not bring the listening status back.
                                stop_quietly(*capture, true, "capture stop failed");
                                // This task's share of the handle goes before the closing event,
                                // so a listener that starts again at once does not find it still
                                // held here.
                                capture.reset();
                                if (failure)
                                    events_.capture_failed(*failure);
                                else
                                    events_.listening_stopped();
                                // Behind the collector's last level reports, so the meter ends at
                                // zero.
                                events_.level(0.0);
                            });
}

// Unlike stop_listening, this blocks until the capture has stopped and sends neither
// listening_stopped nor a closing level; only the end of a mute is reported.
void ListeningSession::stop_capture_now(bool flush) {
    std::shared_ptr<CaptureHandle> capture = take_capture();
    if (!capture)
        return;
    stop_quietly(*capture, flush, "capture stop on exit failed");
}

std::optional<std::string> ListeningSession::capture_failure() const {
    std::shared_ptr<CaptureHandle> capture;
    {
        std::lock_guard lock(lock_);
        // The copy keeps the capture alive if a stop takes it meanwhile, so failure() can be asked
        // after the lock is let go.
        capture = capture_;
    }
    return capture ? capture->failure() : std::nullopt;
}

bool ListeningSession::listening() const {
    std::lock_guard lock(lock_);
    // Still false while a start is under way, because capture_ is filled once start() has returned
    // and the session may keep it.
    return capture_ != nullptr;
}

std::string ListeningSession::capture_label() const {
    std::lock_guard lock(lock_);
    return capture_label_;
}

// ---- the pipeline ------------------------------------------------------------------

// Collector thread, inside the capture's hand-out: one short hold and a
// thread start, never a wait for anyone.
void ListeningSession::on_utterance(std::string wav_bytes, double rms) {
    // Only a starting value, read as "not admitted". The stopping and signed-out cases return
    // before it is looked at, so they are not logged as muted.
    SttAdmission admission = SttAdmission::muted;
    bool stopping = false;
    std::uint64_t id = 0;
    // Nothing is uploaded without a token the service takes.
    const bool may_send = sending() == Sending::allowed;
    {
        std::lock_guard lock(lock_);
        // Every utterance takes a number, dropped ones too, so the log counts 1, 2, 3 without
        // gaps.
        id = ++utterances_;
        stopping = stopping_;
        // A slot is asked for only when the utterance could really go out, so the early returns
        // for stopping and signed out have none to give back.
        if (!stopping && may_send)
            admission = slots_.admit(mute_.muted());
    }
    utterance_line(id, wav_length_text(wav_bytes) + " captured");
    if (stopping) {
        utterance_line(id, "dropped — the session is ending");
        return;
    }
    if (!may_send) {
        utterance_line(id, "dropped — signed out");
        return;
    }
    if (admission == SttAdmission::full) {
        utterance_line(id, "dropped — three already in flight");
        note(SessionNote::stt_queue_full);
    }
    if (admission == SttAdmission::muted)
        utterance_line(id, "dropped — muted");
    if (admission != SttAdmission::admitted)
        return;
    utterance_line(id, "to speech-to-text");
    // From here the admitted slot is owed a release: transcribe_utterance gives it back, or the
    // branch below does when no worker starts.
    const bool started = workers_.start(
        "stt-utterance",
        [this, wav = std::move(wav_bytes), rms, id] { transcribe_utterance(wav, rms, id); });
    if (!started) {
        utterance_line(id, "dropped — no worker could start");
        std::lock_guard lock(lock_);
        slots_.release();
    }
}

// Runs on its own worker and has no early return, so the release near the end is reached whether
// the audio was muted, refused, silent or transcribed.
void ListeningSession::transcribe_utterance(const std::string& wav, double rms, std::uint64_t id) {
    std::string text;
    // Asked again because a mute may have begun between the admission and this worker's start; the
    // audio is then not uploaded.
    if (muted()) {
        utterance_line(id, "dropped — muted");
    } else {
        status(SessionStatus::transcribing, {}, rms);
        // Read before the call: if the credentials change while it runs, a rejection counts
        // against the old generation and does not block the new one.
        const std::uint64_t generation = service_.credentials_generation();
        const TranscribeResult result = service_.transcribe(wav);
        if (result.error) {
            const SpeechError& error = *result.error;
            utterance_line(id, "speech-to-text failed — " + error.message);
            // Tested first, so a call cancelled on purpose shows no error. A rejected token comes
            // next, ahead of the general service refusal, since it is reported once for all calls.
            if (error.kind == SpeechError::Kind::cancelled) {
                // Called off by a sign-out or the end: its line says so.
            } else if (error.token_rejected) {
                token_turned_down(generation, SessionNote::stt_refused, error.message);
            } else if (error.kind == SpeechError::Kind::service) {
                note(SessionNote::stt_refused, error.message);
                if (error.code == 402)
                    status(SessionStatus::no_credits);
            } else {
                note(SessionNote::stt_failed, error.message);
            }
        } else {
            const SpeechTranscript& transcript = result.transcript;
            // Reported before the text is looked at, so a charge for audio without any recognised
            // speech is shown too.
            if (transcript.charged_credits) {
                events_.session_note(NoteEvent{SessionNote::stt_charged,
                                               {},
                                               transcript.charged_credits,
                                               transcript.duration_seconds});
            }
            text = trim(transcript.text);
            if (text.empty())
                utterance_line(id, "no speech recognised");
        }
    }
    {
        std::lock_guard lock(lock_);
        // Given back before the transcript goes on, so a long hint or a slow listener does not
        // keep the next utterance from its slot.
        slots_.release();
    }
    take_transcript(text, id);
}

void ListeningSession::take_transcript(const std::string& text, std::uint64_t id) {
    // Muted, failed and silent utterances all arrive with empty text and already have their log
    // line.
    if (text.empty())
        return;
    // Read outside the hold, because the clock may be a function passed in by the session's owner.
    const ListeningTime now = clock_();
    bool repeated = false;
    {
        std::lock_guard lock(lock_);
        // Several transcriptions can end together, so the filter is asked under the lock; the line
        // for a repeat waits until the hold is over.
        repeated = !repeat_.pass(text, now);
    }
    if (repeated) {
        utterance_line(id, "dropped — repeats the last transcript");
        return;
    }
    events_.session_transcript(text);
    // Only the note is cut. The event above carried the whole text, and the hint is asked with the
    // whole text as well.
    const std::string shown = utf8_cut(text, NOTE_TRANSCRIPT_CHARS);

    bool muted = false;
    bool auto_ask = false;
    std::optional<std::string> label;
    {
        std::unique_lock order(trail_order_);
        {
            // The mute test and the queueing are one step with the mute's end,
            // which takes what was queued: a transcript never falls between.
            std::lock_guard lock(lock_);
            muted = mute_.muted();
            // Copied once, so a switch flipped meanwhile cannot make the log line, the queueing
            // and the ask below disagree.
            auto_ask = auto_ask_;
            if (muted && auto_ask)
                queue_.queue(text, {id});
            // Without a capture the label stays absent, so the last utterance of a stopped session
            // does not set the status back to listening.
            if (!muted && capture_)
                label = capture_label_;
        }
        if (!auto_ask)
            utterance_line(id, "transcribed; no hint asked (auto-ask off)");
        if (muted && auto_ask)
            utterance_line(id, "transcribed; kept for the end of the mute");
    }
    if (muted) {
        // With auto-ask off, a transcript that ends during a mute is neither kept nor noted; it
        // has gone out as session_transcript and has its log line.
        if (auto_ask)
            note(SessionNote::transcript_while_muted, shown);
        return;
    }
    note(SessionNote::transcript, shown);
    if (label)
        status(SessionStatus::listening, *label);
    // trail_order_ is free again here. ask_for locks it itself, so calling it inside the block
    // above would deadlock.
    if (auto_ask)
        ask_for(text, {id});
}

void ListeningSession::queue_transcript(const std::string& text) {
    std::lock_guard lock(lock_);
    // Queued without an utterance number, so the per-utterance log lines say nothing about it.
    queue_.queue(text);
}

// Does not look at auto_ask_: an explicit question starts or joins a stream even with auto-ask
// off.
void ListeningSession::ask(const std::string& transcript) {
    ask_for(transcript, {});
}

// Puts the text to the queue and acts on its answer: joined to what waits, refused, or free to
// start. The queue decides under lock_, so two askers at once cannot both start a stream.
void ListeningSession::ask_for(const std::string& transcript_arg, const UtteranceIds& ids) {
    const std::string transcript = trim(transcript_arg);
    if (transcript.empty())
        return;
    const Sending sending_now = sending();
    StreamRequest request = StreamRequest::refused;
    bool stopping = false;
    std::unique_lock order(trail_order_);
    {
        std::lock_guard lock(lock_);
        stopping = stopping_;
        if (!stopping)
            request = queue_.request(transcript, sending_now == Sending::allowed, ids);
    }
    if (stopping) {
        // Logged after the hold: the log's sinks are calls out.
        utterances_line(ids, "dropped — the session is ending");
        return;
    }
    if (request == StreamRequest::queued) {
        utterances_line(ids, "transcribed; waits for the running hint");
        // The line is written, so the order can go. The events that follow are calls out and may
        // lead back to code that takes trail_order_.
        order.unlock();
        status(SessionStatus::queued);
        note(SessionNote::hint_deferred);
        return;
    }
    order.unlock();
    if (request == StreamRequest::refused) {
        utterances_line(ids, "no hint — signed out");
        if (sending_now == Sending::signed_out)
            status(SessionStatus::sign_in_first);
        return;
    }
    // Reached only when the queue gave this text the stream, so what runs next must end in
    // finish(), or the queue would stay busy.
    start_stream(transcript);
}

// The queue is busy for this stream: begin it and hand it to a worker, or
// end it at once when no worker can start.
void ListeningSession::start_stream(const std::string& transcript) {
    status(SessionStatus::streaming);
    // Sent before the worker starts, so no draft can come ahead of its begin.
    events_.hint_begin(transcript);
    const bool started =
        workers_.start("hintwell-stream", [this, transcript] { run_streams(transcript); });
    if (!started) {
        // An empty commit closes the begin already sent; the events stay in pairs.
        events_.hint_commit({});
        UtteranceIds ids;
        {
            std::lock_guard lock(lock_);
            // Read before finish(), while the queue still counts this run as the current one.
            ids = queue_.running_ids();
            queue_.finish(false, false);
        }
        utterances_line(ids, "no hint — no worker could start");
    }
}

// One pass of the loop is one hint. The worker goes round again while finish() hands it waiting
// text, and leaves once nothing may follow.
void ListeningSession::run_streams(std::string transcript) {
    for (;;) {
        HintRequest request;
        request.transcript = transcript;
        UtteranceIds ids;
        std::uint64_t hint = 0;
        {
            std::lock_guard lock(lock_);
            // On the first pass these are the numbers ask_for gave; on later ones, those that were
            // waiting when the follow-up was taken.
            ids = queue_.running_ids();
            hint = ++hints_;
            // Read anew for each pass, so a model chosen while hint 1 runs applies to its
            // follow-up, hint 2.
            request.model_key = model_key_.empty() ? DEFAULT_MODEL_KEY_FOR_HINTS : model_key_;
            request.output_mode =
                output_mode_.empty() ? DEFAULT_OUTPUT_MODE_FOR_HINTS : output_mode_;
            request.session_id = session_id_;
        }
        const std::string hint_name = "hint " + std::to_string(hint);
        HintCallbacks callbacks;
        bool first_piece = true;
        // The callbacks hold references to locals of this pass, so they are valid only until
        // stream_hint returns and must not be called later.
        callbacks.on_draft = [this, &first_piece, &hint_name](const std::string& so_far) {
            // The exchange gives true once per hint, so the log shows when the first piece came
            // and not each draft.
            if (std::exchange(first_piece, false))
                trail.info(hint_name + ": first piece");
            events_.hint_draft(so_far);
        };
        callbacks.on_done = [this, &request](const std::string& model_name) {
            // When the service names no model, the requested key is shown instead, for example
            // gpt_54.
            status(SessionStatus::done, model_name.empty() ? request.model_key : model_name);
        };
        callbacks.on_error_event = [this](const std::string& message) {
            status(SessionStatus::service_message, message);
        };
        trail.info(hint_name + ": asked for " + std::to_string(ids.size()) + " utterance(s)");
        const std::uint64_t generation = service_.credentials_generation();
        const HintResult result = service_.stream_hint(request, callbacks);
        if (result.error) {
            trail.info(hint_name + ": failed — " + result.error->message);
            utterances_line(ids, hint_name + " failed — " + result.error->message);
        } else {
            trail.info(hint_name + ": shown");
            utterances_line(ids, hint_name + " shown");
        }
        if (result.error) {
            const SpeechError& error = *result.error;
            if (error.kind == SpeechError::Kind::cancelled) {
                // Called off by a sign-out or the end: the log says so.
            } else if (error.token_rejected) {
                token_turned_down(generation, SessionNote::stream_refused, error.message);
            } else {
                // Failures of other kinds reach only the status line; a refusal by the service is
                // noted in the log pane too.
                status(SessionStatus::service_message, error.message);
                if (error.kind == SpeechError::Kind::service)
                    note(SessionNote::stream_refused, error.message);
            }
        }

        // Commit before the queue is free, so the next stream's begin comes after it.
        events_.hint_commit(result.error ? std::string() : result.text);
        std::optional<std::string> follow_up;
        StreamRequest next = StreamRequest::refused;
        // Asked before the holds, because sending() takes lock_ and calls the service.
        const Sending sending_now = sending();
        UtteranceIds waiting;
        std::string dropped;  // why the waiting utterances get no hint
        {
            const std::lock_guard order(trail_order_);
            const std::lock_guard lock(lock_);
            // Read ahead of finish(), which may hand over the waiting text; these numbers are
            // needed for the lines below.
            waiting = queue_.pending_ids();
            // finish() and the request for the follow-up share one hold. Between two holds the
            // queue would look free, and an ask from another thread could start a second stream
            // beside this one.
            follow_up = queue_.finish(auto_ask_, mute_.muted());
            if (follow_up && !stopping_) {
                follow_up = trim(*follow_up);
                if (!follow_up->empty())
                    next = queue_.request(*follow_up, sending_now == Sending::allowed, waiting);
            } else {
                // Only the end of the session and a switched-off auto-ask count as drops. In the
                // remaining case dropped stays empty and no line is written.
                if (follow_up)
                    dropped = "dropped — the session is ending";
                else if (!auto_ask_)
                    dropped = "dropped — auto-ask switched off";
                follow_up.reset();
            }
        }
        if (!dropped.empty())
            utterances_line(waiting, dropped);
        // Nothing to follow, or only blanks after the trim: the worker ends.
        if (!follow_up || follow_up->empty())
            return;
        if (next == StreamRequest::queued) {
            utterances_line(waiting, "transcribed; waits for the running hint");
            status(SessionStatus::queued);
            note(SessionNote::hint_deferred);
            return;
        }
        if (next == StreamRequest::refused) {
            utterances_line(waiting, "no hint — signed out");
            if (sending_now == Sending::signed_out)
                status(SessionStatus::sign_in_first);
            return;
        }
        // The follow-up runs on this same worker.
        transcript = *follow_up;
        // The queue is busy again through the request above, so only the two opening events of
        // start_stream are repeated. The last commit has already gone out, so begins and commits
        // alternate.
        status(SessionStatus::streaming);
        events_.hint_begin(transcript);
    }
}

void ListeningSession::clear_dialog() {
    if (sending() != Sending::allowed) {
        status(SessionStatus::sign_in_first);
        return;
    }
    // Nothing waits for a running stream: it keeps the id it started with.
    workers_.start("clear-dialog", [this] {
        const std::uint64_t generation = service_.credentials_generation();
        // Each failure leaves session_id_ alone, so later hints go on with the old dialog.
        if (const auto error = service_.clear_dialog()) {
            if (error->kind == SpeechError::Kind::cancelled)
                return;
            if (error->token_rejected) {
                token_turned_down(generation, SessionNote::clear_failed, error->message);
                return;
            }
            status(SessionStatus::service_message, error->message);
            note(SessionNote::clear_failed, error->message);
            return;
        }
        {
            std::lock_guard lock(lock_);
            // Changed only after the service has agreed, and before the event, so a listener that
            // reads session_id() gets the new one.
            session_id_ = uuid4();
        }
        events_.dialog_cleared();
        status(SessionStatus::dialog_cleared);
        note(SessionNote::dialog_cleared);
    });
}

// ---- hotkeys -----------------------------------------------------------------------

void ListeningSession::poll_mute(bool enabled, bool keys_held) {
    const ListeningTime now = clock_();
    MuteChange change = MuteChange::none;
    std::optional<std::string> label;
    std::optional<std::string> pending;
    UtteranceIds ids;
    {
        const std::lock_guard order(trail_order_);  // the pending text may be taken
        const std::lock_guard lock(lock_);
        const bool listening = capture_ != nullptr;
        // The keys count only while listening with the hotkey on. poll() proposes a change;
        // begin() and end() carry it out, and a false from either means there is nothing to
        // report.
        change = mute_.poll(listening, enabled, listening && enabled && keys_held, now);
        if (change == MuteChange::begin && !mute_.begin())
            change = MuteChange::none;
        if (change == MuteChange::end) {
            if (!mute_.end()) {
                change = MuteChange::none;
            } else {
                if (capture_)
                    label = capture_label_;
                // Taken down before the text is, in the same hold, so the numbers belong to
                // exactly that text.
                ids = queue_.pending_ids();
                pending = queue_.take_after_unmute(auto_ask_);
            }
        }
    }
    // Reported after both holds, since a listener may call back into the session.
    if (change == MuteChange::begin)
        events_.mute_changed(true, std::nullopt);
    if (change == MuteChange::end)
        finish_mute_end(label, pending, pending ? ids : UtteranceIds{});
}

void ListeningSession::end_mute() {
    std::optional<std::string> label;
    std::optional<std::string> pending;
    UtteranceIds ids;
    {
        const std::lock_guard order(trail_order_);
        const std::lock_guard lock(lock_);
        // Not muted: no event, so a second call in a row reports nothing.
        if (!mute_.end())
            return;
        if (capture_)
            label = capture_label_;
        ids = queue_.pending_ids();
        pending = queue_.take_after_unmute(auto_ask_);
    }
    finish_mute_end(label, pending, pending ? ids : UtteranceIds{});
}

void ListeningSession::finish_mute_end(const std::optional<std::string>& label,
                                       const std::optional<std::string>& pending,
                                       const UtteranceIds& ids) {
    // The unmute is reported before the ask, so the label it restores does not replace the status
    // of the hint that starts next.
    events_.mute_changed(false, label);
    // What waited for the mute's end goes now (a running stream's end takes
    // it otherwise).
    if (pending)
        ask_for(*pending, ids);
}

void ListeningSession::force_send() {
    std::shared_ptr<CaptureHandle> capture;
    bool muted = false;
    {
        std::lock_guard lock(lock_);
        // The capture and the mute are read in one hold, and the copy keeps the handle alive if a
        // stop comes in between.
        capture = capture_;
        muted = mute_.muted();
    }
    if (!capture)
        return;
    if (muted) {
        note(SessionNote::force_send_muted);
        return;
    }
    // Called without lock_, because the utterance it ends comes back through on_utterance, which
    // needs that lock.
    capture->force_flush();
    note(SessionNote::force_sent);
    status(SessionStatus::forced_send);
}

// ---- state -----------------------------------------------------------------------

bool ListeningSession::muted() const {
    // Code that already holds lock_ must ask mute_ directly, as take_transcript does; calling this
    // there would deadlock.
    std::lock_guard lock(lock_);
    return mute_.muted();
}

std::optional<ListeningTime> ListeningSession::mute_grace_until() const {
    std::lock_guard lock(lock_);
    return mute_.grace_until();
}

int ListeningSession::in_flight() const {
    std::lock_guard lock(lock_);
    // Counts slots, not workers: an utterance leaves the count before its transcript is passed on.
    return slots_.in_flight();
}

bool ListeningSession::streaming() const {
    std::lock_guard lock(lock_);
    // True from the moment the queue grants the stream, so also shortly before its worker runs.
    return queue_.busy();
}

std::optional<std::string> ListeningSession::pending() const {
    std::lock_guard lock(lock_);
    return queue_.pending();
}

std::optional<ListeningTime> ListeningSession::last_transcript_at() const {
    std::lock_guard lock(lock_);
    return repeat_.last_at();
}

std::string ListeningSession::model_key() const {
    std::lock_guard lock(lock_);
    // Returned as a copy, since a reference would be read after the lock is gone.
    return model_key_;
}

std::string ListeningSession::output_mode() const {
    std::lock_guard lock(lock_);
    return output_mode_;
}

bool ListeningSession::auto_ask() const {
    std::lock_guard lock(lock_);
    return auto_ask_;
}

std::string ListeningSession::session_id() const {
    std::lock_guard lock(lock_);
    // A stream that began before clear_dialog still carries the earlier id.
    return session_id_;
}

}  // namespace hintwell
