// The listening pipeline and the hotkeys against an in-process stand-in of
// the service over real HTTP; utterances come from a collector-like thread or
// from a real capture session on fake devices.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#if !defined(_WIN32)
#include <QDBusConnection>
#include <QDBusMessage>

#include <unistd.h>
#endif

#include "client/routes.h"
#include "common/env.h"
#include "common/text.h"
#include "render/hintwell_format.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"

#include "pipeline_probe.h"

namespace hintwell::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using standin::RecordedRequest;
using standin::Response;

using routes::STREAM;
using routes::TRANSCRIBE;
// The rule expected between two entries of the hints panel. full_rebuild passes it through a
// QTextEdit before comparing, so what has to match the panel is the document Qt makes of it, not
// this exact spelling.
constexpr const char* SEPARATOR =
    "<hr style=\"border:0;border-top:1px solid rgba(255,255,255,0.14);margin:12px 0;\">";

// Makes a constant signal at 16000 samples per second, so 1.0 s gives 16000 samples, and a
// fraction of a sample is cut off. The level here is independent of the rms that utterance() hands
// over beside the bytes; the session is told that number separately.
std::string wav_of(double seconds, float level = 0.05f) {
    return float_to_wav_bytes(std::vector<float>(static_cast<std::size_t>(16000 * seconds), level));
}

Response transcript(const std::string& text) {
    return Response::json(
        ordered_json{{"text", text}, {"charged_credits", 1}, {"duration_seconds", 1.0}});
}

// A hint stream: the deltas, then a done event unless it is cut.
Response hint_stream(const std::vector<std::string>& deltas, bool cut = false,
                     std::chrono::milliseconds delay = 0ms) {
    std::vector<standin::Piece> pieces;
    std::string full;
    for (const auto& d : deltas) {
        // The full text grows with the deltas so that the done event repeats exactly what was
        // streamed. With {"• первая ", "часть"} it ends as "• первая часть".
        full += d;
        pieces.push_back({standin::sse_data(ordered_json{{"type", "delta"}, {"text", d}}), delay});
    }
    // A cut stream ends without its done event, and the flag is also passed on to the response.
    // The window then has nothing but the deltas to build the finished hint from.
    if (!cut) {
        pieces.push_back({standin::sse_data(ordered_json{
                              {"type", "done"}, {"text", full}, {"model_name", "GPT-5.4"}}),
                          0ms});
    }
    return Response::sse(std::move(pieces), cut);
}

// What the panel must show: every entry and the draft rendered and set at once.
QString full_rebuild(const QTextEdit& view, const std::vector<std::string>& history,
                     const std::string& draft) {
    // Builds the expected document from scratch: entries in order, a separator before every entry
    // except the first, then the draft. This is the plain way to the result that the panel reaches
    // by small edits, so the two can be compared after any sequence of events.
    std::string html;
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (i > 0)
            html += SEPARATOR;
        html += format_hintwell_qt_html(history[i]);
    }
    // A draft of nothing but whitespace counts as no draft. Otherwise the history {"раз"} with the
    // draft "  " would expect a separator with nothing under it.
    if (!trim(draft).empty()) {
        // Asks whether anything was rendered before, so a draft that is the first thing in the
        // panel gets no separator above it.
        if (!html.empty())
            html += SEPARATOR;
        html += format_hintwell_qt_html(draft);
    }
    QTextEdit reference;
    // toHtml() writes the widget's font into the body style, so without the same font the two
    // documents would differ even with equal content.
    reference.setFont(view.font());
    if (html.empty()) {
        reference.clear();
    } else {
        reference.setHtml(QString::fromStdString(html));
    }
    return reference.toHtml();
}

// Counts rule tags in the HTML that Qt writes out, not in what was passed in. The word boundary
// keeps a longer tag name that merely begins with "hr" from matching.
int separators_in(const QTextEdit& view) {
    return static_cast<int>(view.toHtml().count(QRegularExpression("<hr\\b")));
}

// Shared ground of the tests: one HTTP server per test and one window at a time. A test calls
// window(), scripts the server's answers with transcripts(), first_stream_gated() or a route,
// feeds in utterances, and then waits with settle() before it checks. The handlers keep `this` or
// pointers to the gates, so the server has to be stopped before the fixture's members are
// destroyed; TearDown does that.
class PipelineTest : public ::testing::Test {
  protected:
    // Comes before any window is made, because Qt widgets need the application object to exist
    // first.
    void SetUp() override {
        qt_app();
        server_ = std::make_unique<standin::StandinServer>();
    }

    // The order matters. The gates open first, so that handlers blocked in wait() can return; a
    // gate stays open, so later arrivals pass too. Then listening stops, then the server, and last
    // the window goes, once its workers have run out. With a gate still closed, a handler could
    // hold the shutdown for up to the 20 s limit of Gate::wait.
    void TearDown() override {
        for (auto* gate : {&transcribe_gate_, &stream_gate_, &second_gate_})
            gate->open();
        // Asks first, because the same call starts listening when it is off.
        if (w_ && w_->session().listening())
            toggle_listen();
        server_->stop();  // workers still waiting on it fail at once
        retire();
    }

    // Destroys the window once its workers are over, so none of a test's
    // calls runs into the next test.
    void retire() {
        // There is no window on the first call of a test or after an explicit retire(). The 30 s
        // allowed here is longer than the 20 s a gate can hold a handler, so a worker stuck behind
        // a gate still gets the time to finish. A timeout is recorded with EXPECT, so the window
        // is destroyed all the same.
        if (w_) {
            EXPECT_TRUE(wait_for([&] { return settled(); }, 30000));
        }
        w_.reset();
    }

    // Starts or stops listening, and waits until the capture has answered
    // (it is opened and closed off the GUI thread).
    void toggle_listen() {
        // Returning means that the attempt is over, not that it succeeded: a refused start also
        // leaves audio_pending() false. Callers that need the capture running check
        // session().listening() themselves.
        w_->listening_panel().toggle_listen();
        EXPECT_TRUE(wait_for([&] { return !w_->listening_panel().audio_pending(); }));
    }

    // A window signed in to the stand-in; the start-up worker has finished.
    // Without `key_state` the key state reads as unavailable (hotkeys by focus).
    PipelineProbe& window(bool signed_in = true, bool key_state = true) {
        // The previous window is destroyed here, so a reference from an earlier window() call must
        // not be used after the next one. The old window's workers are waited for before the new
        // one is made.
        retire();
        w_ = std::make_unique<PipelineProbe>(server_->url(), "", std::nullopt);
        w_->key_state = key_state;  // before the event loop chooses the hotkeys' path
        w_->listening_panel().set_devices_listed();  // the fake devices are the ones in use
        // This log line serves as the sign that the start-up is through. The token is set after
        // it, so that signing in does not run into the start-up worker.
        EXPECT_TRUE(wait_for([&] { return has_log("Клиентский вход: бот → /web → код сюда"); }));
        if (signed_in)
            w_->service().set_token(server_->options().token);
        return *w_;
    }

    // Hands an utterance over from another thread, as the collector does.
    void utterance(double rms = 0.05, double seconds = 1.0) {
        // The thread is joined at once. By the time this returns, on_utterance() has run to its
        // end, so tests can check inflight() without waiting, and the references that the lambda
        // captured are still alive throughout.
        const std::string wav = wav_of(seconds);
        std::thread collector([&] { w_->session().on_utterance(wav, rms); });
        collector.join();
    }

    // Transcribe answers one text after another (the last one repeats);
    // with `gated`, each waits for transcribe_gate_.
    void transcripts(std::vector<std::string> texts, bool gated = false) {
        // Needs at least one text, since the last index is computed as size() - 1. Calling it
        // again installs a new handler with a new counter, so the texts start from the first one
        // again whatever was asked before.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        server_->set_handler(
            "POST", TRANSCRIBE, [this, texts, next, gated](const RecordedRequest&) {
                // With two texts the requests get the indexes 0, 1, 1, 1 and so on. The index is
                // taken before the gate, so requests held together get their texts in the order
                // they arrived, not in the order they wake up.
                const std::size_t i = std::min(next->fetch_add(1), texts.size() - 1);
                if (gated)
                    transcribe_gate_.wait();
                return transcript(texts[i]);
            });
    }

    // The next stream waits for the gate; later ones answer at once.
    void first_stream_gated(Response answer, Gate* gate = nullptr) {
        // The flag belongs to this call, so each call holds back one request of its own. It is
        // shared and atomic because the handler outlives this function and runs on the server's
        // side; exchange() lets exactly one request see true even if two arrive together.
        auto first = std::make_shared<std::atomic<bool>>(true);
        // An opened gate does not close again. A test that has already opened stream_gate_ has to
        // pass another one to hold a second stream.
        gate = gate ? gate : &stream_gate_;
        server_->set_handler("POST", STREAM, [answer, first, gate](const RecordedRequest&) {
            if (first->exchange(false))
                gate->wait();
            return answer;
        });
    }

    // Counts level reports on the collector thread.
    void count_levels() {
        // The direct connection runs the lambda on the thread that emits, with no event loop turn
        // in between, which is why the counter is atomic. It is never reset: a test that plays 6
        // blocks twice waits for 6 and then for 12. The window as context object drops the
        // connection when it is destroyed.
        QObject::connect(
            w_->_bridge.get(), &_Bridge::set_level, w_.get(), [this](double) { ++levels_; },
            Qt::DirectConnection);
    }

    // Splits the log view into lines without the blank ones. has_log() and count_log() compare
    // whole lines, so a text that is merely part of a longer line does not count.
    QStringList log_lines() const {
        return w_->log->toPlainText().split(QChar('\n'), Qt::SkipEmptyParts);
    }
    bool has_log(const QString& line) const { return log_lines().contains(line); }
    int count_log(const QString& line) const { return static_cast<int>(log_lines().count(line)); }
    QString status() const { return w_->status_lbl->text(); }
    int inflight() { return w_->session().in_flight(); }
    bool busy() { return w_->session().streaming(); }
    std::optional<std::string> pending() { return w_->session().pending(); }
    std::size_t requests(const char* path) const { return server_->requests(path).size(); }
    // All three have to hold in the same check, because work moves on from one to the next: a
    // finished transcription can start a stream, and a finished stream can start another with the
    // pending text.
    bool settled() { return inflight() == 0 && !busy() && live_workers() == 0; }

    // Transcription workers and streams are over, and their signals delivered.
    void settle() {
        // A failed ASSERT here leaves settle() but not the calling test, which goes on with the
        // failure recorded.
        ASSERT_TRUE(wait_for([&] { return settled(); }));
        // Runs the event loop a little longer, so that signals the workers queued just before they
        // ended reach the window.
        QTest::qWait(30);
    }

    std::unique_ptr<standin::StandinServer> server_;
    std::unique_ptr<PipelineProbe> w_;
    // Used by handlers on the server's side and opened by the test or by TearDown. There are two
    // for streams, because a gate works once: after the first is open, a later stream needs the
    // other to be held.
    Gate transcribe_gate_;
    Gate stream_gate_;
    Gate second_gate_;
    std::atomic<int> levels_{0};
    // Exists before any window is made, since windows are created in the test bodies. Tests that
    // save files put them under its path.
    TempHome home_;
};

// ---- transcription ------------------------------------------------------------

TEST_F(PipelineTest, AtMostThreeTranscriptionsInFlight) {
    auto& w = window();
    // With the automatic request on, each finished transcript would start a hint stream as well;
    // off, the test sees transcriptions alone.
    w.auto_ask->setChecked(false);
    transcripts({"раз", "два", "три", "четыре"}, /*gated=*/true);

    for (int i = 0; i < 3; ++i)
        utterance();
    // The last argument is an index from zero: 2 waits for the third request. All three are then
    // at the server and held by the gate, so the places are taken when the fourth utterance comes.
    ASSERT_TRUE(server_->wait_for_request(TRANSCRIBE, 10s, 2));
    EXPECT_EQ(inflight(), 3);

    utterance();  // the fourth is lost
    // Needs no waiting: utterance() has joined its thread, so the decision to drop is already
    // made. The log line is waited for, because it reaches the view through the event loop.
    EXPECT_EQ(inflight(), 3);
    ASSERT_TRUE(wait_for([&] { return has_log("STT очередь полна — кусок пропущен"); }));

    transcribe_gate_.open();
    settle();
    // Still three after everything has finished: the dropped utterance was not kept for a later
    // try.
    EXPECT_EQ(requests(TRANSCRIBE), 3u);
    EXPECT_EQ(count_log("STT очередь полна — кусок пропущен"), 1);

    utterance();  // room again
    ASSERT_TRUE(server_->wait_for_request(TRANSCRIBE, 10s, 3));
    settle();
    EXPECT_EQ(inflight(), 0);
    EXPECT_EQ(requests(STREAM), 0u) << "auto-request is off";
}

// Runs each kind of answer through a new window, so that the log and the status of one case cannot
// satisfy the next. Every case must give its place back (inflight() is 0 again), whether the
// answer was good, refused or unreadable.
TEST_F(PipelineTest, TranscriptionOutcomes) {
    struct Case {
        const char* name;
        Response answer;
        QString log;     // the line it must log
        QString status;  // the status left afterwards
        bool shown;      // the transcript view shows "Привет"
    };
    // The numbers show the formatting rules: 2.5 credits keep their fraction, 1.0 s is written as
    // 1 and 1.534 s as 1.53. The first case is padded with spaces, which must be gone in the view
    // and in the log. In the 402 case the log adds the required and the remaining amount in
    // brackets, while the status holds the message alone.
    const Case cases[] = {
        {"charged", transcript("  Привет  "), "STT списано: 1 кред. · 1с", "STT… (rms=0.012)",
         true},
        {"fractional charge",
         Response::json(ordered_json{
             {"text", "Привет"}, {"charged_credits", 2.5}, {"duration_seconds", 1.534}}),
         "STT списано: 2.5 кред. · 1.53с", "STT… (rms=0.012)", true},
        {"no duration", Response::json(ordered_json{{"text", "Привет"}, {"charged_credits", 3}}),
         "STT списано: 3 кред.", "STT… (rms=0.012)", true},
        {"credits",
         Response::json(ordered_json{{"detail",
                                      {{"message", "Недостаточно токенов для STT"},
                                       {"required", 1},
                                       {"remaining_tokens", 0}}}},
                        402),
         "STT: Недостаточно токенов для STT (нужно 1, осталось 0)", "Недостаточно токенов для STT",
         false},
        {"server error", Response::text("boom", 500), "STT: STT HTTP 500: boom", "STT… (rms=0.012)",
         false},
        {"not json", Response::text("<html>", 200), "", "STT… (rms=0.012)", false},
        {"empty text", Response::json(ordered_json{{"text", "   "}}), "", "STT… (rms=0.012)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset_routes();
        auto& w = window();
        w.auto_ask->setChecked(false);
        server_->set_route("POST", TRANSCRIBE, c.answer);
        // 0.0123 shows in the status with three decimals, as "rms=0.012".
        utterance(0.0123);
        settle();
        if (!c.log.isEmpty()) {
            EXPECT_TRUE(has_log(c.log)) << log_lines().join(" | ").toStdString();
        }
        // The rest of that line is the parser's own wording, so just its beginning is checked, and
        // that it was logged once.
        if (std::string(c.name) == "not json") {
            EXPECT_TRUE(log_lines().filter(QRegularExpression("^STT err: ")).size() == 1)
                << log_lines().join(" | ").toStdString();
        }
        // Compared with the expectation in both directions: a case that shows nothing must also
        // leave the view and the log without the text.
        EXPECT_EQ(w.manual_input->toPlainText() == "Привет", c.shown);
        EXPECT_EQ(has_log("STT: Привет"), c.shown);
        EXPECT_EQ(status(), c.status) << "not listening: no listening status after a transcript";
        EXPECT_EQ(inflight(), 0);
    }
}

// A Russian desktop: Qt sets the C library's locale from the user's, where
// printf writes a decimal comma. The numbers in the window keep their point.
TEST_F(PipelineTest, NumbersKeepTheirPointUnderARussianLocale) {
    const ScopedLocale russian(RUSSIAN_LOCALE);
    ASSERT_TRUE(russian.active()) << "ru_RU.UTF-8 is not installed (scripts/setup.sh)";
    const QLocale before;
    // The C library's locale and Qt's default are switched before the window is made. A number
    // formatted through either of them would come out as "1,5" and "4,35"; the expected lines hold
    // "1.5" and "4.35".
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    auto& w = window();
    w.auto_ask->setChecked(false);
    server_->set_route(
        "POST", TRANSCRIBE,
        Response::json(ordered_json{
            {"text", "Привет"}, {"charged_credits", 1.5}, {"duration_seconds", 4.35}}));
    utterance(0.0123);
    settle();
    EXPECT_TRUE(has_log("STT списано: 1.5 кред. · 4.35с")) << log_lines().join(" | ").toStdString();
    EXPECT_EQ(status(), "STT… (rms=0.012)");
    QLocale::setDefault(before);
}

// The repeat rule's table is in tests/unit/listening; here, its wiring: the
// window's clock reaches it and a repeat is dropped after its transcription.
TEST_F(PipelineTest, RepeatWithinEightSecondsIsDropped) {
    auto& w = window();
    w.auto_ask->setChecked(false);
    transcripts({"Повтор"});
    struct Step {
        double at;
        bool accepted;
    };
    // The second utterance comes 7.9 s after the accepted one and is dropped; the third comes
    // exactly 8.0 s after it and passes. The time counts from the last accepted transcript: had
    // the dropped one at 1007.9 restarted it, the third would be just 0.1 s late and dropped as
    // well.
    const Step steps[] = {{1000.0, true}, {1007.9, false}, {1008.0, true}};
    int accepted = 0;
    double accepted_at = 0.0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        w.clock = step.at;
        utterance();
        settle();
        if (step.accepted) {
            ++accepted;
            // Remembers the expected reference time. A dropped repeat leaves it alone, so after
            // the second step last_transcript_at() must still be 1000.0.
            accepted_at = step.at;
        }
        EXPECT_EQ(count_log("STT: Повтор"), accepted);
        EXPECT_EQ(w.session().last_transcript_at(), at(accepted_at));
    }
    EXPECT_EQ(requests(TRANSCRIBE), 3u) << "every utterance is transcribed";

    // Another text passes at once and becomes the one to compare with.
    transcripts({"Другое", "Повтор"});
    // The clock stands still for both utterances. The second text differs from the one accepted
    // just before it, so it passes with no time between them.
    w.clock = 1016.5;
    utterance();
    settle();
    utterance();
    settle();
    EXPECT_EQ(count_log("STT: Повтор"), accepted + 1);
}

// ---- hint streams ----------------------------------------------------------------

TEST_F(PipelineTest, TranscriptsDuringAStreamGoOutTogetherAfterIt) {
    // The first transcript starts a stream that is held at the gate. The second then becomes the
    // pending text, and the third is appended to it with a space. When the stream ends, both leave
    // in a single request, so three transcripts make two requests and two history entries.
    auto& w = window();
    transcripts({"первый вопрос", "второй", "третий"});
    first_stream_gated(hint_stream({"• «ответ»"}));

    utterance();
    ASSERT_TRUE(server_->wait_for_request(STREAM, 10s));
    // The request being recorded does not yet mean that its handler is blocked; the gate's own
    // count shows that.
    ASSERT_TRUE(wait_for([&] { return stream_gate_.waiting() == 1; }));
    EXPECT_TRUE(busy());

    utterance();
    // Waiting for each transcript to arrive before the next utterance fixes the order in which
    // they are joined.
    ASSERT_TRUE(wait_for([&] { return pending() == std::optional<std::string>("второй"); }));
    ASSERT_TRUE(wait_for([&] { return has_log("Запрос отложен до конца текущего стрима"); }));
    EXPECT_EQ(status(), "В очереди…");
    utterance();
    ASSERT_TRUE(wait_for([&] { return pending() == std::optional<std::string>("второй третий"); }));

    stream_gate_.open();
    ASSERT_TRUE(server_->wait_for_request(STREAM, 10s, 1));
    settle();
    const auto streams = server_->requests(STREAM);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].json()["transcript"], "первый вопрос");
    EXPECT_EQ(streams[1].json()["transcript"], "второй третий");
    for (const auto& s : streams) {
        EXPECT_EQ(s.json()["session_id"], w.session().session_id());
        EXPECT_EQ(s.json()["model_key"], "gpt_54");
        EXPECT_EQ(s.json()["output_mode"], "replace_memory");
    }
    EXPECT_FALSE(pending());
    EXPECT_EQ(w.hint_history().size(), 2u);
    EXPECT_EQ(status(), "Готово · GPT-5.4");
}

TEST_F(PipelineTest, AutoRequestOffShowsTranscriptsOnlyAndDropsThePending) {
    auto& w = window();
    transcripts({"первый", "второй", "третий"});
    first_stream_gated(hint_stream({"ответ"}));

    utterance();
    ASSERT_TRUE(wait_for([&] { return stream_gate_.waiting() == 1; }));
    utterance();
    ASSERT_TRUE(wait_for([&] { return pending().has_value(); }));

    // Switched off after the second transcript is already pending. The box is therefore also
    // looked at when the stream ends and the pending text would go out; it is then dropped, not
    // kept for later.
    w.auto_ask->setChecked(false);
    stream_gate_.open();
    settle();
    EXPECT_EQ(requests(STREAM), 1u) << "the pending transcript is dropped";
    EXPECT_FALSE(pending());

    utterance();
    settle();
    // The view holds the third transcript alone: a new one replaces the last instead of being
    // added to it.
    EXPECT_EQ(w.manual_input->toPlainText(), "третий");
    EXPECT_TRUE(has_log("STT: третий"));
    EXPECT_EQ(requests(STREAM), 1u);
}

TEST_F(PipelineTest, StreamFailures) {
    struct Case {
        const char* name;
        Response answer;
        std::vector<std::string> history;  // what the panel keeps
        QString status;
        QString log;
    };
    // Text that was streamed before a failure stays as a finished entry, as "нач" does in front of
    // the error event. A stream refused outright leaves no entry. The cut stream has no expected
    // status or log line here, so those two are left blank and handled apart below.
    const Case cases[] = {
        {"cut after pieces",
         hint_stream({"• первая ", "часть"}, /*cut=*/true),
         {"• первая часть"},
         "",
         ""},
        {"refused",
         Response::text("Модель недоступна", 503),
         {},
         "HTTP 503: Модель недоступна",
         "API: HTTP 503: Модель недоступна"},
        {"error event",
         Response::sse({{standin::sse_data(ordered_json{{"type", "delta"}, {"text", "нач"}}), 0ms},
                        {standin::sse_data(
                             ordered_json{{"type", "error"}, {"message", "Лимит"}, {"code", 429}}),
                         0ms}}),
         {"нач"},
         "Лимит",
         "API: Лимит"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& w = window();
        server_->set_route("POST", STREAM, c.answer);
        w.session().ask("вопрос");
        settle();
        EXPECT_EQ(w.hint_history(), c.history);
        EXPECT_TRUE(w.hint_draft().empty());
        // The whole document is compared, so a left-over draft or a stray separator would show
        // even when the history is right.
        EXPECT_EQ(w.hints->toHtml(), full_rebuild(*w.hints, c.history, ""));
        if (!c.status.isEmpty()) {
            EXPECT_EQ(status(), c.status);
        } else {
            // For the cut stream the wording is left open; what must not appear is the status of a
            // finished answer.
            EXPECT_FALSE(status().startsWith("Готово")) << status().toStdString();
        }
        if (!c.log.isEmpty()) {
            EXPECT_TRUE(has_log(c.log)) << log_lines().join(" | ").toStdString();
        }

        // The next stream runs normally.
        server_->clear_route("POST", STREAM);
        // A failure must not leave the session busy or the panel half open. With the route
        // cleared, the next question is answered again and adds one entry to whatever the failure
        // kept.
        w.session().ask("ещё");
        settle();
        EXPECT_EQ(w.hint_history().size(), c.history.size() + 1);
    }
}

// A stream faster than the window: while the GUI thread is busy, the drafts
// in between are skipped instead of queueing a copy of the growing answer
// each; the last one and the commit still arrive.
TEST_F(PipelineTest, DraftsDoNotPileUpWhileTheWindowIsBusy) {
    auto& w = window();
    const std::vector<std::string> deltas(300, "слово ");
    std::string full;
    for (const auto& d : deltas)
        full += d;
    server_->set_route("POST", STREAM, hint_stream(deltas));
    std::vector<int> drafts;  // the length of each draft handed to the panel
    // The slot runs where the signal is emitted. Since drafts are handed over on the GUI thread,
    // the vector needs no lock; the check that it is still empty after the stream covers the other
    // case.
    QObject::connect(
        w._bridge.get(), &_Bridge::set_hints, w_.get(),
        [&](const QString& text) { drafts.push_back(static_cast<int>(text.size())); },
        Qt::DirectConnection);
    w.session().ask("вопрос");
    // This thread takes no events until the stream is over.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(busy());
    EXPECT_TRUE(drafts.empty()) << "nothing is handed over off the GUI thread";
    settle();
    // The 300 deltas arrive as a single draft, because the window took no events while they came
    // in.
    ASSERT_EQ(drafts.size(), 1u);
    // The draft is the text as streamed, 300 times six characters or 1800, with the last space
    // kept. The history entry below is trimmed. The text is converted first because QString counts
    // UTF-16 units, while the std::string counts UTF-8 bytes.
    EXPECT_EQ(drafts[0], QString::fromStdString(full).size());
    EXPECT_EQ(w.hint_history().back(), trim(full));
}

TEST_F(PipelineTest, SignedOutHintRequestIsRefused) {
    auto& w = window(/*signed_in=*/false);
    // Refused on the spot: busy() is false as soon as ask() returns, and the message follows
    // through the event loop.
    w.session().ask("вопрос");
    EXPECT_FALSE(busy());
    ASSERT_TRUE(wait_for([&] { return status() == "Сначала войдите кодом из бота (/web)"; }));
    w.session().ask("   ");  // blank: nothing at all
    w.session().queue_transcript("  ");
    EXPECT_FALSE(pending());
    // Gives a request that should not have been made the time to reach the server before the count
    // is checked.
    QTest::qWait(50);
    EXPECT_EQ(requests(STREAM), 0u);
}

// ---- the hints panel ---------------------------------------------------------------

TEST_F(PipelineTest, OneSeparatorBetweenHintsAndTheDraft) {
    // Walks the panel by hand through begin, draft and commit. The separator belongs to the
    // boundary between entries: committing a draft leaves the count as it was, and a draft under n
    // finished hints makes n separators.
    auto& w = window();
    w.listening_panel().hints_begin();
    w.listening_panel().hints_draft("• «раз»");
    EXPECT_EQ(separators_in(*w.hints), 0) << "the first hint has none";
    w.listening_panel().hints_commit("• «раз»");
    EXPECT_EQ(separators_in(*w.hints), 0);
    w.listening_panel().hints_begin();
    w.listening_panel().hints_draft("два");
    EXPECT_EQ(separators_in(*w.hints), 1) << "the draft under a finished hint";
    w.listening_panel().hints_commit("");  // an empty final text keeps the draft
    EXPECT_EQ(w.hint_history(), (std::vector<std::string>{"• «раз»", "два"}));
    EXPECT_EQ(separators_in(*w.hints), 1);
    w.listening_panel().hints_begin();
    w.listening_panel().hints_draft("три");
    EXPECT_EQ(separators_in(*w.hints), 2);
    // The bullet in front of a quoted phrase comes out as the speaking head, so the entry was
    // formatted and not inserted as plain text.
    EXPECT_TRUE(w.hints->toPlainText().contains("🗣 «раз»"));
}

// The panel edits only what changed; it must still show exactly what setting
// the whole HTML at once shows, whatever the order of events.
TEST_F(PipelineTest, IncrementalPanelEqualsTheFullRebuild) {
    auto& w = window();
    // Picked for the places where an edit can go wrong: closed and unclosed code blocks, blank
    // lines at the start, a line break at the end, whitespace alone and nothing at all.
    const std::vector<std::string> texts = {
        "• Скажите «я работал с очередями»\n• **кэш** и `redis`",
        "```py\nprint(1)\n```",
        "```\ncode\n```\nпосле\n",
        "\n\nс пустых строк",
        "  ",
        "конец с переводом строки\n",
        "«фраза»",
        "",
    };
    // A fixed seed: this generator gives the same numbers with every standard library, so a
    // failing step number can be reproduced.
    std::mt19937 random(20240611);
    std::vector<std::string> history;
    std::string draft;
    for (int step = 0; step < 300; ++step) {
        const unsigned op = random() % 12;
        // Clearing needs op 0 and a step divisible by five, about one step in sixty, so that the
        // history has time to grow. With op 0 on other steps the next branch runs and begins a
        // hint.
        if (op == 0 && step % 5 == 0) {
            w.listening_panel().hints_clear();
            history.clear();
            draft.clear();
        } else if (op < 3) {
            w.listening_panel().hints_begin();
            // A draft left when a new hint begins becomes a history entry, trimmed; a blank one
            // vanishes. The model here has to follow the panel's rule exactly.
            if (!trim(draft).empty())
                history.push_back(trim(draft));
            draft.clear();
        } else if (op < 9) {
            const std::string& base = texts[random() % texts.size()];
            // The length runs from 0 up to and including the whole text. The + 1 also keeps the
            // modulo from being zero for the empty text.
            draft = base.substr(0, random() % (base.size() + 1));
            // Never cut inside a UTF-8 sequence.
            while (!draft.empty() && (static_cast<unsigned char>(draft.back()) & 0xC0) == 0x80)
                draft.pop_back();
            // After the continuation bytes are gone, the lead byte goes too. A complete last
            // character is removed as well: a draft ending in "я" (two bytes) loses both, which is
            // harmless here, as the draft remains valid UTF-8.
            while (!draft.empty() && (static_cast<unsigned char>(draft.back()) & 0xC0) == 0xC0)
                draft.pop_back();
            w.listening_panel().hints_draft(QString::fromStdString(draft));
        } else {
            // Op 9 commits an empty final text, which keeps the draft. Ops 10 and 11 take one of
            // the texts, which can also be the empty one.
            const std::string final_text = op == 9 ? std::string() : texts[random() % texts.size()];
            w.listening_panel().hints_commit(QString::fromStdString(final_text));
            // Emptiness is tested before trimming. A final text of two spaces therefore replaces
            // the draft and leaves nothing to keep, while a truly empty one falls back to the
            // draft.
            const std::string kept = trim(final_text.empty() ? draft : final_text);
            if (!kept.empty())
                history.push_back(kept);
            draft.clear();
        }
        ASSERT_EQ(w.hint_history(), history) << "step " << step;
        // Compared after every step, so the step reported is the first at which the panel and the
        // rebuild part.
        ASSERT_EQ(w.hints->toHtml(), full_rebuild(*w.hints, history, draft))
            << "step " << step << " op " << op;
    }
}

// The scrolling happens after the draft call has returned, hence the wait. The window is shown at
// a fixed size so that 80 lines are laid out and do not fit.
TEST_F(PipelineTest, ScrollsToTheBottomOnTheNextTurn) {
    auto& w = window();
    w.resize(500, 560);
    w.show();
    std::string long_hint;
    for (int i = 0; i < 80; ++i)
        long_hint += "• строка " + std::to_string(i) + "\n";
    w.listening_panel().hints_begin();
    w.listening_panel().hints_draft(QString::fromStdString(long_hint));
    QScrollBar* bar = w.hints->verticalScrollBar();
    // The maximum has to be above 0 first: before the layout both values are 0, and the equality
    // alone would hold at once.
    ASSERT_TRUE(wait_for([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
}

TEST_F(PipelineTest, DesktopChannelOffLeavesThePanelAlone) {
    auto& w = window();
    w.listening_panel().hints_begin();
    w.listening_panel().hints_draft("черновик");
    const QString before = w.hints->toHtml();

    // Switching the channel off stops updates of the panel but not the work behind it: the request
    // below still goes out, while neither the document nor the history nor the draft changes.
    w.target_desktop_cb->setChecked(false);
    w.listening_panel().hints_commit("черновик");  // missed: the draft stays
    w.session().ask("вопрос");
    settle();
    EXPECT_EQ(requests(STREAM), 1u);
    EXPECT_EQ(w.hints->toHtml(), before);
    EXPECT_TRUE(w.hint_history().empty());
    EXPECT_EQ(w.hint_draft(), "черновик");

    w.target_desktop_cb->setChecked(true);
    w.listening_panel().hints_begin();  // the left-over draft joins the history
    EXPECT_EQ(w.hint_history(), (std::vector<std::string>{"черновик"}));
    w.listening_panel().hints_clear();
    // What arrives while the channel is off is not kept for later: after it is switched on again
    // the draft "x" does not appear.
    w.target_desktop_cb->setChecked(false);
    w.listening_panel().hints_begin();
    w.listening_panel().hints_draft("x");
    w.target_desktop_cb->setChecked(true);
    EXPECT_TRUE(w.hints->toPlainText().isEmpty());
}

// ---- clearing the dialog --------------------------------------------------------------

TEST_F(PipelineTest, ClearingDuringAStreamStartsANewSession) {
    auto& w = window();
    w.listening_panel().show_transcript("старый вопрос");
    w.listening_panel().hints_begin();
    w.listening_panel().hints_commit("старая подсказка");
    const std::string old_session = w.session().session_id();

    // The running stream's second piece comes well after the clearing.
    server_->set_route(
        "POST", STREAM,
        Response::sse(
            {{standin::sse_data(ordered_json{{"type", "delta"}, {"text", "до "}}), 0ms},
             {standin::sse_data(ordered_json{{"type", "delta"}, {"text", "после"}}), 3000ms},
             {standin::sse_data(ordered_json{{"type", "done"}, {"text", "до после"}}), 0ms}}));
    w.session().ask("вопрос");
    // The draft is compared with its trailing space. At this point the first piece is in the panel
    // and the second is still three seconds away, which leaves room for the clearing.
    ASSERT_TRUE(wait_for([&] { return w.hint_draft() == "до "; }));

    w.clear_btn->click();
    ASSERT_TRUE(wait_for([&] { return status() == "Диалог очищен"; }));
    EXPECT_TRUE(has_log("Hintwell: память и карточки сброшены"));
    EXPECT_EQ(requests(routes::CLEAR), 1u);
    EXPECT_TRUE(w.hints->toPlainText().isEmpty());
    EXPECT_TRUE(w.hint_history().empty());
    EXPECT_TRUE(w.manual_input->toPlainText().isEmpty());
    const std::string new_session = w.session().session_id();
    // The session id changes at once, but the running stream was requested under the old one. The
    // recorded requests below show both: the first carries the old id and the question after it
    // the new one.
    EXPECT_NE(new_session, old_session);
    EXPECT_EQ(new_session.size(), 36u);
    EXPECT_TRUE(busy()) << "nothing waits for the running stream";

    settle();  // its later pieces fill the cleared panel
    // The done event carries the full text, so the hint is complete although its first part was
    // shown before the panel was cleared.
    EXPECT_EQ(w.hint_history(), (std::vector<std::string>{"до после"}));
    EXPECT_EQ(server_->requests(STREAM)[0].json()["session_id"], old_session);

    server_->clear_route("POST", STREAM);
    w.session().ask("следующий");
    settle();
    EXPECT_EQ(server_->requests(STREAM)[1].json()["session_id"], new_session);
}

// The service refuses to clear, so the window has to leave everything in place: the session id,
// the hints and the transcript view. The message goes to the log with a prefix and to the status
// without it.
TEST_F(PipelineTest, FailedClearingKeepsTheDialog) {
    auto& w = window();
    w.listening_panel().show_transcript("вопрос");
    w.listening_panel().hints_begin();
    w.listening_panel().hints_commit("подсказка");
    const std::string session = w.session().session_id();
    server_->set_route("POST", routes::CLEAR, Response::text("Сервис занят", 503));
    w.clear_btn->click();
    ASSERT_TRUE(
        wait_for([&] { return !log_lines().filter(QRegularExpression("^Очистка: ")).isEmpty(); }));
    const QString line = log_lines().filter(QRegularExpression("^Очистка: ")).front();
    EXPECT_TRUE(line.contains("Сервис занят")) << line.toStdString();
    EXPECT_EQ(status(), line.mid(QString("Очистка: ").size())) << "the error's text alone";
    EXPECT_EQ(w.session().session_id(), session);
    EXPECT_EQ(w.hint_history().size(), 1u);
    EXPECT_EQ(w.manual_input->toPlainText(), "вопрос");

    // This destroys the first window, so `w` must not be used from here on.
    auto& signed_out = window(/*signed_in=*/false);
    signed_out.clear_btn->click();
    // Checked without waiting, because the refusal for a missing sign-in comes directly from the
    // click.
    EXPECT_EQ(status(), "Сначала войдите кодом из бота (/web)");
}

// ---- listening ---------------------------------------------------------------------------

// A machine with one "Stereo Mix" input at 16 kHz.
void stereo_mix(Fakes& f, const char* name = "Stereo Mix (HD Audio)") {
    // With the loopback backend unavailable, the automatic choice falls to the standard device
    // below. The name decides how that device is treated: "Microphone (USB)" brings the microphone
    // warning. Has to be called before listening starts.
    f.loopback->is_available = false;
    f.standard->listing.devices = {std_device(0, name, 1, 1)};
    f.standard->listing.hostapi_names = {{1, "MME"}};
    f.standard->default_rates[0] = 16000.0;
}

// Plays 0.1 s blocks of speech through the fake stream, as the audio thread
// would. The level alternates between two meter readings, so every block the
// collector takes is reported (the window passes on changes only).
void play(FakeAudio& audio, int blocks) {
    // 1600 samples at 16 kHz are 0.1 s. With an even number of blocks a call ends on the louder
    // level, so the first block of the next call differs from it again and is reported too.
    std::vector<float> loud(1600, 0.1f);
    std::vector<float> louder(1600, 0.15f);
    FloatSink sink;
    {
        // Takes the sink under the lock and calls it after releasing it, so the collector's work
        // never runs while the fake is locked. The stream must be open by now, or there is no sink
        // to call.
        std::lock_guard lock(audio.mutex);
        sink = audio.float_sink;
    }
    for (int i = 0; i < blocks; ++i)
        sink.fn(sink.context, (i % 2 ? louder : loud).data(), 1600, 1, 0);
}

TEST_F(PipelineTest, ListeningStartsAndStops) {
    auto& w = window();
    stereo_mix(w.fakes);
    toggle_listen();
    ASSERT_TRUE(w.session().listening());
    const QString label = QString::fromStdString(w.session().capture_label());
    EXPECT_TRUE(label.contains("Stereo Mix")) << label.toStdString();
    EXPECT_EQ(w.listen_btn->text(), "Стоп");
    EXPECT_EQ(status(), "Слушаю · " + label);
    const QStringList expected = {
        "Устройство: " + label,
        "VAD: фраза → пауза ~0.7с или max 14с → Whisper → ИИ (хвост при Стоп тоже уходит)",
        "STT: через API бота (Whisper + списание кредитов, наценка как у моделей)",
        "Хоткей: Ctrl+Space — мут Hintwell; Ctrl+Enter — сразу отправить фразу в ИИ"};
    // Just the last four lines are compared, since the start-up has written others before them.
    EXPECT_EQ(log_lines().mid(log_lines().size() - 4), expected);
    EXPECT_TRUE(w.hotkeys().watching());
    // The settings themselves are tabled in tests/unit/listening.
    ASSERT_TRUE(w.capture_settings);
    EXPECT_FALSE(w.capture_settings->target_key) << "the automatic choice";
    EXPECT_EQ(w.capture_settings->hang_ms, 700ms);
    EXPECT_EQ(w.capture_settings->max_utterance_seconds, 14s);

    // The other side is still speaking when listening stops: that last
    // utterance is still sent.
    count_levels();
    // Eight blocks make 0.8 s. The wait after it makes sure that the collector has taken all of
    // them before the stop; otherwise the last utterance could be shorter than the duration
    // checked below.
    play(*w.fakes.audio, 8);
    ASSERT_TRUE(wait_for([&] { return levels_ >= 8; }));
    // The last utterance's "STT…" may come before or after the stop's line.
    StatusRecord statuses(w);
    toggle_listen();
    EXPECT_FALSE(w.session().listening());
    EXPECT_EQ(w.listen_btn->text(), "Слушать");
    EXPECT_FALSE(w.hotkeys().watching());
    ASSERT_TRUE(wait_for([&] { return statuses.contains("Захват остановлен"); }));
    const auto upload = server_->wait_for_request(TRANSCRIBE, 10s);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->parts.size(), 2u);
    // The second part of the upload is the audio. The tolerance is a little over one block of 0.1
    // s.
    EXPECT_NEAR(*standin::wav_duration_seconds(upload->parts[1].content), 0.8, 0.11);
    settle();
    // The meter goes back to empty on stopping, although the last block was loud.
    EXPECT_EQ(w.level_lbl->text(), "Уровень: ░░░░░░░░░░");
}

// Four starts, each on a new window. The first two are refused before any capture is made, which
// the empty capture_settings shows, as the factory fills them in when it is called. The third
// finds no device. The last one starts and merely warns.
TEST_F(PipelineTest, ListeningRefusals) {
    {
        auto& w = window(/*signed_in=*/false);
        stereo_mix(w.fakes);
        toggle_listen();
        ASSERT_TRUE(wait_for([&] { return status() == "Сначала войдите кодом из бота (/web)"; }));
        EXPECT_TRUE(
            has_log("STT идёт через API бота — нужен вход (кредиты списываются с аккаунта)"));
        EXPECT_FALSE(w.capture_settings);
    }
    {
        auto& w = window();
        // The entry's data, not its text, marks it as no device, so the text can be anything.
        w.device_combo->addItem("⚠", QStringLiteral("__warn__"));
        w.device_combo->setCurrentIndex(w.device_combo->count() - 1);
        toggle_listen();
        ASSERT_TRUE(wait_for([&] { return status() == "Выберите реальное устройство или Авто"; }));
        EXPECT_FALSE(w.capture_settings);
    }
    {
        auto& w = window();  // no devices at all
        toggle_listen();
        // The status says which part of the window the error comes from; the log line holds the
        // error alone.
        ASSERT_TRUE(wait_for([&] { return status() == "Захват: Нет доступных аудиоустройств"; }));
        EXPECT_EQ(log_lines().back(), "Нет доступных аудиоустройств");
        EXPECT_FALSE(w.session().listening());
        EXPECT_EQ(w.listen_btn->text(), "Слушать");
        EXPECT_FALSE(w.hotkeys().watching());
    }
    {
        auto& w = window();
        stereo_mix(w.fakes, "Microphone (USB)");
        toggle_listen();
        EXPECT_EQ(log_lines().back(),
                  "Внимание: выбран микрофон — собеседника из звонка может не быть. Выберите "
                  "LOOPBACK наушников (общий захват того, что играет).");
        // The microphone was accepted in spite of the warning, so here the call stops a running
        // capture.
        toggle_listen();
    }
}

// ---- saving the conversation ------------------------------------------------------

std::string file_text(const std::filesystem::path& path) {
    // Read in binary so that line breaks are compared as they were written. A file that cannot be
    // opened gives an empty string, and the position checks then fail on it.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where each of the texts starts in `text`; npos for a missing one.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& parts) {
    // Searches from the start of the text for each part, so the parts must be distinct for the
    // order to mean anything. Callers rule out npos before comparing: as the largest value it
    // would pass for a position after all the others.
    std::vector<std::size_t> at;
    for (const auto& part : parts)
        at.push_back(text.find(part));
    return at;
}

TEST_F(PipelineTest, SavedConversationHoldsEachExchangeInOrder) {
    auto& w = window();
    // The hints come in pieces cut at awkward places, in front of a quote and inside a code block.
    // The saved file must hold them joined.
    server_->set_route("POST", STREAM, hint_stream({"• Скажите: ", "«Я люблю Go»"}));
    w.session().ask("Расскажите о себе");
    settle();
    server_->set_route("POST", STREAM, hint_stream({"• «Вот так»\n```go\n", "func f() {}\n```"}));
    w.session().ask("Напишите функцию");
    settle();

    // The probe answers the save dialog with this path at once, so _save_conversation() is over
    // when it returns and the file can be read directly.
    w.save_path = QString::fromStdString((home_.path() / "saved.md").string());
    w._save_conversation();
    ASSERT_EQ(w.suggested_paths.size(), 1);
    EXPECT_TRUE(w.suggested_paths[0].contains(
        QRegularExpression("/Documents/Hintwell/\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d\\.md$")))
        << w.suggested_paths[0].toStdString();
    // Windows finds the home folder from the user's profile, not from the environment.
    EXPECT_TRUE(QDir(QDir::homePath() + "/Documents/Hintwell").exists());

    const std::string saved = file_text(home_.path() / "saved.md");
    const auto at =
        positions(saved, {"> Расскажите о себе\n", "\n• Скажите: «Я люблю Go»\n",
                          "> Напишите функцию\n", "\n• «Вот так»\n```go\nfunc f() {}\n```\n"});
    for (std::size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << i << "\n" << saved;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << saved;
        }
    }
    // One "#" for the title and two for each "##" heading of the two exchanges, five in all. None
    // of the questions or hints contains one.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '#'), 1 + 2 * 2) << "title and two times";
    EXPECT_TRUE(
        QString::fromStdString(saved).contains(QRegularExpression("\n## \\d\\d:\\d\\d:\\d\\d\n")));
    EXPECT_TRUE(status().startsWith("Разговор сохранён: ")) << status().toStdString();
    EXPECT_TRUE(has_log(status()));

    // Cleared, nothing is left to save; the dialog is not even offered.
    w.listening_panel().hints_clear();
    w._save_conversation();
    // Still one suggestion, from the first save: the dialog was not asked again.
    EXPECT_EQ(w.suggested_paths.size(), 1);
    EXPECT_EQ(status(), "Нечего сохранять — диалог пуст");
}

TEST_F(PipelineTest, SavedConversationKeepsWhatFailedStreamsShowed) {
    auto& w = window();
    server_->set_route("POST", STREAM, hint_stream({"• первая ", "часть"}, /*cut=*/true));
    w.session().ask("Оборванный вопрос");
    settle();
    server_->set_route("POST", STREAM, Response::text("Модель недоступна", 503));
    w.session().ask("Отказанный вопрос");
    settle();
    // A stream still running: its draft is what the panel shows.
    server_->clear_route("POST", STREAM);
    // The stream is held before its first piece, so the exchange has a question and no text of its
    // own yet. The draft is put into the panel by hand below.
    first_stream_gated(hint_stream({"• живой черновик"}));
    w.session().ask("Идущий вопрос");
    ASSERT_TRUE(wait_for([&] { return stream_gate_.waiting() == 1; }));
    w.listening_panel().hints_draft("• живой черновик");  // as its first piece would

    w.save_path = QString::fromStdString((home_.path() / "failed.md").string());
    w._save_conversation();
    const std::string saved = file_text(home_.path() / "failed.md");
    // Question and hint are searched for as one string, so a hint saved under the wrong question
    // would not be found.
    const auto at =
        positions(saved, {"> Оборванный вопрос\n\n• первая часть\n", "> Отказанный вопрос\n",
                          "> Идущий вопрос\n\n• живой черновик\n"});
    for (std::size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << i << "\n" << saved;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << saved;
        }
    }
    // The refused one has no hint: the next exchange follows its quote.
    EXPECT_NE(saved.find("> Отказанный вопрос\n\n## "), std::string::npos) << saved;
    // Opened before settling; otherwise the wait would have to outlast the gate's own time limit.
    stream_gate_.open();
    settle();
}

#if !defined(_WIN32)
TEST_F(PipelineTest, SavingIntoAReadOnlyFolderReportsTheError) {
    auto& w = window();
    // There has to be something to save, or the save would end before the dialog is asked.
    w.session().ask("Вопрос");
    settle();
    // Root writes into a folder without write permission; /proc takes no new files from anyone.
    const auto folder = home_.path() / "readonly";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::filesystem::path target =
        ::geteuid() == 0 ? std::filesystem::path("/proc/hintwell-conversation.md")
                         : folder / "conversation.md";
    w.save_path = QString::fromStdString(target.string());
    w._save_conversation();
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(status().startsWith("Не удалось сохранить разговор: ")) << status().toStdString();
    // The message names the path that was chosen, so the user can see where the saving failed.
    EXPECT_TRUE(status().contains(QString::fromStdString(target.string())))
        << status().toStdString();
    EXPECT_TRUE(has_log(status()));
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}
#endif

// ---- hotkeys -----------------------------------------------------------------------------

class HotkeyTest : public PipelineTest {
  protected:
    // Listening with the fake device on. The status shown at that point is kept in label_, because
    // the tests expect the same text back once a mute has ended.
    PipelineProbe& listening() {
        auto& w = window();
        stereo_mix(w.fakes);
        toggle_listen();
        EXPECT_TRUE(w.hotkeys().watching());
        label_ = "Слушаю · " + QString::fromStdString(w.session().capture_label());
        return w;
    }
    // Sets the keys' state and nothing more. The session notices at the next poll, from the test
    // or from the window's own timer.
    void hold_mute(bool held) {
        w_->ctrl = held;
        w_->space = held;
    }
    bool muted() { return w_->session().muted(); }
    // Empty while no grace is running, that is, also while the keys are held.
    std::optional<ListeningTime> grace_until() { return w_->session().mute_grace_until(); }

    QString label_;
};

const QString MUTE = "Мут Hintwell (Ctrl+Space) — собеседник вас слышит";

TEST_F(HotkeyTest, MuteHoldsItsStatusAndEndsAfterTheGrace) {
    auto& w = listening();
    hold_mute(true);
    w.hotkeys().poll();
    ASSERT_TRUE(muted());
    EXPECT_EQ(status(), MUTE);
    EXPECT_EQ(count_log("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"), 1);

    // Statuses that arrive meanwhile stay hidden.
    std::thread worker([&] { emit w._bridge->set_status("Стрим…"); });
    // The signal comes from another thread, so it is queued for the window; the short wait after
    // this lets it arrive. A status that wrongly got through would be visible by then.
    worker.join();
    QTest::qWait(20);
    EXPECT_EQ(status(), MUTE);
    EXPECT_EQ(w.listening_panel().status_under_mute(), "Стрим…");
    // Whatever its words: the mute is a state of the window, not a text.
    w.listening_panel().show_status(MUTE + " ещё");
    EXPECT_EQ(status(), MUTE);

    // Released: the grace starts at the first poll that sees it (its timing
    // is tabled in tests/unit/listening).
    hold_mute(false);
    w.clock = 2000.0;
    w.hotkeys().poll();
    // The deadline is set by the poll that sees the release: 2000.0 plus 0.35. At 2000.34 the mute
    // still holds.
    EXPECT_EQ(grace_until(), at(2000.35));
    w.clock = 2000.34;
    w.hotkeys().poll();
    EXPECT_TRUE(muted());
    // Held again within the grace: still muted, no second pair of lines.
    hold_mute(true);
    w.hotkeys().poll();
    // Pressing again cancels the deadline. The next release starts a full grace from its own time,
    // which is why the mute ends at 3000.35, the deadline itself included.
    EXPECT_FALSE(grace_until());
    hold_mute(false);
    w.clock = 3000.0;
    w.hotkeys().poll();
    w.clock = 3000.35;
    w.hotkeys().poll();
    EXPECT_FALSE(muted());
    // Back to the listening line, although "Стрим…" arrived during the mute and was remembered.
    EXPECT_EQ(status(), label_) << "not the last status that arrived";
    EXPECT_EQ(count_log("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"), 1);
    EXPECT_EQ(count_log("Хоткей: снова слушаю собеседника"), 1);
}

TEST_F(HotkeyTest, WhatEndsAMute) {
    auto& w = listening();
    // Ctrl alone or Space alone do nothing.
    w.ctrl = true;
    w.hotkeys().poll();
    w.ctrl = false;
    w.space = true;
    w.hotkeys().poll();
    EXPECT_FALSE(muted());

    // The check box cleared: the mute ends at the next poll, and cannot begin.
    hold_mute(true);
    w.hotkeys().poll();
    ASSERT_TRUE(muted());
    // The keys stay held throughout. The poll sees the cleared box and ends the mute; once the box
    // is ticked again, the next poll starts a new one without another press.
    w.hotkey_pause->setChecked(false);
    w.hotkeys().poll();
    EXPECT_FALSE(muted());
    w.hotkeys().poll();
    EXPECT_FALSE(muted());
    w.hotkey_pause->setChecked(true);

    // Stopping listening ends the mute first, then says the capture stopped.
    w.hotkeys().poll();
    ASSERT_TRUE(muted());
    toggle_listen();
    EXPECT_FALSE(muted());
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.back(), "Хоткей: снова слушаю собеседника");
    ASSERT_TRUE(wait_for([&] { return status() == "Захват остановлен"; }));
    EXPECT_FALSE(w.hotkeys().watching());

    // Not listening: neither hotkey does anything.
    w.enter = true;
    w.hotkeys().poll();
    EXPECT_FALSE(muted());
    EXPECT_EQ(log_lines(), lines);
}

TEST_F(HotkeyTest, MutedUtterancesAreDroppedAndTranscriptsWaitForTheEnd) {
    auto& w = listening();
    transcripts({"Расскажите о себе"}, /*gated=*/true);

    utterance();  // under way before the mute
    // The upload has to be at the server before the mute begins, because the mute treats the two
    // cases differently: a transcription under way is finished and its text kept, an utterance
    // handed over later is dropped.
    ASSERT_TRUE(server_->wait_for_request(TRANSCRIBE, 10s));
    hold_mute(true);
    w.hotkeys().poll();
    ASSERT_TRUE(muted());

    utterance();  // handed out while muted: dropped without a word
    // Still the first one alone. The second took no place, so it cannot cause the message about a
    // full queue either.
    EXPECT_EQ(inflight(), 1);

    transcribe_gate_.open();
    ASSERT_TRUE(wait_for([&] { return has_log("STT (мут→очередь): Расскажите о себе"); }));
    settle();
    EXPECT_EQ(w.manual_input->toPlainText(), "Расскажите о себе");
    // The text was shown and queued but not sent: it waits for the end of the mute, as the empty
    // list of stream requests confirms.
    EXPECT_EQ(pending(), std::optional<std::string>("Расскажите о себе"));
    EXPECT_EQ(requests(TRANSCRIBE), 1u);
    EXPECT_EQ(requests(STREAM), 0u);
    EXPECT_EQ(status(), MUTE);
    EXPECT_FALSE(log_lines().contains("STT очередь полна — кусок пропущен"));

    // Ctrl+Enter while muted cuts nothing.
    w.enter = true;
    // Ctrl is still held from the mute, so adding Enter completes the combination. The press is
    // answered with a log line and nothing is cut.
    w.hotkeys().poll();
    EXPECT_TRUE(has_log("Ctrl+Enter: сейчас мут (Ctrl+Space) — отпустите, затем повторите"));
    w.enter = false;

    hold_mute(false);
    w.hotkeys().poll();
    // The poll before this set the deadline at the current reading plus 0.35, so moving the clock
    // by the same amount reaches it exactly.
    w.clock = w.clock + 0.35;
    w.hotkeys().poll();
    ASSERT_FALSE(muted());
    ASSERT_TRUE(server_->wait_for_request(STREAM, 10s));
    EXPECT_EQ(server_->requests(STREAM)[0].json()["transcript"], "Расскажите о себе");
    settle();
    EXPECT_FALSE(pending());
}

TEST_F(HotkeyTest, TranscriptQueuedDuringAMuteWaitsForTheRunningStream) {
    auto& w = listening();
    transcripts({"первый", "второй"});
    first_stream_gated(hint_stream({"ответ"}));
    utterance();
    ASSERT_TRUE(wait_for([&] { return stream_gate_.waiting() == 1; }));

    hold_mute(true);
    w.hotkeys().poll();
    w.session().queue_transcript("второй");  // as a transcription finishing in the mute does
    // The keys are let go first; otherwise the window's timer could see them held and begin
    // another mute. end_mute() then ends this one without the grace.
    hold_mute(false);
    w.session().end_mute();
    // The end of the mute would send the pending text, but a stream is still running. The text
    // stays and goes out when that stream ends.
    EXPECT_EQ(pending(), std::optional<std::string>("второй")) << "the stream picks it up";

    stream_gate_.open();
    ASSERT_TRUE(server_->wait_for_request(STREAM, 10s, 1));
    EXPECT_EQ(server_->requests(STREAM)[1].json()["transcript"], "второй");
    settle();

    // A stream that ends during a mute leaves its pending text for the mute's end.
    first_stream_gated(hint_stream({"ответ"}), &second_gate_);
    w.session().ask("третий");
    ASSERT_TRUE(wait_for([&] { return second_gate_.waiting() == 1; }));
    w.session().ask("четвёртый");
    hold_mute(true);
    w.hotkeys().poll();
    second_gate_.open();
    settle();
    // The stream has ended, but the mute holds the pending text back; it goes out from end_mute().
    EXPECT_EQ(pending(), std::optional<std::string>("четвёртый"));
    hold_mute(false);
    w.session().end_mute();
    // Index 3 is the fourth request: "первый", "второй", "третий" and now "четвёртый".
    ASSERT_TRUE(server_->wait_for_request(STREAM, 10s, 3));
    EXPECT_EQ(server_->requests(STREAM)[3].json()["transcript"], "четвёртый");
}

TEST_F(HotkeyTest, ForceSendCutsOncePerPress) {
    auto& w = listening();
    transcripts({"фраза"});
    w.auto_ask->setChecked(false);
    count_levels();
    play(*w.fakes.audio, 6);  // speaking, no pause yet
    // Waits until the collector has taken all six blocks, so that the cut contains the whole 0.6
    // s.
    ASSERT_TRUE(wait_for([&] { return levels_ >= 6; }));

    w.ctrl = true;
    w.enter = true;
    w.hotkeys().poll();
    EXPECT_TRUE(w.hotkeys().force_send_held());
    // The first poll marked the combination as held; while that mark stands, further polls do not
    // send again.
    w.hotkeys().poll();  // still held: no second send
    ASSERT_TRUE(server_->wait_for_request(TRANSCRIBE, 10s));
    EXPECT_EQ(count_log("Ctrl+Enter: фраза принудительно в STT→ИИ"), 1);
    EXPECT_EQ(status(), "Принудительная отправка…");
    ASSERT_TRUE(wait_for([&] { return w.manual_input->toPlainText() == "фраза"; }));

    // Enter released and pressed again with Ctrl held: another send.
    w.enter = false;
    // A poll has to see Enter released, or the next press would look like the same one still held.
    // Ctrl may stay down.
    w.hotkeys().poll();
    play(*w.fakes.audio, 6);
    ASSERT_TRUE(wait_for([&] { return levels_ >= 12; }));
    w.enter = true;
    w.hotkeys().poll();
    // The second send is recognised by its upload. Its text repeats the first at the same clock
    // reading, so the transcript view would not tell the two apart.
    ASSERT_TRUE(server_->wait_for_request(TRANSCRIBE, 10s, 1));
    EXPECT_EQ(count_log("Ctrl+Enter: фраза принудительно в STT→ИИ"), 2);
    const auto uploads = server_->requests(TRANSCRIBE);
    EXPECT_NEAR(*standin::wav_duration_seconds(uploads[0].parts[1].content), 0.6, 0.11);
    settle();
}

TEST_F(HotkeyTest, CombinationsAreSwallowedInsideTheWindow) {
    auto& w = window();
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool swallowed;
    };
    // Ctrl is what counts: further modifiers such as Shift, or the keypad's own, do not let the
    // combination through. Space or Enter alone, and Ctrl with another key, are left to the
    // widgets.
    const Case cases[] = {
        {Qt::Key_Space, Qt::ControlModifier, true},
        {Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier, true},
        {Qt::Key_Return, Qt::ControlModifier, true},
        {Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, true},
        {Qt::Key_Space, Qt::NoModifier, false},
        {Qt::Key_Return, Qt::NoModifier, false},
        {Qt::Key_A, Qt::ControlModifier, false},
    };
    for (const auto& c : cases) {
        for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, c.key, c.modifiers);
            // A new key event counts as accepted. Ignoring it first means that an accepted event
            // was really taken by the window.
            event.ignore();
            if (type == QEvent::KeyPress)
                w.keyPressEvent(&event);
            else
                w.keyReleaseEvent(&event);
            EXPECT_EQ(event.isAccepted(), c.swallowed) << c.key << " " << int(c.modifiers);
        }
    }

    // Nor does a focused field act on them (Ctrl+Enter would sign in).
    w.show();
    // The field can take the focus properly once its window is on the screen and active.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QApplication::setActiveWindow(&w);
    w.code_edit->setFocus();
    w.code_edit->setText("12");
    int submitted = 0;
    QObject::connect(w.code_edit, &QLineEdit::returnPressed, [&] { ++submitted; });
    QTest::keyClick(w.code_edit, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(w.code_edit, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    QTest::keyClick(w.code_edit, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(submitted, 0);
    EXPECT_EQ(w.code_edit->text(), "12");
    // The counter-check: a plain key still arrives, so the earlier ones were swallowed and did not
    // merely miss the field.
    QTest::keyClick(w.code_edit, Qt::Key_3);
    EXPECT_EQ(w.code_edit->text(), "123") << "other keys still reach the field";
}

// ---- the GUI thread never waits on the sound system ----------------------------------------

// Counts the event loop's turns over 300 ms: a window that answers turns.
int ticks_over_300ms() {
    // The timer fires every 10 ms, so a free event loop gives up to about 30 turns. The tests ask
    // for 5, which leaves room for a slow machine while a blocked loop stays below it.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    return ticks;
}

// A start the sound system keeps waiting: the window answers, the button
// waits, and a second press starts nothing more.
TEST_F(PipelineTest, CaptureStartThatHangsKeepsTheWindowAnswering) {
    auto& w = window();
    stereo_mix(w.fakes);
    Gate opening;
    std::atomic<int> opens{0};
    // Called in place of a normal open: it holds the worker at the gate and then returns false,
    // meaning that the opening does not fail. Gate and counter are locals captured by reference,
    // so the opening has to be finished before the test returns.
    w.fakes.standard->fail_open = [&](const FloatStreamParams&) {
        ++opens;
        opening.wait();
        return false;
    };
    w.listen_btn->click();
    ASSERT_TRUE(wait_for([&] { return opening.waiting() == 1; }));
    EXPECT_FALSE(w.listen_btn->isEnabled());
    EXPECT_FALSE(w.refresh_dev_btn->isEnabled());
    // The button is disabled, so its click does nothing by itself. The two calls after it go past
    // the button and check that the panel, too, ignores a second start or a listing while the
    // first is pending.
    w.listen_btn->click();
    w.listening_panel().toggle_listen();
    w.listening_panel().list_devices();
    EXPECT_GE(ticks_over_300ms(), 5);

    opening.open();
    ASSERT_TRUE(wait_for([&] { return !w.listening_panel().audio_pending(); }));
    EXPECT_EQ(status(), "Слушаю · [STEREO MIX] Stereo Mix (HD Audio) · MME");
    EXPECT_EQ(w.listen_btn->text(), "Стоп");
    EXPECT_TRUE(w.listen_btn->isEnabled());
    EXPECT_TRUE(w.refresh_dev_btn->isEnabled());
    EXPECT_EQ(opens.load(), 1) << "one start";
    EXPECT_EQ(w.fakes.audio->streams(), 1);
}

// A capture that ends by itself (the device unplugged, the server gone)
// stops listening and says why in the status, not only in the process log.
TEST_F(PipelineTest, CaptureThatEndsByItselfIsTold) {
    auto& w = window();
    stereo_mix(w.fakes);
    toggle_listen();
    ASSERT_TRUE(w.session().listening());
    const QString lost =
        "звук больше не поступает — устройство отключено или звуковой сервер недоступен";
    // Set on the fake instead of stopping from the window, so the end comes from the capture's
    // side.
    w.fakes.audio->lost = true;
    ASSERT_TRUE(wait_for([&] { return status() == "Захват: " + lost; })) << status().toStdString();
    EXPECT_EQ(log_lines().back(), lost);
    EXPECT_FALSE(w.session().listening());
    EXPECT_EQ(w.listen_btn->text(), "Слушать");
    EXPECT_TRUE(w.listen_btn->isEnabled());
    EXPECT_FALSE(w.hotkeys().watching());
    // The stream was closed as after a normal stop, although nobody pressed the button.
    EXPECT_EQ(w.fakes.audio->streams(), 0) << "closed";
}

// The device list comes from a worker; while it is on its way the button
// waits, and a listing that fails says so in the status.
TEST_F(PipelineTest, DeviceListingOffTheGuiThread) {
    auto& w = window();
    Gate listed;
    // Runs on a worker thread and blocks there until the gate opens. The listen button is off in
    // the meantime, since listing and capturing share the same pending state.
    w.listing = [&] {
        listed.wait();
        CaptureTarget t;
        t.key = "pawp_lb:3";
        t.mode = "pawp_loopback";
        t.kind = DeviceKind::wasapi_loopback;
        t.label = "[LOOPBACK] Speakers";
        return std::vector<CaptureTarget>{t};
    };
    w.listening_panel().list_devices();
    ASSERT_TRUE(wait_for([&] { return listed.waiting() == 1; }));
    EXPECT_FALSE(w.listen_btn->isEnabled());
    EXPECT_GE(ticks_over_300ms(), 5);
    listed.open();
    ASSERT_TRUE(wait_for([&] { return !w.listening_panel().audio_pending(); }));
    EXPECT_TRUE(w.listen_btn->isEnabled());
    // One target gives two entries: the window's own comes first, the device second, with its key
    // as the item's data.
    ASSERT_EQ(w.device_combo->count(), 2);
    EXPECT_EQ(w.device_combo->itemText(1), "[LOOPBACK] Speakers");
    EXPECT_EQ(w.device_combo->itemData(1).toString(), "pawp_lb:3");

    // Replaced while no listing is pending, because the worker calls this same function object.
    w.listing = []() -> std::vector<CaptureTarget> {
        // The exception is thrown on the worker. It has to be caught there and carried to the
        // window, which shows its text in the status, in the log and in the device list.
        throw std::runtime_error("PulseAudio: the server did not answer within 5 s");
    };
    w.listening_panel().list_devices();
    ASSERT_TRUE(wait_for([&] { return !w.listening_panel().audio_pending(); }));
    EXPECT_EQ(status(), "Захват: PulseAudio: the server did not answer within 5 s");
    EXPECT_EQ(log_lines().back(), "PulseAudio: the server did not answer within 5 s");
    EXPECT_EQ(w.device_combo->itemText(1),
              "(нет устройств: PulseAudio: the server did not answer within 5 s)");
}

// ---- the GUI thread never waits on the service ---------------------------------------------

#if !defined(_WIN32)
// ---- hotkeys through the desktop portal ------------------------------------------------

// A private session bus with the stand-in portal (portal_standin.py) on it;
// windows made meanwhile see a Wayland session on that bus.
class PortalBus {
  public:
    // mode: "bind", "refuse", "no-interface", or "" for a bus without any portal.
    explicit PortalBus(const QString& mode)
        : saved_bus_(get_env("DBUS_SESSION_BUS_ADDRESS")),
          saved_session_(get_env("XDG_SESSION_TYPE")) {
        // The order of the steps matters: the daemon prints its address, the address goes into the
        // environment, and then the portal starts and inherits it. A window made later reads the
        // same variables. The old values were saved in the initialisers, before any of this
        // changes them.
        daemon_.start("dbus-daemon",
                      {"--config-file=" HINTWELL_SOURCE_DIR "/tests/gui/pipeline/portal_bus.conf",
                       "--nofork", "--print-address=1"});
        EXPECT_TRUE(daemon_.waitForReadyRead(10000)) << "dbus-daemon did not start";
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        set_env("DBUS_SESSION_BUS_ADDRESS", address_.toStdString());
        set_env("XDG_SESSION_TYPE", "wayland");
        if (!mode.isEmpty()) {
            portal_.start("/usr/bin/python3",
                          {HINTWELL_SOURCE_DIR "/tests/gui/pipeline/portal_standin.py", mode});
            // The portal's first output is taken as the sign that it is ready; a window made
            // earlier could find the bus without it.
            EXPECT_TRUE(portal_.waitForReadyRead(15000))
                << "the stand-in portal did not start: "
                << portal_.readAllStandardError().toStdString();
        }
        // A connection of its own under its own name, so the test's control calls stay apart from
        // whatever connection the window uses.
        control_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, "portal-test-control"));
    }

    ~PortalBus() {
        // Our reference is dropped before the name is disconnected, so that the connection can
        // really close. The portal is stopped before the daemon it depends on, and the environment
        // is restored last. A window that uses this bus has to be gone by now.
        control_.reset();
        QDBusConnection::disconnectFromBus("portal-test-control");
        for (QProcess* process : {&portal_, &daemon_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                // Asked to end first and killed if it has not done so after five seconds, so that
                // no process is left behind for the next test.
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
        restore("DBUS_SESSION_BUS_ADDRESS", saved_bus_);
        restore("XDG_SESSION_TYPE", saved_session_);
    }

    // Presses or releases a bound shortcut (the portal's Activated/Deactivated).
    void press(const QString& id) { control("Press", {id}); }
    void release(const QString& id) { control("Release", {id}); }
    // What the window bound, as the stand-in recorded it.
    nlohmann::json bound() {
        // The answer is one string holding JSON. An empty answer, as after a failed call, makes
        // parse() throw.
        const QDBusMessage answer = control("Bound", {});
        return nlohmann::json::parse(answer.arguments().value(0).toString().toStdString());
    }

  private:
    QDBusMessage control(const QString& method, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "io.hintwell.test.PortalStandin", method);
        call.setArguments(args);
        // A blocking call runs no event loop, so the signal that a press causes has not reached
        // the window when this returns. Tests wait for its effect afterwards.
        const QDBusMessage answer = control_->call(call, QDBus::Block, 10000);
        EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
        return answer;
    }
    static void restore(const std::string& name, const std::optional<std::string>& value) {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (value) {
            set_env(name, *value);
        } else {
            unset_env(name);
        }
    }

    std::optional<std::string> saved_bus_, saved_session_;
    QProcess daemon_, portal_;
    QString address_;
    std::unique_ptr<QDBusConnection> control_;
};

// One of these three lines is logged once per window and tells which way of reading the hotkeys
// was chosen.
const QString PATH_PORTAL = "Хоткеи: через портал рабочего стола (GlobalShortcuts)";
const QString PATH_X11 = "Хоткеи: через X11 (состояние клавиш)";
const QString PATH_FOCUS = "Хоткеи: только пока окно Hintwell в фокусе";

TEST_F(HotkeyTest, PortalBindsAndDrivesMuteAndForceSend) {
    PortalBus bus("bind");
    auto& w = listening();
    ASSERT_TRUE(wait_for([&] { return has_log(PATH_PORTAL); }))
        << log_lines().join(" | ").toStdString();

    // Read back from the portal's side, so this checks what actually went over the bus: a session,
    // both shortcuts with their preferred keys, and descriptions in Russian.
    const nlohmann::json bound = bus.bound();
    EXPECT_FALSE(bound.value("session", "").empty());
    EXPECT_EQ(bound["shortcuts"]["mute"]["preferred_trigger"], "CTRL+space");
    EXPECT_EQ(bound["shortcuts"]["force-send"]["preferred_trigger"], "CTRL+Return");
    for (const char* id : {"mute", "force-send"}) {
        const QString description =
            QString::fromStdString(bound["shortcuts"][id]["description"].get<std::string>());
        EXPECT_TRUE(description.contains(QRegularExpression("[а-яА-Я]"))) << id;
    }

    // Held through the portal: muted at the next poll; the physical keys are ignored.
    bus.press("mute");
    // The signal first sets a flag on the window's side; the mute itself begins at the poll after
    // it.
    ASSERT_TRUE(wait_for([&] { return w.hotkeys().portal_mute_held(); }));
    w.hotkeys().poll();
    ASSERT_TRUE(muted());
    EXPECT_EQ(status(), MUTE);
    // Released: the same grace as held keys.
    bus.release("mute");
    ASSERT_TRUE(wait_for([&] { return !w.hotkeys().portal_mute_held(); }));
    w.clock = 2000.0;
    w.hotkeys().poll();
    // The grace is the same 0.35 s, counted from the poll at 2000.0: still muted at 2000.34, over
    // at 2000.35.
    w.clock = 2000.34;
    w.hotkeys().poll();
    EXPECT_TRUE(muted());
    w.clock = 2000.35;
    w.hotkeys().poll();
    EXPECT_FALSE(muted());
    EXPECT_EQ(status(), label_);
    EXPECT_EQ(count_log("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"), 1);
    EXPECT_EQ(count_log("Хоткей: снова слушаю собеседника"), 1);

    // Force-send cuts the phrase at once, with no poll.
    transcripts({"фраза"});
    w.auto_ask->setChecked(false);
    count_levels();
    play(*w.fakes.audio, 6);
    ASSERT_TRUE(wait_for([&] { return levels_ >= 6; }));
    bus.press("force-send");
    // No call to poll() in between: the signal itself triggers the cut, while the mute above has
    // to pass through a poll for its grace.
    ASSERT_TRUE(wait_for([&] { return has_log("Ctrl+Enter: фраза принудительно в STT→ИИ"); }));
    ASSERT_TRUE(server_->wait_for_request(TRANSCRIBE, 10s));
    bus.release("force-send");
    EXPECT_EQ(count_log("Ctrl+Enter: фраза принудительно в STT→ИИ"), 1);
    ASSERT_TRUE(wait_for([&] { return w.manual_input->toPlainText() == "фраза"; }));

    EXPECT_EQ(count_log(PATH_PORTAL), 1);
    EXPECT_FALSE(has_log(PATH_X11));
    EXPECT_FALSE(has_log(PATH_FOCUS));
    toggle_listen();
    retire();  // before its bus goes
}

TEST_F(HotkeyTest, WithoutThePortalTheKeyStateOrTheFocusServes) {
    struct Case {
        const char* mode;
        bool key_state;
        QString path;
    };
    // The portal can be missing from the bus, present without the interface, or refuse to bind. In
    // each case the window goes on to the key state, and to the focus if that cannot be read
    // either.
    const Case cases[] = {
        {"no-interface", true, PATH_X11},
        {"refuse", true, PATH_X11},
        {"refuse", false, PATH_FOCUS},
        {"", true, PATH_X11},  // no portal on the bus at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.key_state ? " key state" : " focus"));
        PortalBus bus(c.mode);
        auto& w = window(/*signed_in=*/true, c.key_state);
        ASSERT_TRUE(wait_for([&] { return has_log(c.path); }))
            << log_lines().join(" | ").toStdString();
        // Leaves time for a second choice to be logged by mistake; the loop then checks that one
        // line appeared once and the other two not at all.
        QTest::qWait(100);
        for (const QString& path : {PATH_PORTAL, PATH_X11, PATH_FOCUS})
            EXPECT_EQ(count_log(path), path == c.path ? 1 : 0) << path.toStdString();

        // The keys then mute as before.
        stereo_mix(w.fakes);
        toggle_listen();
        hold_mute(true);
        w.hotkeys().poll();
        EXPECT_TRUE(muted());
        hold_mute(false);
        toggle_listen();
        // The bus belongs to this turn of the loop and goes at its end, so the window has to be
        // gone first.
        retire();
    }
}

TEST_F(HotkeyTest, FocusPathFollowsTheWindowsOwnKeys) {
    auto& w = window(/*signed_in=*/true, /*key_state=*/false);
    ASSERT_TRUE(wait_for([&] { return has_log(PATH_FOCUS); }));
    // The events go to a child of the window, where keys land while that child has the focus, and
    // sendEvent() delivers them before it returns, so the result can be checked at once.
    const auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods) {
        QKeyEvent event(type, key, mods);
        QCoreApplication::sendEvent(w.hints, &event);
    };
    send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
    // Qt offers a key as a ShortcutOverride before the actual press. Seeing this one must be
    // enough to count Space as held.
    send(QEvent::ShortcutOverride, Qt::Key_Space, Qt::ControlModifier);
    // The order is Ctrl, Space, Enter.
    EXPECT_EQ(w.hotkeys().focus_keys(), (std::array<bool, 3>{true, true, false}));
    send(QEvent::KeyRelease, Qt::Key_Space, Qt::ControlModifier);
    send(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(w.hotkeys().focus_keys(), (std::array<bool, 3>{true, false, true}));
    // Leaving the application forgets them: their releases go elsewhere.
    QEvent leave(QEvent::ApplicationDeactivate);
    QCoreApplication::sendEvent(qApp, &leave);
    EXPECT_EQ(w.hotkeys().focus_keys(), (std::array<bool, 3>{false, false, false}));
}
#endif

TEST_F(PipelineTest, EventLoopRunsWhileTheServiceStalls) {
    auto& w = window();
    first_stream_gated(hint_stream({"ответ"}));
    transcripts({"вопрос"}, /*gated=*/true);
    stereo_mix(w.fakes);
    toggle_listen();
    utterance();
    // Asked directly, so the stream is held at its gate independently of the utterance, whose
    // transcription is held at the other.
    w.session().ask("другой вопрос");
    ASSERT_TRUE(
        wait_for([&] { return stream_gate_.waiting() == 1 && transcribe_gate_.waiting() == 1; }));

    // While both calls hang, timers keep firing and the window keeps working.
    EXPECT_GE(ticks_over_300ms(), 5);
    w.ctrl = true;
    w.space = true;
    // No poll() is called here: the status changes because the window's own timer sees the keys.
    ASSERT_TRUE(wait_for([&] { return status() == MUTE; }, 2000)) << "the poll timer runs";
    w.ctrl = false;
    w.space = false;
    toggle_listen();
    EXPECT_EQ(w.listen_btn->text(), "Слушать");
    // Stopping returned while the stream was still held, so it did not wait for the service.
    // TearDown opens the gates afterwards.
    EXPECT_EQ(stream_gate_.waiting(), 1) << "the stream is still hanging";
    EXPECT_TRUE(busy());
}

}  // namespace
}  // namespace hintwell::test
