// A fake speech service, a recorder of session events, a fake capture and a
// hand-set clock: the listening session without Qt, the network or sound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listening/listening_session.h"
#include "unit/listening/listening_time.h"

namespace hintwell::test {

// Lets a fake call wait until the test says go (bounded, so a failing test
// never hangs).
class Gate {
  public:
    // A gate opens once for good: nothing sets open_ back to false, so a wait() that comes after
    // open() passes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Also returns once `abort` is set (and poke() called).
    void wait(const std::atomic<bool>* abort = nullptr) {
        std::unique_lock lock(mutex_);
        // The count goes up and is announced before the sleep, so wait_for_waiters() can see this
        // call. Both directions share one condition variable, which is why notify_all is used:
        // notify_one could wake the wrong side.
        ++waiting_;
        cv_.notify_all();
        // Returns on open, on abort or after 20 seconds, and the caller isn't told which. A caller
        // that cares about the abort has to read its flag again.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_ || (abort && *abort); });
        --waiting_;
    }
    // The abort flag is changed outside mutex_, so a waiter may have just read it as false and not
    // yet be asleep. Taking the mutex here holds the notification back until that waiter really
    // sleeps; without it the wake-up could be lost and the wait run to its full 20 seconds.
    void poke() {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    // Blocks until `n` calls wait here.
    bool wait_for_waiters(int n) {
        // Counts the calls waiting now, not those that ever came: with two held and one gone, n =
        // 2 isn't met. False means the time ran out.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// Calls may come from several threads at once while the test reads the results, so flags and
// counters are atomic and the recorded requests sit behind mutex_. The answer functions, the clear
// error and the gate pointers have no such guard: set them before a call can use them.
class FakeSpeech : public SpeechService {
  public:
    // Only ready() reports this; transcribe() and stream_hint() answer the same whether it is set
    // or not.
    std::atomic<bool> signed_in{true};
    // Moves on with every sign-in, as the client's does.
    std::atomic<std::uint64_t> generation{1};
    // Called off: gated calls return at once, and new ones are not made.
    std::atomic<bool> cancelled{false};
    // Counts each cancel_calls(); resume_calls() doesn't take it back.
    std::atomic<int> cancels{0};
    // What transcribe answers for the n-th call (0-based); the text "n" by default.
    std::function<TranscribeResult(int n)> transcribe_answer = [](int n) {
        return TranscribeResult{{std::to_string(n), std::nullopt, std::nullopt}, std::nullopt};
    };
    // The stream: its drafts, then its result; gated when a gate is set.
    std::function<HintResult(const HintRequest&, const HintCallbacks&)> stream_answer =
        [](const HintRequest& request, const HintCallbacks& callbacks) {
            // With the default transcribe answer the first transcript is "0", so the draft and the
            // final result both read "ответ на 0". A replacement for this function has to make the
            // callbacks itself, since stream_hint() makes none.
            const std::string answer = "ответ на " + request.transcript;
            callbacks.on_draft(answer);
            callbacks.on_done("");
            return HintResult{answer, std::nullopt};
        };
    std::optional<SpeechError> clear_error;
    // Not owned: a gate must outlive the calls held at it and any cancel_calls(), which pokes it.
    // Null means calls go straight through.
    Gate* transcribe_gate = nullptr;
    Gate* stream_gate = nullptr;

    static SpeechError called_off() {
        return SpeechError{SpeechError::Kind::cancelled, std::nullopt, "Запрос отменён"};
    }
    // The service's answer to a token it no longer takes.
    static SpeechError rejected() {
        SpeechError error{SpeechError::Kind::service, 401, "STT HTTP 401: Not authenticated"};
        error.token_rejected = true;
        return error;
    }
    // Signed out, then in again with a new token.
    void sign_in_again() {
        // Two steps, one for the sign-out and one for the sign-in: 1 becomes 3. The generation
        // moves before signed_in is set, so a thread that sees the new sign-in also sees the new
        // generation.
        generation += 2;
        signed_in = true;
    }

    bool ready() const override { return signed_in; }
    std::uint64_t credentials_generation() const override { return generation; }
    void cancel_calls() override {
        // The flag has to be set before the pokes, because a woken call looks at it to decide
        // whether to go on sleeping. The gates themselves stay closed, so calls made after
        // resume_calls() are held again.
        cancelled = true;
        ++cancels;
        for (Gate* gate : {transcribe_gate, stream_gate}) {
            if (gate)
                gate->poke();
        }
    }
    void resume_calls() override { cancelled = false; }
    TranscribeResult transcribe(const std::string& wav) override {
        // A call made while called off leaves before it is recorded: it takes no number and
        // doesn't show in uploads().
        if (cancelled)
            return {{}, called_off()};
        int n = 0;
        {
            std::lock_guard lock(mutex_);
            // The size before the push is this call's number, 0 for the first. Reading and pushing
            // under one lock keeps two simultaneous calls from getting the same number.
            n = static_cast<int>(uploads_.size());
            uploads_.push_back(wav);
        }
        // Waited for without mutex_, so that other calls can be recorded and uploads() read while
        // this one is held.
        if (transcribe_gate)
            transcribe_gate->wait(&cancelled);
        // Checked again because the wait also ends on a cancel. Such a call stays in uploads() and
        // keeps its number: if call 0 is cancelled here, the next one is still call 1.
        if (cancelled)
            return {{}, called_off()};
        return transcribe_answer(n);
    }
    // Follows the same steps as transcribe(): refuse, record, wait, refuse again, answer. The
    // callbacks run on the calling thread, with mutex_ free, before the result is returned.
    HintResult stream_hint(const HintRequest& request, const HintCallbacks& callbacks) override {
        if (cancelled)
            return {{}, called_off()};
        {
            std::lock_guard lock(mutex_);
            streams_.push_back(request);
        }
        if (stream_gate)
            stream_gate->wait(&cancelled);
        if (cancelled)
            return {{}, called_off()};
        return stream_answer(request, callbacks);
    }
    // Neither gated nor cancellable, and counted even when it answers with clear_error.
    std::optional<SpeechError> clear_dialog() override {
        ++clears;
        return clear_error;
    }

    std::vector<std::string> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::vector<HintRequest> streams() {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    std::atomic<int> clears{0};

  private:
    std::mutex mutex_;
    std::vector<std::string> uploads_;
    std::vector<HintRequest> streams_;
};

// Every event as one line, in the order the session sent them.
class EventLog : public SessionEvents {
  public:
    void session_status(const StatusEvent& s) override {
        // The space comes only with a text, so a bare status has no trailing blank and can be
        // matched exactly by count().
        add("status " + std::string(status_name(s.kind)) + (s.text.empty() ? "" : " " + s.text));
    }
    void session_note(const NoteEvent& n) override {
        std::string line = "note " + std::string(note_name(n.kind));
        if (!n.text.empty())
            line += " " + n.text;
        // Tests for presence, not value, so a charge of zero is still written out.
        if (n.charged_credits)
            line += " " + std::to_string(*n.charged_credits);
        add(line);
    }
    void session_transcript(const std::string& text) override { add("transcript " + text); }
    void hint_begin(const std::string& transcript) override { add("begin " + transcript); }
    void hint_draft(const std::string& so_far) override { add("draft " + so_far); }
    void hint_commit(const std::string& text) override { add("commit " + text); }
    void dialog_cleared() override { add("cleared"); }
    // std::to_string gives a double six decimals: 0.05 is logged as "level 0.050000".
    void level(double rms) override { add("level " + std::to_string(rms)); }
    void devices_listed(const DeviceListing& listing) override {
        add("devices " + std::to_string(listing.targets.size()) +
            (listing.error ? " error " + *listing.error : ""));
    }
    void listening_started(const ListeningStarted& started) override {
        add("started " + started.label + (started.chosen_missing ? " instead of the chosen" : ""));
    }
    void capture_failed(const std::string& message) override { add("capture failed " + message); }
    void capture_changed(const CaptureChange& change) override {
        // Indexed by the enum's numeric value, so the names must stay in the order in which the
        // kinds are declared, with one for each kind.
        static const char* const kinds[] = {"switched", "server lost", "resumed", "chosen lost"};
        add("capture " + std::string(kinds[static_cast<int>(change.kind)]) + " " +
            change.old_label + " -> " + change.new_label);
    }
    void listening_stopped() override { add("stopped"); }
    void audio_task_done() override { add("audio done"); }
    void mute_changed(bool muted, const std::optional<std::string>& label) override {
        add(std::string(muted ? "mute on" : "mute off") + (label ? " " + *label : ""));
    }
    void session_expired() override { add("expired"); }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Compares whole lines; use starting() when the tail of a line isn't known.
    int count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }
    bool has(const std::string& line) { return count(line) > 0; }
    // Lines that start with `prefix`, in order.
    std::vector<std::string> starting(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            // With position 0, rfind tries only the start of the line, which makes it a prefix
            // test. The prefix may end inside a word: "note transcript" also finds "note
            // transcript_muted" lines.
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        }
        return found;
    }
    // Waits (bounded) until the condition on the log holds.
    bool wait(const std::function<bool(EventLog&)>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition runs without mutex_ held, since count(), lines() and the like lock it
        // themselves and it isn't recursive. Polling also lets a condition watch state outside the
        // log, as SessionRig::settle() does.
        while (!condition(*this)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Counts from the start of the log, which is never emptied: to wait for a second occurrence
    // pass 2, not 1.
    bool wait_for(const std::string& line, int times = 1) {
        return wait([&](EventLog& log) { return log.count(line) >= times; });
    }

    // These short names are part of the logged lines, so changing one changes what tests have to
    // match. The "?" after the switch covers a value without a case.
    static const char* status_name(SessionStatus kind) {
        switch (kind) {
            case SessionStatus::transcribing:
                return "transcribing";
            case SessionStatus::listening:
                return "listening";
            case SessionStatus::queued:
                return "queued";
            case SessionStatus::sign_in_first:
                return "sign_in_first";
            case SessionStatus::streaming:
                return "streaming";
            case SessionStatus::done:
                return "done";
            case SessionStatus::service_message:
                return "message";
            case SessionStatus::no_credits:
                return "no_credits";
            case SessionStatus::forced_send:
                return "forced_send";
            case SessionStatus::dialog_cleared:
                return "dialog_cleared";
        }
        return "?";
    }
    static const char* note_name(SessionNote kind) {
        switch (kind) {
            case SessionNote::stt_queue_full:
                return "queue_full";
            case SessionNote::stt_charged:
                return "charged";
            case SessionNote::stt_refused:
                return "stt_refused";
            case SessionNote::stt_failed:
                return "stt_failed";
            case SessionNote::transcript:
                return "transcript";
            case SessionNote::transcript_while_muted:
                return "transcript_muted";
            case SessionNote::hint_deferred:
                return "deferred";
            case SessionNote::stream_refused:
                return "stream_refused";
            case SessionNote::sign_in_needed:
                return "sign_in_needed";
            case SessionNote::clear_failed:
                return "clear_failed";
            case SessionNote::dialog_cleared:
                return "dialog_cleared";
            case SessionNote::force_send_muted:
                return "force_send_muted";
            case SessionNote::force_sent:
                return "force_sent";
        }
        return "?";
    }

  private:
    // Every event comes through here, so lines from different threads stay whole and get one
    // definite order.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A capture that hands out what the test says, from the test's thread (as
// the collector would) or at a flushing stop.
class FakeCapture : public CaptureHandle {
  public:
    // The test's hold on a capture: it keeps this state through its own pointer while the
    // FakeCapture itself is handed away, so it can still read the stops after the capture is gone.
    // Lock the mutex to touch it while a capture is in use.
    struct Shared {
        std::mutex mutex;
        ChunkCallback on_chunk;
        LevelCallback on_level;
        // When set, start() throws it as a std::runtime_error.
        std::optional<std::string> start_error;
        std::optional<std::string> failure;
        std::string label = "Monitor of Speakers";
        DeviceKind kind = DeviceKind::loopback_input;
        // Speech in progress, handed out by a flushing stop or a force-send.
        std::optional<std::string> in_progress;
        std::vector<bool> stops;  // the flush flag of each stop
        int force_flushes = 0;
        std::optional<CaptureSettings> settings;
        Gate* start_gate = nullptr;   // the start waits for it
        bool chosen_missing = false;  // the device chosen by hand was gone
        CaptureChangeCallback on_change;
    };
    explicit FakeCapture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    CaptureTarget start() override {
        // Waits before taking the mutex, otherwise a held start would block the other methods and
        // the test too. start_error, label and kind are read afterwards, so a test may still
        // change them while the start is held.
        if (shared_->start_gate)
            shared_->start_gate->wait();
        std::lock_guard lock(shared_->mutex);
        if (shared_->start_error)
            throw std::runtime_error(*shared_->start_error);
        CaptureTarget target;
        target.label = shared_->label;
        target.kind = shared_->kind;
        return target;
    }
    void stop(bool flush) override {
        std::optional<std::string> last;
        ChunkCallback on_chunk;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stops.push_back(flush);
            // The exchange empties in_progress, so the same speech can't be handed out twice. With
            // "a" in progress, stop(true) delivers "a" and a second stop(true) only adds to stops;
            // stop(false) leaves the speech where it is.
            if (flush)
                last = std::exchange(shared_->in_progress, std::nullopt);
            on_chunk = shared_->on_chunk;
        }
        // Called after the mutex is released: the callback runs the receiver's code, and if that
        // came back into this capture, a lock still held would deadlock.
        if (last && on_chunk)
            on_chunk(*last, 0.05);
    }
    void force_flush() override {
        std::optional<std::string> cut;
        ChunkCallback on_chunk;
        {
            std::lock_guard lock(shared_->mutex);
            // Counted even when there is no speech to cut. Unlike a stop, this hands over whatever
            // is in progress without a flag to ask for it.
            ++shared_->force_flushes;
            cut = std::exchange(shared_->in_progress, std::nullopt);
            on_chunk = shared_->on_chunk;
        }
        if (cut && on_chunk)
            on_chunk(*cut, 0.05);
    }
    std::optional<std::string> failure() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->failure;
    }
    std::string active_label() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->label;
    }
    bool chosen_device_missing() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->chosen_missing;
    }
    void set_change_callback(CaptureChangeCallback on_change) override {
        std::lock_guard lock(shared_->mutex);
        // Only stored: the fake doesn't report changes by itself, so a test calls on_change from
        // Shared to play one.
        shared_->on_change = std::move(on_change);
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// A session over the fakes, with its clock at `clock` seconds.
struct SessionRig {
    // The session is built on references to speech and events, so both must be declared before it
    // and outlive it.
    FakeSpeech speech;
    EventLog events;
    // Stands still until the test stores a new time. It is atomic because the session may read it
    // from other threads, and shared because the clock function keeps its own copy of the pointer.
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(1000.0);
    std::shared_ptr<FakeCapture::Shared> capture = std::make_shared<FakeCapture::Shared>();
    std::unique_ptr<ListeningSession> session;

    SessionRig() {
        ListeningParts parts;
        parts.clock = [clock = clock] { return at(clock->load()); };
        // Each capture made gets the same Shared: the newest callbacks and settings replace the
        // earlier ones, while stops and force_flushes add up over all captures of the rig.
        parts.capture_factory = [shared = capture](CaptureSettings settings, ChunkCallback on_chunk,
                                                   LevelCallback on_level) {
            std::lock_guard lock(shared->mutex);
            shared->settings = settings;
            shared->on_chunk = std::move(on_chunk);
            shared->on_level = std::move(on_level);
            return std::make_unique<FakeCapture>(shared);
        };
        parts.list_devices = [] {
            CaptureTarget mic;
            mic.key = "in:1";
            mic.label = "Microphone";
            mic.kind = DeviceKind::mic;
            return std::vector<CaptureTarget>{mic};
        };
        session = std::make_unique<ListeningSession>(speech, events, std::move(parts));
    }
    // Ends the session while the fakes, the clock and the capture state are all still alive.
    ~SessionRig() { session.reset(); }

    // Hands an utterance over from another thread, as the collector does.
    void utterance(const std::string& wav = "wav", double rms = 0.05) {
        // The join means on_utterance() has returned by the time this does, which also keeps the
        // by-reference captures valid. Work it leaves to the session's workers may still be
        // running; settle() waits for that.
        std::thread collector([&] { session->on_utterance(wav, rms); });
        collector.join();
    }
    // Listening on the fake capture; true once it has started.
    bool listen() {
        if (!session->start_listening(std::nullopt))
            return false;
        // The log line only marks the end of an audio task, so the session itself is asked whether
        // it is listening.
        return events.wait_for("audio done") && session->listening();
    }
    // Everything in flight is over.
    bool settle() {
        // Looks at the worker count rather than the log, and gives false if workers are still
        // running after the wait's 20 seconds.
        return events.wait([&](EventLog&) { return session->running_workers() == 0; });
    }
};

}  // namespace hintwell::test
