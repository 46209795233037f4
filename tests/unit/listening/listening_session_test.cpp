// The listening session's rules end to end, headless: a fake speech service,
// a fake capture and a hand-set clock. Each table row is a situation the
// pipeline meets; the window's own tests check only what it shows for them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "common/log.h"
#include "support/wav_reader.h"
#include "unit/listening/session_fakes.h"

namespace hintwell::test {
namespace {

using Lines = std::vector<std::string>;
using Text = std::optional<std::string>;

// The log's account of each utterance ("utterance N: …" lines of the
// "utterances" logger), kept while alive.
class Trail {
  public:
    // Replaces the log sink for the lifetime of this object and remembers the former one. The
    // lambda holds this, so the object must stay where it is; that is why copying is deleted.
    Trail()
        : previous_(set_log_sink([this](const LogRecord& record) {
              if (record.logger != "utterances")
                  return;
              // Session workers log from their own threads, so the containers are read and written
              // under this mutex.
              std::lock_guard lock(mutex_);
              int id = 0;
              char rest[200] = {};
              // The result is 2 only if both the number and some text were read. "utterance 3:
              // dropped — muted" is filed under 3 as "dropped — muted", while "hint 1: shown" goes
              // to the hint lines. The width 199 leaves room for the terminating NUL, so a longer
              // message is cut.
              if (std::sscanf(record.message.c_str(), "utterance %d: %199[^\n]", &id, rest) == 2)
                  lines_[id].push_back(rest);
              else
                  hints_.push_back(record.message);
          })) {}
    // Puts the former sink back before the members go. Declare a Trail ahead of the session rig:
    // the rig is then destroyed first, and what its workers log at the end still arrives here.
    ~Trail() { set_log_sink(previous_); }
    Trail(const Trail&) = delete;
    Trail& operator=(const Trail&) = delete;

    std::map<int, Lines> utterances() {
        // Returns a copy made under the lock, so a test can walk through it while workers go on
        // logging.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    Lines hints() {
        std::lock_guard lock(mutex_);
        return hints_;
    }
    // The last line of each utterance, which ends its account.
    std::map<int, std::string> outcomes() {
        std::map<int, std::string> last;
        // An id gets its entry together with its first line, so no list is empty and back() is
        // valid.
        for (const auto& [id, lines] : utterances())
            last[id] = lines.back();
        return last;
    }

  private:
    std::mutex mutex_;
    std::map<int, Lines> lines_;
    Lines hints_;
    // Declared last because members are initialised in this order: the sink goes live while this
    // one is being set, and the mutex and containers it uses must exist by then.
    LogSink previous_;
};

// Whether `line` is one of the lines that end an utterance's account.
bool is_final(const std::string& line) {
    for (const char* prefix :
         {"hint ", "dropped — ", "speech-to-text failed — ", "no speech recognised",
          "transcribed; no hint asked", "no hint — "}) {
        // With position 0, rfind is a starts-with test. The other prefixes are enough by
        // themselves, but "hint " also needs an ending: "hint 1 shown" and "hint 1 failed — …" are
        // final, whereas a "hint " line with neither is only a step on the way.
        if (line.rfind(prefix, 0) == 0)
            return line.rfind("hint ", 0) != 0 || line.find(" shown") != std::string::npos ||
                   line.find(" failed — ") != std::string::npos;
    }
    return false;
}

// Every utterance has exactly one final line, and it is its last.
void expect_each_accounted_once(Trail& trail) {
    for (const auto& [id, lines] : trail.utterances()) {
        SCOPED_TRACE(id);
        // The count finds an utterance that was ended twice or not at all; the check after it
        // finds a line logged behind the final one.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_final), 1) << lines.back();
        EXPECT_TRUE(is_final(lines.back())) << lines.back();
    }
}

TEST(ListeningSession, Admission) {
    struct Case {
        const char* name;
        int utterances;  // handed out while three transcriptions wait
        bool muted;
        int uploads;     // transcriptions that start
        int full_notes;  // "queue full" notes
    };
    // Three transcriptions may be in flight. Of five utterances the first three upload and the
    // other two each leave a note; under a mute nothing uploads and no note appears.
    const Case cases[] = {
        {"three at once", 3, false, 3, 0},
        {"the fourth is lost with a note", 5, false, 3, 2},
        {"muted: dropped without a word", 2, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        Gate gate;
        // Holds the transcriptions inside the fake service. Without the gate an early one could
        // finish and free its place before the later utterances arrive, and the counts would
        // depend on timing.
        rig.speech.transcribe_gate = &gate;
        // With auto-request off a transcript starts no hint stream, so the case is about uploads
        // alone.
        rig.session->set_auto_ask(false);
        if (c.muted) {
            // A mute takes hold only while listening, so this row has to start a capture first.
            ASSERT_TRUE(rig.listen());
            rig.session->poll_mute(true, true);
            ASSERT_TRUE(rig.session->muted());
        }
        for (int i = 0; i < c.utterances; ++i)
            rig.utterance();
        if (c.uploads > 0) {
            // Waits until the uploads have reached the gate, so that the numbers below are read
            // while they are certainly held.
            ASSERT_TRUE(gate.wait_for_waiters(c.uploads));
        }
        EXPECT_EQ(rig.session->in_flight(), c.uploads);
        EXPECT_EQ(rig.events.count("note queue_full"), c.full_notes);
        gate.open();
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(static_cast<int>(rig.speech.uploads().size()), c.uploads);
        EXPECT_EQ(rig.session->in_flight(), 0);
        // Room again once they are over (the mute ended).
        rig.session->end_mute();
        rig.utterance();
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(static_cast<int>(rig.speech.uploads().size()), c.uploads + 1);
    }
}

TEST(ListeningSession, RepeatFilterOnTheSessionsClock) {
    SessionRig rig;
    rig.session->set_auto_ask(false);
    // The argument counts calls from 0, so the fourth utterance, at 1008.5, is the one with the
    // other text.
    rig.speech.transcribe_answer = [](int n) {
        return TranscribeResult{{n == 3 ? "Другое" : "Повтор", std::nullopt, std::nullopt},
                                std::nullopt};
    };
    // The 8 s run from the last transcript shown: 1007.9 is 7.9 s after 1000.0 and is dropped,
    // 1008.0 is exactly 8 s after it and passes. At 1009.0 "Повтор" passes although it was shown 1
    // s before, because "Другое" came in between and only the latest text is compared.
    struct Step {
        double at;
        bool shown;
    };
    // A drop does not restart the 8 s; another text passes at once.
    const Step steps[] = {
        {1000.0, true}, {1007.9, false}, {1008.0, true}, {1008.5, true}, {1009.0, true}};
    int shown = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        *rig.clock = step.at;
        rig.utterance();
        // Each step is finished before the clock moves on, so a worker judges its text at the time
        // of its own step.
        ASSERT_TRUE(rig.settle());
        shown += step.shown ? 1 : 0;
        // The expected number is a running total, so a dropped repeat shows as a count that has
        // not grown.
        EXPECT_EQ(static_cast<int>(rig.events.starting("transcript ").size()), shown);
    }
    EXPECT_EQ(rig.session->last_transcript_at(), at(1009.0));
}

TEST(ListeningSession, TranscriptionOutcomes) {
    struct Case {
        const char* name;
        TranscribeResult answer;
        Lines expected;  // the events after "status transcribing"
    };
    // A failure is an empty transcription with an error beside it. A transport error has no code,
    // since no HTTP answer came.
    const auto failed = [](SpeechError::Kind kind, std::optional<int> code, const char* message) {
        return TranscribeResult{{}, SpeechError{kind, code, message}};
    };
    // Only 402 adds a status about credits; another service error leaves just its note, and a
    // transport error has a note of its own kind. A blank transcript adds no event at all, so
    // nothing after the first status tells of it.
    const Case cases[] = {
        {"charged",
         {{"Привет", 2.5, 1.5}, std::nullopt},
         {"note charged 2.500000", "transcript Привет", "note transcript Привет"}},
        {"blank", {{"", std::nullopt, std::nullopt}, std::nullopt}, {}},
        {"credits",
         failed(SpeechError::Kind::service, 402, "Недостаточно"),
         {"note stt_refused Недостаточно", "status no_credits"}},
        {"refused",
         failed(SpeechError::Kind::service, 500, "STT HTTP 500: boom"),
         {"note stt_refused STT HTTP 500: boom"}},
        {"transport",
         failed(SpeechError::Kind::transport, std::nullopt, "timeout"),
         {"note stt_failed timeout"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        rig.session->set_auto_ask(false);
        rig.speech.transcribe_answer = [&](int) { return c.answer; };
        rig.utterance("wav", 0.0123);
        ASSERT_TRUE(rig.settle());
        Lines lines = rig.events.lines();
        // An assertion and not an expectation, because front() and begin() + 1 below need at least
        // one line.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "status transcribing");
        EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), c.expected);
        EXPECT_EQ(rig.session->in_flight(), 0);
    }
}

TEST(ListeningSession, FollowUps) {
    struct Case {
        const char* name;
        bool auto_ask_at_end;
        bool muted_at_end;
        int streams;  // streams sent in all
        Text left;    // pending afterwards
    };
    const Case cases[] = {
        {"sent together after the stream", true, false, 2, std::nullopt},
        {"auto-request off drops them", false, false, 1, std::nullopt},
        {"muted: they wait for the mute's end", true, true, 1, "второй третий"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        ASSERT_TRUE(rig.listen());
        Gate gate;
        rig.speech.stream_gate = &gate;
        // Calls are numbered from 0, so the utterances become the three texts in the order they
        // are handed in, provided each is transcribed before the next one.
        rig.speech.transcribe_answer = [](int n) {
            static const char* texts[] = {"первый", "второй", "третий"};
            return TranscribeResult{{texts[n % 3], std::nullopt, std::nullopt}, std::nullopt};
        };
        rig.utterance();
        // The first stream must be held in the service before the second utterance comes;
        // otherwise that text might find no stream running and would be asked on its own instead
        // of waiting.
        ASSERT_TRUE(gate.wait_for_waiters(1));
        rig.utterance();
        ASSERT_TRUE(rig.events.wait_for("note deferred"));
        EXPECT_TRUE(rig.events.has("status queued"));
        rig.utterance();
        // Asks for the second occurrence, since the note of the earlier utterance is still in the
        // log. Waiting after each utterance also fixes the order in which the texts are joined.
        ASSERT_TRUE(rig.events.wait_for("note deferred", 2));
        EXPECT_EQ(rig.session->pending(), Text("второй третий"));

        // The setting and the mute change while the stream is still held, so what counts is their
        // state when it ends, not when the texts were queued.
        rig.session->set_auto_ask(c.auto_ask_at_end);
        if (c.muted_at_end)
            rig.session->poll_mute(true, true);
        // New streams no longer meet the gate, and opening it lets the held one go. The follow-up
        // can then run to its end without further help.
        rig.speech.stream_gate = nullptr;
        gate.open();
        ASSERT_TRUE(rig.settle());
        const auto streams = rig.speech.streams();
        ASSERT_EQ(static_cast<int>(streams.size()), c.streams);
        if (c.streams == 2) {
            EXPECT_EQ(streams[1].transcript, "второй третий");
            // The follow-up continues the same dialog, so it must carry the same session id.
            EXPECT_EQ(streams[1].session_id, streams[0].session_id);
        }
        EXPECT_EQ(rig.session->pending(), c.left);
        // Each stream's begin, drafts and commit come before the next begin.
        Lines order;
        // Keeps just the first word of the begin and commit lines. Strict alternation then shows
        // that no stream began before the one ahead of it was committed.
        for (const auto& line : rig.events.lines()) {
            if (line.rfind("begin", 0) == 0 || line.rfind("commit", 0) == 0)
                order.push_back(line.substr(0, line.find(' ')));
        }
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(order[i], i % 2 ? "commit" : "begin") << i;

        if (c.muted_at_end) {
            // The text kept through the mute goes out now, as the second stream; the mute's end
            // takes it from the queue, so nothing stays pending.
            rig.session->end_mute();
            ASSERT_TRUE(rig.settle());
            ASSERT_EQ(rig.speech.streams().size(), 2u);
            EXPECT_EQ(rig.speech.streams()[1].transcript, "второй третий");
            EXPECT_FALSE(rig.session->pending());
        }
    }
}

TEST(ListeningSession, StreamOutcomes) {
    struct Case {
        const char* name;
        std::function<HintResult(const HintRequest&, const HintCallbacks&)> answer;
        Lines expected;  // after "status streaming", "begin вопрос"
    };
    // Callbacks report while the stream runs, and the returned result ends it. An empty name from
    // on_done falls back to the requested model key. After an error event the status comes twice,
    // once from the callback and once from the result, and a service error also adds a note where
    // a transport error does not. A failed stream still commits, with empty text, so every begin
    // here is matched by a commit.
    const Case cases[] = {
        {"done names its model",
         [](const HintRequest&, const HintCallbacks& cb) {
             cb.on_draft("• «да»");
             cb.on_done("GPT-5.4");
             return HintResult{"• «да»", std::nullopt};
         },
         {"draft • «да»", "status done GPT-5.4", "commit • «да»"}},
        {"done without a name: the key that was sent",
         [](const HintRequest&, const HintCallbacks& cb) {
             cb.on_done("");
             return HintResult{"x", std::nullopt};
         },
         {"status done gpt_41", "commit x"}},
        {"error event after a piece",
         [](const HintRequest&, const HintCallbacks& cb) {
             cb.on_draft("нач");
             cb.on_error_event("Лимит");
             return HintResult{"", SpeechError{SpeechError::Kind::service, 429, "Лимит"}};
         },
         {"draft нач", "status message Лимит", "status message Лимит", "note stream_refused Лимит",
          "commit "}},
        {"transport: the status only",
         [](const HintRequest&, const HintCallbacks&) {
             return HintResult{"", SpeechError{SpeechError::Kind::transport, {}, "cut"}};
         },
         {"status message cut", "commit "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        rig.session->set_model("gpt_41");
        rig.speech.stream_answer = c.answer;
        // The spaces around the question must be gone in "begin вопрос" below.
        rig.session->ask("  вопрос ");
        ASSERT_TRUE(rig.settle());
        Lines expected = {"status streaming", "begin вопрос"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(rig.events.lines(), expected);
        ASSERT_EQ(rig.speech.streams().size(), 1u);
        EXPECT_EQ(rig.speech.streams()[0].model_key, "gpt_41");
        EXPECT_EQ(rig.speech.streams()[0].output_mode, "replace_memory");
        // If the session still counted the stream as running after a failure, later questions
        // would wait behind it for ever.
        EXPECT_FALSE(rig.session->streaming()) << "the next one may start";
    }
}

TEST(ListeningSession, SignedOutAndBlank) {
    SessionRig rig;
    rig.speech.signed_in = false;
    rig.session->ask("вопрос");
    rig.session->ask("   ");
    rig.session->queue_transcript("  ");
    // One line for three calls: the question is turned away with a status, while the two blank
    // texts are ignored before the sign-in matters.
    EXPECT_EQ(rig.events.lines(), Lines{"status sign_in_first"});
    EXPECT_FALSE(rig.session->start_listening(std::nullopt));
    EXPECT_EQ(rig.events.lines(),
              (Lines{"status sign_in_first", "status sign_in_first", "note sign_in_needed"}));
    rig.session->clear_dialog();
    // The third status comes from the clearing attempt, which also stops at the sign-in: the fake
    // service counts no clear call.
    EXPECT_EQ(rig.events.count("status sign_in_first"), 3);
    EXPECT_FALSE(rig.session->pending());
    EXPECT_TRUE(rig.speech.streams().empty());
    EXPECT_EQ(rig.speech.clears, 0);
}

// A transcription that ends just as the mute ends is sent exactly once:
// either it is queued before the end (which takes it) or it finds the mute over.
TEST(ListeningSession, MuteRace) {
    // Which side wins differs from run to run, so the race is repeated to meet both orders.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        SessionRig rig;
        ASSERT_TRUE(rig.listen());
        Gate gate;
        rig.speech.transcribe_gate = &gate;
        rig.speech.transcribe_answer = [](int) {
            return TranscribeResult{{"вопрос", std::nullopt, std::nullopt}, std::nullopt};
        };
        rig.utterance();
        ASSERT_TRUE(gate.wait_for_waiters(1));
        // The mute begins while the transcription is held, so its text comes back either during
        // the mute or just after it.
        rig.session->poll_mute(true, true);
        // Ending the mute on a thread of its own while the gate opens here leaves the two
        // unordered.
        std::thread unmute([&] { rig.session->end_mute(); });
        gate.open();
        unmute.join();
        ASSERT_TRUE(rig.settle());
        // No stream would mean the text was queued after the mute's end had already looked for it;
        // two would mean both sides sent it.
        ASSERT_EQ(rig.speech.streams().size(), 1u) << "sent once, never stranded";
        EXPECT_EQ(rig.speech.streams()[0].transcript, "вопрос");
        EXPECT_FALSE(rig.session->pending());
    }
}

TEST(ListeningSession, MuteAndItsGrace) {
    SessionRig rig;
    // Not listening: the keys do nothing.
    rig.session->poll_mute(true, true);
    EXPECT_FALSE(rig.session->muted());
    ASSERT_TRUE(rig.listen());

    // The grace lasts 0.35 s from the release. Released at 1001.0, the session is still muted at
    // 1001.34; the keys held at 1001.345 cancel that grace, and the release at 1002.0 starts
    // another, which ends at 1002.35.
    struct Step {
        double at;
        bool enabled;
        bool keys;
        bool muted;
    };
    const Step steps[] = {
        {1000.0, true, true, true},     // held: muted
        {1001.0, true, false, true},    // released: the grace starts
        {1001.34, true, false, true},   // within it
        {1001.345, true, true, true},   // held again: no new mute
        {1002.0, true, false, true},    // released again: a new grace
        {1002.35, true, false, false},  // over
        {1003.0, true, true, true},
        {1003.05, false, true, false},  // the hotkey switched off ends it at once
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        *rig.clock = step.at;
        rig.session->poll_mute(step.enabled, step.keys);
        EXPECT_EQ(rig.session->muted(), step.muted);
    }
    // The mutes began at 1000.0 and 1003.0. Holding the keys again within the grace continues the
    // first one, so it adds no "mute on" and no early "mute off".
    EXPECT_EQ(rig.events.count("mute on"), 2);
    EXPECT_EQ(rig.events.count("mute off Monitor of Speakers"), 2);

    // A force-send during a mute cuts nothing; after it, it cuts.
    rig.capture->in_progress = "speech";
    rig.session->poll_mute(true, true);
    rig.session->force_send();
    EXPECT_TRUE(rig.events.has("note force_send_muted"));
    EXPECT_EQ(rig.capture->force_flushes, 0);
    rig.session->end_mute();
    rig.session->force_send();
    // The count is still the first: the attempt during the mute never reached the capture. The
    // speech in progress was therefore not lost to the mute and goes out below as the single
    // upload.
    EXPECT_EQ(rig.capture->force_flushes, 1);
    EXPECT_TRUE(rig.events.has("note force_sent"));
    EXPECT_TRUE(rig.events.has("status forced_send"));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.speech.uploads(), Lines{"speech"});
}

TEST(ListeningSession, StopFlushesAndEndsTheMuteFirst) {
    SessionRig rig;
    ASSERT_TRUE(rig.listen());
    EXPECT_TRUE(rig.events.has("started Monitor of Speakers"));
    EXPECT_FALSE(rig.capture->settings->target_key) << "the automatic choice";
    rig.session->poll_mute(true, true);
    rig.capture->in_progress = "last words";
    rig.session->end_mute();  // the mute is over; the other side speaks on

    // Muted once more, so the stop happens during a mute. The session has to end the mute before
    // it flushes the capture, since an utterance that arrives muted is dropped and the last words
    // would never be uploaded.
    rig.session->poll_mute(true, true);
    ASSERT_TRUE(rig.session->stop_listening());
    EXPECT_FALSE(rig.session->listening());
    // The first "audio done" belongs to the start of the capture, the second to its stop.
    ASSERT_TRUE(rig.events.wait_for("audio done", 2));
    ASSERT_TRUE(rig.settle());
    // The recorded value is the flush flag: an ordinary stop hands over the unfinished utterance,
    // unlike the shutdown, which stops with false.
    EXPECT_EQ(rig.capture->stops, std::vector<bool>{true});
    EXPECT_EQ(rig.speech.uploads(), Lines{"last words"}) << "the last utterance still goes";
    const Lines lines = rig.events.lines();
    // Gives the index of a line's first occurrence, so comparing two indexes compares the order of
    // the events.
    const auto position = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // The mute ended while the label was there; the meter ends at zero.
    EXPECT_LT(position("mute off Monitor of Speakers"), position("stopped"));
    EXPECT_LT(position("stopped"), position("level 0.000000"));
    EXPECT_FALSE(rig.session->stop_listening()) << "nothing to stop";
}

TEST(ListeningSession, AChosenDeviceGoneAtStartIsReported) {
    SessionRig rig;
    rig.capture->chosen_missing = true;
    ASSERT_TRUE(rig.listen());
    EXPECT_TRUE(rig.events.has("started Monitor of Speakers instead of the chosen"));
}

// The capture's own changes go on to the window, and the label that the end
// of a mute restores is the new one; a stopped capture reports nothing more.
TEST(ListeningSession, CaptureChangesFollowTheSource) {
    SessionRig rig;
    ASSERT_TRUE(rig.listen());
    CaptureChangeCallback report;
    {
        // Takes a copy of the callback under the lock of the capture. The test can then still call
        // it after the stop, as a late report from the capture would.
        std::lock_guard lock(rig.capture->mutex);
        report = rig.capture->on_change;
    }
    ASSERT_TRUE(report);
    // Both changes arrive during the mute, so the label to restore is replaced between the mute's
    // start and its end.
    rig.session->poll_mute(true, true);
    CaptureChange lost;
    lost.kind = CaptureChange::Kind::server_lost;
    lost.old_label = "Monitor of Speakers";
    report(lost);
    CaptureChange switched;
    switched.kind = CaptureChange::Kind::device_switched;
    switched.old_label = "Monitor of Speakers";
    switched.new_label = "Monitor of Headphones";
    report(switched);
    // A lost server has no new label, which is why the expected text ends right after the arrow.
    EXPECT_TRUE(rig.events.has("capture server lost Monitor of Speakers -> "));
    EXPECT_TRUE(rig.events.has("capture switched Monitor of Speakers -> Monitor of Headphones"));
    EXPECT_EQ(rig.session->capture_label(), "Monitor of Headphones");
    rig.session->end_mute();
    EXPECT_TRUE(rig.events.has("mute off Monitor of Headphones"));

    ASSERT_TRUE(rig.session->stop_listening());
    ASSERT_TRUE(rig.events.wait_for("audio done", 2));
    // Same report as before, through the kept copy; the count stays at 1 because the session no
    // longer listens to that capture.
    report(switched);
    EXPECT_EQ(rig.events.count("capture switched Monitor of Speakers -> Monitor of Headphones"), 1);
}

TEST(ListeningSession, CaptureFailures) {
    {
        SessionRig rig;
        rig.capture->start_error = "Нет доступных аудиоустройств";
        // True means only that the start is under way. The capture is opened by a worker, so its
        // failure arrives later as an event.
        ASSERT_TRUE(rig.session->start_listening(std::string("in:1")));
        ASSERT_TRUE(rig.events.wait_for("audio done"));
        EXPECT_EQ(rig.events.lines(),
                  (Lines{"capture failed Нет доступных аудиоустройств", "audio done"}));
        EXPECT_FALSE(rig.session->listening());
        EXPECT_EQ(rig.capture->settings->target_key, std::optional<std::string>("in:1"));
    }
    {
        SessionRig rig;
        ASSERT_TRUE(rig.listen());
        EXPECT_FALSE(rig.session->capture_failure());
        rig.capture->failure = "device gone";
        ASSERT_EQ(rig.session->capture_failure(), std::optional<std::string>("device gone"));
        // The reason passed in turns the stop into a failure: "capture failed" takes the place of
        // "stopped".
        ASSERT_TRUE(rig.session->stop_listening(std::string("device gone")));
        ASSERT_TRUE(rig.events.wait_for("audio done", 2));
        EXPECT_TRUE(rig.events.has("capture failed device gone"));
        EXPECT_FALSE(rig.events.has("stopped"));
    }
    {
        // Signed out while it started: the capture goes again, flushed.
        SessionRig rig;
        Gate gate;
        rig.capture->start_gate = &gate;
        ASSERT_TRUE(rig.session->start_listening(std::nullopt));
        // The start must be inside the capture before the sign-in goes, otherwise the session
        // could refuse at once and the late check would not be reached.
        ASSERT_TRUE(gate.wait_for_waiters(1));
        rig.speech.signed_in = false;
        gate.open();
        ASSERT_TRUE(rig.events.wait_for("audio done"));
        EXPECT_FALSE(rig.session->listening());
        // No "started" and no "stopped": the window never hears of a capture that was given up
        // before it counted as listening. The one stop recorded below shows that it had in fact
        // been opened.
        EXPECT_EQ(rig.events.lines(), Lines{"audio done"});
        EXPECT_EQ(rig.capture->stops, std::vector<bool>{true});
    }
}

TEST(ListeningSession, DeviceListing) {
    SessionRig rig;
    rig.session->list_devices();
    ASSERT_TRUE(rig.events.wait_for("audio done"));
    EXPECT_EQ(rig.events.lines(), (Lines{"devices 1", "audio done"}));
    EXPECT_FALSE(rig.session->audio_work_running());
}

TEST(ListeningSession, ClearingTheDialog) {
    SessionRig rig;
    const std::string before = rig.session->session_id();
    // 32 hexadecimal digits and four hyphens, the canonical length of a UUID.
    EXPECT_EQ(before.size(), 36u);
    rig.speech.clear_error = SpeechError{SpeechError::Kind::service, 503, "Сервис занят"};
    rig.session->clear_dialog();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.events.lines(),
              (Lines{"status message Сервис занят", "note clear_failed Сервис занят"}));
    // A failed clear keeps the id, so the dialog goes on as before; only a successful one moves to
    // a new id, which the next stream then has to carry.
    EXPECT_EQ(rig.session->session_id(), before);

    rig.speech.clear_error.reset();
    rig.session->clear_dialog();
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.events.has("cleared"));
    EXPECT_TRUE(rig.events.has("note dialog_cleared"));
    EXPECT_NE(rig.session->session_id(), before);
    rig.session->ask("вопрос");
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.speech.streams()[0].session_id, rig.session->session_id());
}

// Destroying the session while workers wait on the service: it calls off
// what waits on a service that never answers, waits for the workers, starts
// nothing new, and no event comes after it is gone.
TEST(ListeningSession, ShutdownWhileAWorkerIsInFlight) {
    struct Case {
        const char* name;
        bool in_transcription;
    };
    for (const auto& c : {Case{"transcription", true}, Case{"stream", false}}) {
        SCOPED_TRACE(c.name);
        Trail trail;
        // Held by pointer so that it can be destroyed at a chosen point, while the trail and the
        // gate still exist.
        auto rig = std::make_unique<SessionRig>();
        rig->speech.transcribe_answer = [](int) {
            return TranscribeResult{{"", std::nullopt, std::nullopt}, std::nullopt};
        };
        ASSERT_TRUE(rig->listen());
        Gate gate;
        if (c.in_transcription) {
            rig->speech.transcribe_gate = &gate;
            rig->utterance();
        } else {
            rig->speech.stream_gate = &gate;
            rig->session->ask("вопрос");
            rig->session->ask("следующий");  // would follow up
        }
        ASSERT_TRUE(gate.wait_for_waiters(1));
        // Answered only long after: the shutdown must not wait for it.
        std::atomic<bool> shut{false};
        // Opens the gate after 500 waits of 10 ms, about 5 s, or as soon as the shutdown has
        // returned. A shutdown that waited for the service would thus still come to an end, but
        // with an answer instead of the cancellation expected below.
        std::thread opener([&] {
            for (int i = 0; i < 500 && !shut; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            gate.open();
        });
        rig->session->shutdown();
        shut = true;
        if (c.in_transcription) {
            // This text can come only from a call that was called off; an answered one would have
            // ended as "no speech recognised".
            EXPECT_EQ(trail.outcomes()[1], "speech-to-text failed — Запрос отменён");
        } else {
            EXPECT_EQ(trail.hints().back(), "hint 1: failed — Запрос отменён");
        }
        // The thread uses the gate and the flag by reference, so it is joined before either leaves
        // scope.
        opener.join();
        EXPECT_EQ(rig->session->running_workers(), 0);
        EXPECT_FALSE(rig->session->listening());
        EXPECT_EQ(rig->capture->stops, std::vector<bool>{false}) << "no flush at exit";
        EXPECT_LE(rig->speech.streams().size(), 1u) << "no follow-up after shutdown";
        const auto count = rig->events.lines().size();
        // A new utterance and a new question after the shutdown must leave the event count as it
        // was.
        rig->utterance();
        rig->session->ask("ещё");
        EXPECT_EQ(rig->events.lines().size(), count) << "nothing starts any more";
        // Destroys the rig ahead of the gate, which was declared later and would otherwise go
        // first.
        rig.reset();
    }
}

// The log says what became of every utterance: exactly one final line each,
// whatever path it took, and no words of what was said.
TEST(ListeningSession, EveryUtteranceEndsInOneLoggedOutcome) {
    // Lives outside the block, so the session is gone and its log complete when the accounts are
    // read.
    Trail log;
    {
        SessionRig rig;
        ASSERT_TRUE(rig.listen());
        Gate gate;
        rig.speech.stream_gate = &gate;
        // n counts uploads from 0, while utterances are numbered from 1. Uploads 0 to 3 are
        // utterances 1 to 4; utterance 5 is muted and never uploaded, so utterance 6 is upload 4
        // and gets the blank text.
        rig.speech.transcribe_answer = [](int n) {
            switch (n) {
                case 0:
                    return TranscribeResult{{"первый", std::nullopt, std::nullopt}, std::nullopt};
                case 1:
                case 3:
                    return TranscribeResult{{"второй", std::nullopt, std::nullopt}, std::nullopt};
                case 2:
                    return TranscribeResult{
                        {}, SpeechError{SpeechError::Kind::service, 503, "Сервис недоступен"}};
                default:
                    return TranscribeResult{{"", std::nullopt, std::nullopt}, std::nullopt};
            }
        };
        // 8000 samples at 16000 a second make the "0.500 s captured" checked at the end.
        rig.utterance(wav_bytes(8000));  // 1: its stream is held
        ASSERT_TRUE(gate.wait_for_waiters(1));
        rig.utterance();  // 2: waits for the running hint
        ASSERT_TRUE(rig.events.wait_for("note deferred"));
        rig.utterance();  // 3: speech-to-text fails
        ASSERT_TRUE(rig.events.wait(
            [](EventLog& log) { return !log.starting("note stt_refused").empty(); }));
        rig.utterance();  // 4: the same words again within 8 s
        // The repeat must be judged before the mute begins, so that the fourth utterance is
        // dropped for its words and not for the mute.
        ASSERT_TRUE(rig.events.wait([&](EventLog&) {
            return rig.speech.uploads().size() == 4 && rig.session->in_flight() == 0;
        }));
        rig.session->poll_mute(true, true);
        rig.utterance();  // 5: muted
        rig.session->end_mute();
        rig.utterance();  // 6: nothing recognised
        rig.speech.stream_gate = nullptr;
        gate.open();
        ASSERT_TRUE(rig.settle());
        // One stream for utterance 1 and one for the text that waited behind it; the other four
        // never reach the hint service.
        ASSERT_EQ(rig.speech.streams().size(), 2u);
    }
    const std::map<int, std::string> outcome = {
        {1, "hint 1 shown"},
        {2, "hint 2 shown"},
        {3, "speech-to-text failed — Сервис недоступен"},
        {4, "dropped — repeats the last transcript"},
        {5, "dropped — muted"},
        {6, "no speech recognised"},
    };
    std::map<int, Lines> trail = log.utterances();
    ASSERT_EQ(trail.size(), outcome.size());
    for (const auto& [id, last] : outcome) {
        SCOPED_TRACE(id);
        const Lines& lines = trail[id];
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), last);
        // Searches the whole account and not just its end, since an early step such as
        // "transcribed" could also give away the words.
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("первый"), std::string::npos) << line;
            EXPECT_EQ(line.find("второй"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(trail[1].front(), "0.500 s captured");
    EXPECT_EQ(trail[2][2], "transcribed; waits for the running hint");
    EXPECT_EQ(log.hints(),
              (Lines{"hint 1: asked for 1 utterance(s)", "hint 1: first piece", "hint 1: shown",
                     "hint 2: asked for 1 utterance(s)", "hint 2: first piece", "hint 2: shown"}));
}

// The service turns the token down in mid-call (401), to uploads, to the
// stream, or to both at once: the session reports it once, ends every
// utterance with its own line (those waiting behind the stream included),
// sends nothing more under that token and says nothing more in the status
// line; after the next sign-in a new rejection is reported again.
TEST(ListeningSession, ARejectedTokenIsReportedOnceAndEveryUtteranceEnds) {
    struct Case {
        const char* name;
        int uploads;         // held in flight when the token goes
        bool stream_held;    // a stream runs then, with a transcript waiting behind it
        bool stt_rejected;   // the uploads hear 401
        bool hint_rejected;  // the stream hears 401
        std::map<int, std::string> outcomes;
    };
    const std::string stt_401 = "speech-to-text failed — STT HTTP 401: Not authenticated";
    // The ids follow the order of hand-in. With a stream held, utterance 1 owns it and 2 waits
    // behind it, so two uploads become 3 and 4; without one, three uploads are 1 to 3.
    const Case cases[] = {
        {"speech-to-text", 3, false, true, false, {{1, stt_401}, {2, stt_401}, {3, stt_401}}},
        {"the stream",
         0,
         true,
         false,
         true,
         {{1, "hint 1 failed — STT HTTP 401: Not authenticated"}, {2, "no hint — signed out"}}},
        {"both at once",
         2,
         true,
         true,
         true,
         {{1, "hint 1 failed — STT HTTP 401: Not authenticated"},
          {2, "no hint — signed out"},
          {3, stt_401},
          {4, stt_401}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trail trail;
        SessionRig rig;
        ASSERT_TRUE(rig.listen());
        // Atomic because the fake answers read it on worker threads while the test sets it.
        std::atomic<bool> revoked{false};
        rig.speech.transcribe_answer = [&](int n) {
            if (revoked && c.stt_rejected)
                return TranscribeResult{{}, FakeSpeech::rejected()};
            // The number makes every text different. The clock stands still here, so equal texts
            // would be dropped as repeats and never wait behind the stream.
            return TranscribeResult{{"вопрос " + std::to_string(n), std::nullopt, std::nullopt},
                                    std::nullopt};
        };
        rig.speech.stream_answer = [&](const HintRequest& request, const HintCallbacks& cb) {
            if (revoked && c.hint_rejected)
                return HintResult{{}, FakeSpeech::rejected()};
            cb.on_draft("ответ");
            return HintResult{"ответ на " + request.transcript, std::nullopt};
        };
        Gate stream_gate;
        Gate stt_gate;
        if (c.stream_held) {
            rig.speech.stream_gate = &stream_gate;
            rig.utterance();  // 1: its stream is held
            ASSERT_TRUE(stream_gate.wait_for_waiters(1));
            rig.utterance();  // 2: waits behind it
            ASSERT_TRUE(rig.events.wait_for("note deferred"));
        }
        // Installed only now, because the first two utterances had to pass speech-to-text to get
        // as far as the stream.
        rig.speech.transcribe_gate = &stt_gate;
        for (int i = 0; i < c.uploads; ++i)
            rig.utterance();
        ASSERT_TRUE(stt_gate.wait_for_waiters(c.uploads));
        const auto before = rig.events.lines().size();
        // Set while the calls are still held at the gates, so those already in flight hear the
        // rejection once the gates open.
        revoked = true;
        stt_gate.open();
        stream_gate.open();
        ASSERT_TRUE(rig.settle());

        EXPECT_EQ(rig.events.count("expired"), 1);
        EXPECT_EQ(trail.outcomes(), c.outcomes);
        expect_each_accounted_once(trail);
        const Lines lines = rig.events.lines();
        // Looks only at events after the token went; the start and the first utterances rightly
        // wrote to the status line before that.
        for (auto it = lines.begin() + static_cast<long>(before); it != lines.end(); ++it) {
            EXPECT_EQ(it->rfind("status", 0), std::string::npos)
                << "the status line is the sign-in's to tell: " << *it;
        }
        // The two kinds are added up because, when both calls are rejected together, either may be
        // the one that reports it.
        EXPECT_EQ(rig.events.starting("note stt_refused").size() +
                      rig.events.starting("note stream_refused").size(),
                  1u)
            << "one line in the log pane";

        // Until the sign-in goes, nothing more is sent under the dead token.
        const std::size_t uploads = rig.speech.uploads().size();
        const std::size_t streams = rig.speech.streams().size();
        rig.utterance();
        rig.session->ask("ещё вопрос");
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.speech.uploads().size(), uploads);
        EXPECT_EQ(rig.speech.streams().size(), streams);
        // The accounts so far are numbered from 1 without gaps, so the next utterance has the
        // following number: with three accounts it is 4. The question asked directly is no
        // utterance and takes no number.
        const int next = static_cast<int>(c.outcomes.size()) + 1;
        EXPECT_EQ(trail.outcomes()[next], "dropped — signed out");
        EXPECT_FALSE(rig.events.has("status sign_in_first"));

        // Signed in again: uploads go out, and a new rejection is news again.
        rig.speech.sign_in_again();
        rig.speech.transcribe_gate = nullptr;
        rig.speech.stream_gate = nullptr;
        rig.speech.transcribe_answer = [](int) {
            return TranscribeResult{{}, FakeSpeech::rejected()};
        };
        rig.utterance();
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.speech.uploads().size(), uploads + 1);
        // The second report comes from the rejection after the new sign-in, so the once-only rule
        // holds per sign-in and not for the life of the session.
        EXPECT_EQ(rig.events.count("expired"), 2);
    }
}

// A sign-out lets the work under way finish within its grace; what outlasts
// it (a stream the service holds silent, an upload it never answers) is
// called off, with nothing new started meanwhile, and each utterance still
// ends with its own line. Afterwards calls go out again.
TEST(ListeningSession, SignOutCallsOffWhatOutlastsItsGrace) {
    struct Case {
        const char* name;
        bool silent;
        std::map<int, std::string> outcomes;  // silent: exactly these
    };
    const Case cases[] = {
        {"done within the grace", false, {}},
        {"a silent service",
         true,
         {{1, "hint 1 failed — Запрос отменён"},
          {2, "no hint — signed out"},
          {3, "speech-to-text failed — Запрос отменён"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trail trail;
        SessionRig rig;
        ASSERT_TRUE(rig.listen());
        Gate stream_gate;
        Gate stt_gate;
        rig.speech.stream_gate = &stream_gate;
        rig.utterance();  // 1: its stream
        ASSERT_TRUE(stream_gate.wait_for_waiters(1));
        rig.utterance();  // 2: waits behind it
        ASSERT_TRUE(rig.events.wait_for("note deferred"));
        rig.speech.transcribe_gate = &stt_gate;
        rig.utterance();  // 3: in speech-to-text
        ASSERT_TRUE(stt_gate.wait_for_waiters(1));
        const auto before = rig.events.lines().size();
        std::thread answers;
        // Only the row with a responsive service has a helper thread; it answers after 50 ms,
        // while the sign-out below is already waiting.
        if (!c.silent) {
            answers = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                stt_gate.open();
                stream_gate.open();
            });
        }
        // The silent service gets 100 ms, so the test soon runs into the end of the grace; the
        // other row gets 10 s, ample room for an answer after 50 ms even on a slow machine.
        EXPECT_TRUE(
            rig.session->finish_for_sign_out(std::chrono::milliseconds(c.silent ? 100 : 10000)));
        if (answers.joinable())
            answers.join();
        EXPECT_EQ(rig.session->running_workers(), 0);
        // One cancel ends both the held stream and the held upload; work done within the grace
        // needs none.
        EXPECT_EQ(rig.speech.cancels, c.silent ? 1 : 0);
        expect_each_accounted_once(trail);
        if (!c.silent) {
            // The last two may go out together or one after the other.
            const auto outcomes = trail.outcomes();
            ASSERT_EQ(outcomes.size(), 3u);
            // Utterances 2 and 3 may share one hint or have one each, so the hint's number is left
            // open and only the two ends of the line are checked.
            for (const auto& [id, last] : outcomes)
                EXPECT_TRUE(last.rfind("hint ", 0) == 0 && last.ends_with(" shown")) << last;
        } else {
            EXPECT_EQ(trail.outcomes(), c.outcomes);
            const Lines lines = rig.events.lines();
            for (auto it = lines.begin() + static_cast<long>(before); it != lines.end(); ++it)
                EXPECT_EQ(it->rfind("status", 0), std::string::npos) << *it;
        }

        // The calls go out again.
        EXPECT_FALSE(rig.speech.cancelled);
        // The gates are taken away because in the silent row they were never opened, and the next
        // question would be held at them.
        rig.speech.stream_gate = nullptr;
        rig.speech.transcribe_gate = nullptr;
        rig.session->ask("после");
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.speech.streams().back().transcript, "после");
        // The commit shows that a later call gets its whole answer, so the cancellation did not
        // outlast the sign-out.
        EXPECT_EQ(rig.events.lines().back(), "commit ответ на после");
    }
}

}  // namespace
}  // namespace hintwell::test
