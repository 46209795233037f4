// The fault matrix at the window: for every endpoint, the window path that
// calls it meets every faulty answer of the stand-in. Each row checks the text
// the window shows, that its event loop keeps turning, that the rest goes on
// (an utterance is still transcribed and answered, a sign-in still works) and
// that a transcript waiting behind a failed stream is still sent.
//
// One window per path (restore needs one per row: it runs at construction);
// each row prints "MATRIX | path | fault | what the user sees".
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QTextEdit>

#include "audio/audio_capture.h"
#include "client/api_client.h"
#include "client/routes.h"
#include "common/text.h"
#include "common/utf8.h"
#include "fault_probe.h"
#include "integration/faults/fault_table.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"
#include "state/session_store.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"

namespace hintwell::test {
namespace {

using namespace faults;
using nlohmann::json;
using standin::StandinServer;

constexpr const char* TOKEN = "standin-token";
constexpr std::int64_t CHAT = 100200300;
constexpr const char* SIGNED_OUT = "Не выполнен вход — нужен код из бота (/web)";
constexpr const char* ME = routes::AUTH_ME;
constexpr const char* VERIFY = routes::AUTH_VERIFY;
constexpr const char* LOGOUT = routes::AUTH_LOGOUT;
using routes::CLEAR;
using routes::MODELS;
using routes::ROLES;
using routes::SETTINGS;
using routes::STREAM;
using routes::TRANSCRIBE;
// A longer wait than this is the window not turning its event loop (a call
// on the GUI thread would block for a time-out of 20 s or more; the bound
// leaves room for a loaded machine and the sanitizers).
constexpr qint64 MAX_GAP_MS = 3000;

// QString::fromStdString reads the bytes as UTF-8, so the Cyrillic literals and service messages
// kept in std::string compare equal to what the widgets hold.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The text a healthy stream leaves in the panel. It is trimmed because the checks compare it with
// a finished entry of the hint history, which carries no outer whitespace.
std::string hint() {
    return trim(standin::default_hint_text());
}

// What the row's fault makes of the call, for the window's texts.
enum class Class { service_error, other_error, answered };

// Status faults are sorted out first, so the switch only sees faults that arrive as a normal reply
// or break the connection. A stall, a wrong shape and non-UTF-8 text fall to the default and count
// as answered: a stalled call gets its answer once the test releases it. Tests whose path refuses
// a wrong shape must treat that fault apart from this class, as SignIn and Transcription do.
Class class_of(Fault f) {
    if (is_status_fault(f))
        return Class::service_error;
    switch (f) {
        case Fault::malformed_json:
        case Fault::reset:
            return Class::other_error;
        default:
            return Class::answered;
    }
}

// Cuts the drip delay to 1 ms so that the many rows stay quick. The other options keep their
// defaults, which hint() relies on for the expected text.
standin::Options quick() {
    standin::Options options;
    options.drip_delay = std::chrono::milliseconds{1};
    return options;
}

// Rows of one test mostly share a window, so its log and history grow from row to row. Checks
// therefore compare with counts taken at the start of the row, or read the last matching line, and
// each row must leave the window in the state the next one starts from.
class WindowFault : public ::testing::Test {
  protected:
    // Widgets need a running QApplication, so it has to exist before a test builds its first
    // window.
    void SetUp() override { qt_app(); }

    void TearDown() override {
        server_.stop();  // anything still waiting on it fails at once
        if (trap_)
            trap_->stop();
        // Comes after the servers have stopped: retire() waits for the workers, and a call still
        // held by a stall would otherwise keep that wait going.
        retire();
    }

    // ---- windows ----

    void retire() {
        // Ends the current window, or does nothing when there is none. The wait is an EXPECT, so a
        // worker that hangs for 30 s is reported and the teardown still goes on. The extra 20 ms
        // deliver reports already queued while the window and its record are both alive.
        if (w_) {
            EXPECT_TRUE(wait_for([&] { return settled(); }, 30000));
            QTest::qWait(20);
        }
        // Plain member destruction would go the other way round, since records_ is declared after
        // w_ and would be destroyed first. The explicit resets keep the record alive for as long
        // as the window can still report to it.
        w_.reset();  // drops the record's connection before the record goes
        records_.reset();
    }

    // A window on the stand-in; with a token its start-up worker restores it.
    FaultProbe& window(const std::string& token = "") {
        // The old window goes first, so two windows never share the session file or the global
        // worker count that settled() reads.
        retire();
        w_ = std::make_unique<FaultProbe>(
            server_.url(), token, token.empty() ? std::nullopt : std::optional<std::int64_t>(CHAT));
        w_->listening_panel().set_devices_listed();  // no sound devices are listed here
        records_ = std::make_unique<StatusRecord>(*w_);
        // Without a token the start-up ends in a hint on how to sign in. Waiting for that line
        // keeps start-up output from landing in the middle of a row that counts log lines.
        if (token.empty()) {
            EXPECT_TRUE(
                wait_for([&] { return has_log("Клиентский вход: бот → /web → код сюда"); }));
        }
        return *w_;
    }

    // A window that is signed in without having talked to the service.
    FaultProbe& signed_in_window() {
        auto& w = window();
        sign_in_locally();
        return w;
    }

    // Takes the same handler a real sign-in reports to, then writes the session file itself. No
    // request is made, so the routes and request counts of the row stay untouched. Both halves are
    // needed: the sign-out checks look at the token and at the file.
    void sign_in_locally() {
        w_->_on_auth(AuthInfo{TOKEN, CHAT, nullptr});
        save_session(server_.url(), TOKEN, CHAT);
    }

    // The reverse of sign_in_locally(), again without a request. Tests that sign in through the
    // button call it at the end of a row, so that the next row starts signed out.
    void sign_out_locally() {
        w_->_on_auth(std::nullopt);
        clear_session();
    }

    // A 401 in mid-call: the window signs itself out as a 401 at start does;
    // then the test signs in again.
    void expect_signed_out_by_the_service() {
        // The caller must have cleared statuses() earlier in the row, or the line of an earlier
        // row would satisfy this wait. A failed ASSERT leaves this helper only, not the test that
        // called it.
        ASSERT_TRUE(wait_for(
            [&] { return settled() && statuses().contains("Сессия истекла — войдите снова"); }));
        settle();
        EXPECT_FALSE(signed_in());
        EXPECT_EQ(account(), SIGNED_OUT);
        EXPECT_TRUE(w_->login_btn->isEnabled());
        EXPECT_FALSE(std::filesystem::exists(session_file()));
        // The rows after this one expect a signed-in window, so the session is put back before
        // returning.
        sign_in_locally();
    }

    // ---- what the window shows ----

    QStringList log_lines() const {
        // Blank lines are dropped, so positions and counts refer to real log entries.
        return w_->log->toPlainText().split(QChar('\n'), Qt::SkipEmptyParts);
    }
    // Compares whole lines, not parts of them: a message with anything added before or after does
    // not match.
    bool has_log(const QString& line) const { return log_lines().contains(line); }
    int count_log(const QString& line) const { return static_cast<int>(log_lines().count(line)); }
    // The last log line that starts with the prefix (empty when none).
    QString last_log_with(const QString& prefix) const {
        // Searches from the end because the log still holds the lines of earlier rows. With no
        // match the result is an empty string, which then fails the callers' comparisons or their
        // check that text follows the prefix.
        const QStringList lines = log_lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->startsWith(prefix))
                return *it;
        }
        return {};
    }
    // "Сохранён режим: …" and "Не сохранил режим: …".
    int count_mode_lines() const {
        // The pattern is case-sensitive on purpose: it finds both outcomes of a save, but not
        // "Режим: …", which the settings load writes with a capital letter.
        return static_cast<int>(log_lines().filter(QRegularExpression("режим: ")).size());
    }
    int count_log_with(const QString& prefix) const {
        int n = 0;
        for (const QString& line : log_lines())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // Hands out the record itself, not a copy, so that a row can clear it and then read its own
    // statuses by position.
    QStringList& statuses() { return records_->texts; }
    QString account() const { return w_->account_lbl->text(); }
    // Judged by the token the service client would send, not by the label, so the tests can check
    // the two against each other.
    bool signed_in() { return !w_->service().token().empty(); }

    // ---- the pipeline ----

    bool settled() {
        // True when no worker runs, no hint stream is open and no utterance is in flight. It says
        // nothing about reports already queued for the GUI thread, so a test that reads widgets or
        // the log afterwards goes through settle().
        return live_workers() == 0 && !w_->session().streaming() && w_->session().in_flight() == 0;
    }
    void settle() {
        ASSERT_TRUE(wait_for([&] { return settled(); }));
        QTest::qWait(20);  // let the last queued reports arrive
    }

    // An utterance from the collector's side, later than any repeat window.
    void utterance() {
        w_->clock = w_->clock + 10.0;
        // A constant signal of 0.05 has an RMS of exactly 0.05, so the samples agree with the
        // level passed to on_utterance and with the "rms=0.050" that Transcription expects in the
        // status line.
        const std::string wav = float_to_wav_bytes(std::vector<float>(16000, 0.05f));
        // The call comes from another thread, as it does in real use. The join keeps the captured
        // wav alive until the call is over, and it blocks the GUI thread meanwhile, so
        // on_utterance must return without needing the event loop.
        std::thread collector([&] { w_->session().on_utterance(wav, 0.05); });
        collector.join();
    }

    std::size_t history() const { return w_->hint_history().size(); }

    // A new utterance is transcribed and its hint streamed into the panel.
    void expect_listening_goes_on() {
        // The count is taken before the utterance, and the wait asks for exactly one more entry.
        // An answer that shows up twice therefore fails here just as a lost one does.
        const std::size_t before = history();
        utterance();
        // Not "settled": a stalled call of the row may still hold its worker.
        ASSERT_TRUE(wait_for([&] { return history() == before + 1 && !w_->session().streaming(); }))
            << "the utterance after the fault was not answered";
        EXPECT_EQ(w_->hint_history().back(), hint());
    }

    // The window signs in with the stand-in's code.
    void expect_sign_in_works() {
        server_.clear_route("POST", VERIFY);
        w_->code_edit->setText("123456");
        w_->login_btn->click();
        ASSERT_TRUE(wait_for([&] { return settled() && statuses().contains("Вход выполнен"); }));
        settle();  // its last report (unlock_login) too
        EXPECT_TRUE(signed_in());
    }

    // ---- the service ----

    std::string trap_url(const std::string& path) {
        if (!trap_)
            trap_.emplace();
        return trap_->url() + path;
    }
    std::size_t trap_hits() const { return trap_ ? trap_->hit_count() : 0; }
    // Counts by path alone, whatever the HTTP method: for the settings path, loads and saves are
    // counted together. The count starts again when a test calls clear_requests().
    std::size_t hits(const char* path) const { return server_.requests(path).size(); }

    // The answers come by value, so the redirect target is filled in on a copy and the caller's
    // set can be used for the next row.
    Response json_fault(Fault f, const std::string& path, JsonFaultAnswers answers) {
        answers.redirect_to = trap_url(path);
        return json_fault_answer(f, answers);
    }

    // Waits (turning the event loop) until `n` answers are stalled.
    void wait_stalled(std::size_t n = 1) {
        ASSERT_TRUE(wait_for([&] { return server_.stalled() >= n; }));
    }

    // While something stalls: the event loop turns and other work goes on.
    void expect_responsive_while_stalled(TickWatch& ticks, bool answer_an_utterance = true) {
        // A 10 ms timer could tick about 15 times in 150 ms. Asking for 5 leaves room for a slow
        // machine, while a blocked event loop gives 0 or 1.
        const int before = ticks.ticks();
        spin(150);
        EXPECT_GE(ticks.ticks() - before, 5) << "the event loop stopped during the stall";
        // Switched off where nobody is signed in yet, since an utterance could not be answered
        // then.
        if (answer_an_utterance)
            expect_listening_goes_on();
        // Without this check a stall that had already ended would let the row pass without having
        // tested anything.
        EXPECT_GE(server_.stalled(), 1u) << "the stall ended before the test released it";
    }

    // Every row ends the same way: the redirect was never followed, and the
    // row's line for the matrix; with `ticks`, the event loop never stalled.
    void end_row(const char* path, Fault f, const QString& shown) {
        // The trap check runs for every fault, not just for redirects. std::endl flushes, so the
        // lines of finished rows are out even if a later row crashes.
        EXPECT_EQ(trap_hits(), 0u);
        std::cout << "MATRIX | " << path << " | " << fault_title(f) << " | "
                  << utf8_cut(shown.toStdString(), 90) << std::endl;
    }
    void end_row(const char* path, Fault f, const QString& shown, const TickWatch& ticks) {
        // Covers the whole life of the TickWatch, which the rows create just before the action
        // under test or, in RestoreAtStart, right after the window. The gap still open at this
        // moment counts too, so a loop that stopped for good is also caught.
        EXPECT_LT(ticks.longest_gap_ms(), MAX_GAP_MS);
        end_row(path, f, shown);
    }

    // Declared first, so it is set up before the servers and the window and removed after them.
    TempHome home_;
    LogCapture process_log_;
    StandinServer server_{quick()};
    std::optional<StandinServer> trap_;
    std::unique_ptr<FaultProbe> w_;
    std::unique_ptr<StatusRecord> records_;
};

// ---- auth me: the session restore at start ---------------------------------------

TEST_F(WindowFault, RestoreAtStart) {
    // The restore starts in the window's constructor, so the faulty route and the session file
    // must both be in place before window(TOKEN) is called. The file is written anew in each row
    // because a 401 removes it.
    JsonFaultAnswers answers;
    answers.success = {{"chat_id", CHAT}, {"remaining_tokens", 42}};
    answers.wrong_shape = {{"chat_id", "abc"}, {"remaining_tokens", {{"x", 1}}}};
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.reset_routes();
        server_.clear_requests();
        save_session(server_.url(), TOKEN, CHAT);
        server_.set_route("GET", ME, json_fault(f, ME, answers));

        auto& w = window(TOKEN);
        TickWatch ticks;
        if (f == Fault::stall) {
            wait_stalled();
            // The saved token stays in use while the service is silent.
            EXPECT_EQ(account(), "Вход: ID 100200300");
            expect_responsive_while_stalled(ticks);
            // The route is cleared before the release: the held call gets its late answer, while a
            // later call to the same path meets the normal one instead of stalling again.
            server_.clear_route("GET", ME);
            server_.release_stalls();
        }
        // The restore's last word: a refusal, or the end of the settings load.
        ASSERT_TRUE(wait_for([&] {
            // The restore can end in three ways: signed out by a 401, a "Сессия" line for other
            // failures, or a finished settings load, which logs either the prompt line or the
            // fallback line. settled() is asked as well, because the worker may still be running
            // when the line appears.
            return settled() &&
                   (w.account_lbl->text() == SIGNED_OUT || count_log_with("Сессия") > 0 ||
                    count_log_with("Промпт: ") + count_log_with("Режимы: fallback (") > 0);
        }));
        settle();
        const std::string detail = detail_text(f, trap_url(ME));
        QString shown;
        if (f == Fault::http401) {
            shown = w.status_lbl->text();
            EXPECT_EQ(shown, "Сессия истекла — войдите снова");
            EXPECT_EQ(account(), SIGNED_OUT);
            EXPECT_FALSE(std::filesystem::exists(session_file()));
            server_.clear_route("GET", ME);
            expect_sign_in_works();
        } else {
            if (class_of(f) == Class::service_error) {
                shown = last_log_with("Сессия: ");
                EXPECT_EQ(shown, qs("Сессия: " + detail));
                EXPECT_EQ(w.status_lbl->text(), qs(detail));
            } else if (class_of(f) == Class::other_error) {
                shown = last_log_with("Сессия err: ");
                // The wording of a transport or parse error is not fixed here. The row only
                // demands that some reason follows the prefix, and an empty result from
                // last_log_with() fails as well.
                EXPECT_GT(shown.size(), QString("Сессия err: ").size());
                EXPECT_TRUE(statuses().isEmpty()) << "the status line is left alone";
            } else {
                shown = "Сессия восстановлена";
                EXPECT_TRUE(statuses().contains(shown));
                EXPECT_TRUE(has_log(QString("Аккаунт ID 100200300")));
                // In the wrong shape the id is text and the balance is an object. The label then
                // keeps the id of the saved session and shows no credits; the other answered rows
                // show the 42 from the reply.
                EXPECT_EQ(account(), f == Fault::wrong_shape ? "Вход: ID 100200300"
                                                             : "Вход: ID 100200300 · 42 кред.");
            }
            EXPECT_TRUE(signed_in()) << "the token stays in use";
            EXPECT_TRUE(std::filesystem::exists(session_file()));
            expect_listening_goes_on();
        }
        end_row("auth me (restore at start)", f, shown, ticks);
    }
}

// ---- auth verify: signing in ------------------------------------------------------

TEST_F(WindowFault, SignIn) {
    // One window serves all rows, and each row must end signed out: a kept token or session file
    // would make the later checks for "not signed in" fail.
    auto& w = window();
    JsonFaultAnswers answers;
    answers.success = {{"token", TOKEN}, {"chat_id", CHAT}};
    answers.wrong_shape = {{"token", {{"value", TOKEN}}}, {"chat_id", json::array()}};
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.set_route("POST", VERIFY, json_fault(f, VERIFY, answers));
        // The row reads statuses by position: the first is "Вход…", the second is the outcome.
        // Entries left over from the row before would shift both.
        statuses().clear();
        TickWatch ticks;
        w.code_edit->setText("123456");
        w.login_btn->click();
        if (f == Fault::stall) {
            wait_stalled();
            EXPECT_FALSE(w.login_btn->isEnabled()) << "no second sign-in while one runs";
            EXPECT_EQ(w.status_lbl->text(), "Вход…");
            expect_responsive_while_stalled(ticks, /*answer_an_utterance=*/false);
            server_.clear_route("POST", VERIFY);
            server_.release_stalls();
        }
        ASSERT_TRUE(wait_for([&] { return settled() && statuses().size() >= 2; }));
        settle();
        const QString shown = statuses().value(1);
        // A wrong shape is an answered call, yet it carries no usable token, so it belongs with
        // the failures: nobody is signed in and no session file is written.
        if (class_of(f) == Class::answered && f != Fault::wrong_shape) {
            EXPECT_EQ(shown, "Вход выполнен");
            EXPECT_TRUE(has_log(QString("Вошли как ID 100200300")));
            EXPECT_TRUE(signed_in());
            EXPECT_TRUE(std::filesystem::exists(session_file()));
            expect_listening_goes_on();
            sign_out_locally();
        } else {
            std::string message = detail_text(f, trap_url(VERIFY));
            if (f == Fault::wrong_shape)
                message = "Сервер не вернул token";
            if (class_of(f) == Class::other_error) {
                // The text of such an error is left open, but the status line and the log must
                // give the same one.
                EXPECT_FALSE(shown.isEmpty());
                EXPECT_EQ(last_log_with("Вход err: "), "Вход err: " + shown);
            } else {
                EXPECT_EQ(shown, qs(message));
                EXPECT_EQ(last_log_with("Вход: "), qs("Вход: " + message));
            }
            EXPECT_FALSE(signed_in());
            EXPECT_EQ(account(), SIGNED_OUT);
            EXPECT_TRUE(w.login_btn->isEnabled());
            EXPECT_FALSE(std::filesystem::exists(session_file())) << "nothing is saved";
            expect_sign_in_works();
            sign_out_locally();
        }
        end_row("auth verify (sign-in)", f, shown, ticks);
    }
}

// ---- models and settings fetch: the loads after a sign-in --------------------------

QStringList combo_items(const QComboBox* combo) {
    // Reads the visible labels in list order. An empty list means that the combo box has no
    // entries.
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// Each row signs in again, because that is what starts the loads. A failed model load must neither
// undo the sign-in nor keep the settings load from following it, so the end of the row is
// recognised by a new "Промпт: " line.
TEST_F(WindowFault, ModelsLoad) {
    auto& w = window();
    JsonFaultAnswers answers;
    answers.success = {{"models",
                        {{{"key", "gpt_54"}, {"display_name", "GPT-5.4 (сервис)"}},
                         {{"key", "gpt_41"}, {"display_name", "GPT-4.1"}}}},
                       {"preferred_model_key", "gpt_41"}};
    // Here the models are an object instead of a list, and the preferred key is an array instead
    // of a string.
    answers.wrong_shape = {{"models", {{"key", "gpt_54"}}}, {"preferred_model_key", {"x"}}};
    // Written as raw text because the JSON library refuses to serialise strings that are not valid
    // UTF-8.
    answers.non_utf8 = "{\"models\":[{\"key\":\"gpt_54\",\"display_name\":\"" + NON_UTF8_TEXT +
                       "\"}],\"preferred_model_key\":\"gpt_54\"}";
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.set_route("GET", MODELS, json_fault(f, MODELS, answers));
        const QStringList before = combo_items(w.model_combo);
        // The window keeps its log over the rows, so a new fallback shows as this count plus one
        // and not as the mere presence of the line.
        const int fallbacks = count_log_with("Модели: fallback (");
        process_log_.clear();
        const int loads = count_log_with("Промпт: ");
        statuses().clear();
        TickWatch ticks;
        w.code_edit->setText("123456");
        w.login_btn->click();
        if (f == Fault::stall) {
            wait_stalled();
            EXPECT_TRUE(signed_in()) << "the token is in place before the loads";
            expect_responsive_while_stalled(ticks);
            server_.clear_route("GET", MODELS);
            server_.release_stalls();
        }
        // The settings load comes after the models, whatever became of them.
        ASSERT_TRUE(wait_for([&] { return count_log_with("Промпт: ") > loads && settled(); }));
        settle();
        QString shown;
        if (class_of(f) == Class::answered) {
            shown = "Модели загружены: " + combo_items(w.model_combo).join(", ");
            EXPECT_TRUE(statuses().contains("Модели загружены"));
            // The reply counts as loaded although nothing in it can be used: the status reports
            // success and the list ends up empty.
            if (f == Fault::wrong_shape) {
                EXPECT_EQ(w.model_combo->count(), 0);
            } else if (f == Fault::non_utf8) {
                EXPECT_EQ(combo_items(w.model_combo), QStringList{qs(REPLACED_TEXT)});
            } else {
                EXPECT_EQ(combo_items(w.model_combo), (QStringList{"GPT-5.4 (сервис)", "GPT-4.1"}));
                EXPECT_EQ(w.model_combo->currentData().toString(), "gpt_41");
            }
        } else {
            shown = last_log_with("Модели: fallback (");
            EXPECT_EQ(count_log_with("Модели: fallback ("), fallbacks + 1);
            if (class_of(f) == Class::service_error) {
                EXPECT_EQ(shown,
                          qs("Модели: fallback (" + http_message(f, trap_url(MODELS)) + ")"));
            }
            EXPECT_TRUE(shown.endsWith(")"));
            // On a failure the list is not emptied, so the user can still choose among the models
            // of the last good load.
            EXPECT_EQ(combo_items(w.model_combo), before) << "the list keeps what it had";
            EXPECT_TRUE(process_log_.contains("models fetch failed: "));
        }
        expect_listening_goes_on();
        const auto last_stream = server_.requests(STREAM).back().json();
        const std::string sent_model = last_stream.value("model_key", std::string());
        const std::string listed = w.model_combo->currentData().toString().toStdString();
        // With an empty list the combo box has no current data and the string is empty, so the
        // request must carry the built-in default key. Otherwise it carries the key of the chosen
        // entry. Reading the request with a default makes an absent key a failed comparison, not
        // an exception.
        EXPECT_EQ(sent_model, listed.empty() ? "gpt_54" : listed);
        end_row("models (loaded after sign-in)", f, shown, ticks);
        sign_out_locally();
    }
}

// Works like ModelsLoad, one step later in the same sign-in. The load ends with a prompt line or a
// fallback line, so the wait adds both counts and looks for a rise above the sum before the click.
TEST_F(WindowFault, SettingsLoad) {
    auto& w = window();
    JsonFaultAnswers answers;
    answers.success = {{"modes",
                        {{{"key", "append_memory"}, {"label", "Дополнять"}},
                         {{"key", "no_memory"}, {"label", "Без памяти"}}}},
                       {"output_mode", "no_memory"},
                       {"is_custom_prompt", false},
                       {"prompt_max_len", 9000},
                       {"targets", {{"desktop", true}, {"web", false}, {"telegram", true}}},
                       {"roles", {{"custom", json::array()}, {"roles_storage", "desktop"}}}};
    // Every field has a type the window does not expect: text for the lists and the number, arrays
    // for the mode and the channels, text for the flag.
    answers.wrong_shape = {{"modes", "x"}, {"output_mode", {"no"}},   {"targets", {1}},
                           {"roles", "x"}, {"prompt_max_len", "abc"}, {"is_custom_prompt", "да"}};
    answers.non_utf8 = "{\"modes\":[{\"key\":\"no_memory\",\"label\":\"" + NON_UTF8_TEXT +
                       "\"}],\"output_mode\":\"no_memory\"}";
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.set_route("GET", SETTINGS, json_fault(f, SETTINGS, answers));
        const QStringList modes_before = combo_items(w.output_mode_combo);
        // Taken per row, since a good answer in an earlier row has already changed it. The
        // wrong-shape row must leave this value alone.
        const int max_len_before = w.settings().prompt_max_len();
        const int channels_before = count_log_with("Каналы: ");
        process_log_.clear();
        const int done_before = count_log_with("Промпт: ") + count_log_with("Режимы: fallback (");
        TickWatch ticks;
        w.code_edit->setText("123456");
        w.login_btn->click();
        if (f == Fault::stall) {
            wait_stalled();
            expect_responsive_while_stalled(ticks);
            server_.clear_route("GET", SETTINGS);
            server_.release_stalls();
        }
        ASSERT_TRUE(wait_for([&] {
            return count_log_with("Промпт: ") + count_log_with("Режимы: fallback (") >
                       done_before &&
                   settled();
        }));
        settle();
        const std::size_t roles = w.settings().roles().size();
        QString shown;
        if (class_of(f) == Class::answered) {
            shown = last_log_with("Режим: ") + " · " + last_log_with("Промпт: ");
            // Each field falls back on its own. Unusable modes give an empty list, the mode
            // becomes replace_memory, the text in the custom-prompt flag counts as true, and the
            // channels and the length limit stay as they were.
            if (f == Fault::wrong_shape) {
                EXPECT_EQ(w.output_mode_combo->count(), 0);
                EXPECT_EQ(last_log_with("Режим: "), "Режим: replace_memory");
                EXPECT_EQ(last_log_with("Промпт: "), "Промпт: свой (кастомный)");
                EXPECT_EQ(count_log_with("Каналы: "), channels_before) << "targets of another type";
                EXPECT_EQ(w.settings().prompt_max_len(), max_len_before);
            } else if (f == Fault::non_utf8) {
                EXPECT_EQ(combo_items(w.output_mode_combo), QStringList{qs(REPLACED_TEXT)});
            } else {
                EXPECT_EQ(combo_items(w.output_mode_combo),
                          (QStringList{"Дополнять", "Без памяти"}));
                EXPECT_EQ(w.output_mode_combo->currentData().toString(), "no_memory");
                // The answer has web switched off, so the line names the two remaining channels in
                // the fixed order desktop, web, telegram.
                EXPECT_EQ(last_log_with("Каналы: "), "Каналы: desktop, telegram");
                EXPECT_EQ(w.settings().prompt_max_len(), 9000);
            }
        } else {
            shown = last_log_with("Режимы: fallback (");
            if (class_of(f) == Class::service_error) {
                EXPECT_EQ(shown,
                          qs("Режимы: fallback (" + http_message(f, trap_url(SETTINGS)) + ")"));
            }
            EXPECT_TRUE(shown.endsWith(")"));
            EXPECT_EQ(combo_items(w.output_mode_combo), modes_before);
            EXPECT_EQ(roles, list_builtin_roles().size()) << "the built-in roles are there";
            EXPECT_TRUE(process_log_.contains("settings fetch failed: "));
        }
        expect_listening_goes_on();
        end_row("settings fetch (loaded after sign-in)", f, shown, ticks);
        sign_out_locally();
    }
}

// ---- settings save: the user changes the output mode and a channel -----------------

std::string channels_of(const FaultProbe& w) {
    // Builds the list the window should log, from the boxes as they stand. With desktop and
    // telegram ticked it returns "desktop, telegram"; with none ticked it is empty.
    std::string text;
    for (const auto& [box, name] :
         {std::pair{w.target_desktop_cb, "desktop"}, std::pair{w.target_web_cb, "web"},
          std::pair{w.target_tg_cb, "telegram"}}) {
        if (!box->isChecked())
            continue;
        text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text;
}

// Each row makes two changes in a row, the mode and the web channel, and each is saved by its own
// request. Both requests meet the same fault, and both must report a result of their own.
TEST_F(WindowFault, SettingsSave) {
    auto& w = signed_in_window();
    JsonFaultAnswers answers;
    answers.success = {{"output_mode", "no_memory"}};
    answers.wrong_shape = {{"output_mode", 5}, {"targets", "all"}};
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.set_route("PUT", SETTINGS, json_fault(f, SETTINGS, answers));
        const int mode_lines = count_mode_lines();
        const int channel_lines = count_log_with("Каналы");
        TickWatch ticks;
        // Steps to the next entry and wraps at the end: with three entries, index 2 goes to 0. The
        // list needs at least two entries, since setting the current index again sends no change
        // signal and no save would start.
        const int next = (w.output_mode_combo->currentIndex() + 1) % w.output_mode_combo->count();
        w.output_mode_combo->setCurrentIndex(next);
        const std::string mode = w.output_mode_combo->currentData().toString().toStdString();
        // A click flips the box, so the saved value alternates from row to row. The expected
        // channel list is read only after it.
        w.target_web_cb->click();
        const std::string channels = channels_of(w);
        if (f == Fault::stall) {
            // Waits for both saves to be held at once, which also shows that the second does not
            // queue behind the first.
            wait_stalled(2);
            expect_responsive_while_stalled(ticks);
            server_.clear_route("PUT", SETTINGS);
            server_.release_stalls();
        }
        ASSERT_TRUE(wait_for([&] {
            return settled() && count_mode_lines() == mode_lines + 1 &&
                   count_log_with("Каналы") == channel_lines + 1;
        }));
        settle();
        // The list is indexed from 0, so the old count is the position of the first new line: with
        // 3 lines before the row, the new one is at index 3.
        const QString mode_line =
            log_lines().filter(QRegularExpression("режим: ")).value(mode_lines);
        const QString channel_line = last_log_with("Каналы");
        if (class_of(f) == Class::answered) {
            EXPECT_EQ(mode_line, qs("Сохранён режим: " + mode));
            EXPECT_EQ(channel_line, qs("Каналы сохранены: " + channels));
        } else {
            EXPECT_TRUE(mode_line.startsWith("Не сохранил режим: ")) << mode_line.toStdString();
            // The prefix with the colon marks a failure; a successful save starts with "Каналы
            // сохранены: ". The count above uses the bare "Каналы" so that it covers both.
            EXPECT_TRUE(channel_line.startsWith("Каналы: ")) << channel_line.toStdString();
            if (class_of(f) == Class::service_error) {
                const std::string error = http_message(f, trap_url(SETTINGS));
                EXPECT_EQ(mode_line, qs("Не сохранил режим: " + error));
                EXPECT_EQ(channel_line, qs("Каналы: " + error));
            }
        }
        // The window keeps the user's choice either way.
        EXPECT_EQ(w.session().output_mode(), mode);
        EXPECT_EQ(w.targets().web, w.target_web_cb->isChecked());
        expect_listening_goes_on();
        end_row("settings save (mode and channel changes)", f, mode_line + " / " + channel_line,
                ticks);
    }
}

// ---- dialog clear -----------------------------------------------------------------

TEST_F(WindowFault, ClearDialog) {
    // A successful clear starts a new session and empties the panel and the transcript. A failed
    // one must change none of these, so the old values are noted before the click.
    auto& w = signed_in_window();
    JsonFaultAnswers answers;
    answers.success = {{"ok", true}};
    answers.wrong_shape = {{"ok", "maybe"}, {"cleared", {1, 2}}};
    expect_listening_goes_on();  // something in the panel and the transcript view
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.set_route("POST", CLEAR, json_fault(f, CLEAR, answers));
        const std::string session = w.session().session_id();
        const std::size_t panel = history();
        const QString transcript = w.manual_input->toPlainText();
        // Makes sure there is something to lose. On an empty panel the checks after a successful
        // clear would pass without the clear having done anything.
        ASSERT_GT(panel, 0u);
        ASSERT_FALSE(transcript.isEmpty());
        statuses().clear();
        TickWatch ticks;
        w.clear_btn->click();
        if (f == Fault::stall) {
            wait_stalled();
            expect_responsive_while_stalled(ticks);
            server_.clear_route("POST", CLEAR);
            server_.release_stalls();
        }
        ASSERT_TRUE(wait_for([&] {
            // Success is known by its status. Failure is known by the log line plus at least one
            // status, since the row reads the last status as the shown error.
            return settled() && (statuses().contains("Диалог очищен") ||
                                 (count_log_with("Очистка: ") > 0 && !statuses().isEmpty()));
        }));
        settle();
        QString shown;
        if (class_of(f) == Class::answered) {
            shown = "Диалог очищен";
            EXPECT_TRUE(statuses().contains("Диалог очищен"));
            EXPECT_TRUE(has_log(QString("Hintwell: память и карточки сброшены")));
            EXPECT_NE(w.session().session_id(), session);
            EXPECT_EQ(history(), 0u);
            EXPECT_TRUE(w.manual_input->toPlainText().isEmpty());
        } else if (f == Fault::http401) {
            // Read before the helper below, which signs in again and could add further lines to
            // the log.
            EXPECT_EQ(last_log_with("Очистка: "),
                      qs("Очистка: " + http_message(f, trap_url(CLEAR))));
            expect_signed_out_by_the_service();
            shown = statuses().last();
            // Being signed out does not clear the dialog: the session id and the panel are the
            // same after the next sign-in.
            EXPECT_EQ(w.session().session_id(), session);
            EXPECT_EQ(history(), panel);
        } else {
            shown = statuses().last();
            EXPECT_EQ(last_log_with("Очистка: "), "Очистка: " + shown);
            if (class_of(f) == Class::service_error) {
                EXPECT_EQ(shown, qs(http_message(f, trap_url(CLEAR))));
            }
            EXPECT_FALSE(shown.isEmpty());
            EXPECT_EQ(w.session().session_id(), session);
            EXPECT_EQ(history(), panel);
            EXPECT_EQ(w.manual_input->toPlainText(), transcript);
        }
        // Also fills the panel and the transcript again after a successful clear, which the
        // ASSERTs at the top of the next row depend on.
        expect_listening_goes_on();
        end_row("dialog clear", f, shown, ticks);
        // The wait above asks whether a failure line exists at all, not whether one was added, so
        // the log must be empty when the next row starts.
        w.log->clear();
    }
}

// ---- logout -----------------------------------------------------------------------

TEST_F(WindowFault, SignOut) {
    // Signing out ends the same way for every fault: the token and the session file go, whatever
    // the service said. There is no branch by class here for that reason.
    auto& w = signed_in_window();
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        JsonFaultAnswers answers;
        answers.success = {{"ok", true}};
        server_.set_route("POST", LOGOUT, json_fault(f, LOGOUT, answers));
        statuses().clear();
        TickWatch ticks;
        w.logout_btn->click();
        if (f == Fault::stall) {
            wait_stalled();
            // Signed out once the service has had its say (or the time-out).
            EXPECT_TRUE(signed_in());
            expect_responsive_while_stalled(ticks);
            server_.clear_route("POST", LOGOUT);
            server_.release_stalls();
        }
        ASSERT_TRUE(
            wait_for([&] { return settled() && statuses().contains("Вышли из аккаунта"); }));
        settle();
        EXPECT_TRUE(has_log(QString("Сессия очищена")));
        EXPECT_FALSE(signed_in());
        EXPECT_EQ(account(), SIGNED_OUT);
        EXPECT_FALSE(std::filesystem::exists(session_file()));
        // Exactly one request: a failed sign-out is not tried again. The record is cleared further
        // down so that the next row counts from 0.
        EXPECT_EQ(hits(LOGOUT), 1u);
        end_row("logout", f, statuses().last(), ticks);
        server_.clear_requests();
        sign_in_locally();
        expect_listening_goes_on();
    }
}

// ---- transcription ----------------------------------------------------------------

TEST_F(WindowFault, Transcription) {
    auto& w = signed_in_window();
    const std::string asked = "Вопрос про опыт";
    JsonFaultAnswers answers;
    answers.success = {{"text", asked}, {"charged_credits", 1}, {"duration_seconds", 1.0}};
    answers.wrong_shape = {{"text", {"a"}}, {"charged_credits", "много"}};
    answers.non_utf8 = "{\"text\":\"" + NON_UTF8_TEXT + "\",\"charged_credits\":1}";
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        // Queued for a single call, unlike the lasting routes of the other tests. The first
        // utterance meets the fault and the next one gets a normal transcript, even while the
        // first is still stalled.
        server_.queue_route("POST", TRANSCRIBE, json_fault(f, TRANSCRIBE, answers));
        const std::size_t before = history();
        const std::size_t streams = hits(STREAM);
        statuses().clear();
        // Emptied so that text found here at the end of the row can only come from this row.
        w.manual_input->clear();
        TickWatch ticks;
        utterance();
        if (f == Fault::stall) {
            wait_stalled();
            // Another utterance is transcribed and answered meanwhile.
            expect_responsive_while_stalled(ticks);
            server_.release_stalls();
        }
        ASSERT_TRUE(wait_for([&] { return settled(); }));
        settle();
        QString shown;
        const std::string expected_text = f == Fault::non_utf8 ? REPLACED_TEXT : asked;
        if (class_of(f) == Class::answered && f != Fault::wrong_shape) {
            shown = "STT: " + qs(expected_text) + " → hint";
            // In the stalled row the second utterance is answered first, so the view must end on
            // the text of the released one, which arrives last.
            EXPECT_EQ(w.manual_input->toPlainText(), qs(expected_text));
            EXPECT_TRUE(has_log(qs("STT: " + expected_text)));
            // The stalled row counts two hints: one for the utterance answered in the meantime and
            // one for the held utterance after its release.
            EXPECT_EQ(history(), before + (f == Fault::stall ? 2 : 1));
            EXPECT_EQ(server_.requests(STREAM).back().json()["transcript"], expected_text);
        } else if (f == Fault::wrong_shape) {
            // No text: nothing further happens with the utterance.
            shown = statuses().last();
            EXPECT_EQ(shown, "STT… (rms=0.050)");
            EXPECT_TRUE(w.manual_input->toPlainText().isEmpty());
            // A failed or empty transcription must not open a hint stream. The same count is
            // checked in the failure branches below.
            EXPECT_EQ(hits(STREAM), streams);
        } else if (class_of(f) == Class::service_error) {
            shown = last_log_with("STT: ");
            EXPECT_EQ(shown, qs("STT: " + stt_message(f, trap_url(TRANSCRIBE))));
            if (f == Fault::http402) {
                // Running out of credits gets a status of its own, in addition to the usual log
                // line.
                EXPECT_EQ(statuses().last(), "Недостаточно токенов для STT");
            }
            EXPECT_EQ(hits(STREAM), streams);
        } else {
            shown = last_log_with("STT err: ");
            EXPECT_GT(shown.size(), QString("STT err: ").size());
            EXPECT_EQ(hits(STREAM), streams);
        }
        // The count must come back to zero on the failing paths too, since later waits for
        // settled() depend on it.
        EXPECT_EQ(w.session().in_flight(), 0);
        if (f == Fault::http401)
            expect_signed_out_by_the_service();
        expect_listening_goes_on();
        end_row("transcription (an utterance)", f, shown, ticks);
    }
}

// ---- hint stream --------------------------------------------------------------------

TEST_F(WindowFault, HintStream) {
    auto& w = signed_in_window();
    // The width checks at the end of each row need a window of known size that has been laid out,
    // so it is shown here at 500 pixels wide.
    w.resize(500, 560);
    w.show();
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        // The faulty stream waits until the next transcript has queued behind it.
        Response answer = stream_fault_answer(f, trap_url(STREAM));
        answer.stall = STALL;
        server_.queue_route("POST", STREAM, answer);
        const std::size_t before = history();
        const std::size_t streams = hits(STREAM);
        statuses().clear();
        process_log_.clear();
        TickWatch ticks;

        const int waiting = count_log("Запрос отложен до конца текущего стрима");
        // A opens the stream. B comes while that stream is held and has to wait, which the
        // "postponed" line in the log confirms. Releasing the stall before that line appears could
        // let A finish first, and nothing would be waiting.
        w.session().ask("Вопрос A");
        w.session().ask("Вопрос B");
        ASSERT_TRUE(wait_for(
            [&] { return count_log("Запрос отложен до конца текущего стрима") == waiting + 1; }));
        wait_stalled();
        server_.release_stalls();
        if (f == Fault::http401) {
            // The token is turned down: the transcript behind the stream
            // cannot go out, and the window signs itself out.
            expect_signed_out_by_the_service();
            // One request more, and not two: B is not sent with the token that was refused.
            EXPECT_EQ(hits(STREAM), streams + 1);
            EXPECT_TRUE(has_log(qs("API: " + http_message(f, trap_url(STREAM)))));
            EXPECT_EQ(history(), before);
            end_row("hint stream (with a transcript queued behind it)", f, statuses().last(),
                    ticks);
            continue;
        }
        std::string follow_up = "Вопрос B";
        if (f == Fault::stall) {
            // This fault stalls a second time, in mid-stream. The release above let the first
            // piece through, so the wait needs both the piece in the draft and one held answer.
            ASSERT_TRUE(
                wait_for([&] { return w.hint_draft() == STREAM_PART && server_.stalled() == 1; }));
            // The panel shows the piece so far; a new utterance is transcribed
            // and waits with the other transcript.
            const int queued = count_log("Запрос отложен до конца текущего стрима");
            utterance();
            ASSERT_TRUE(wait_for([&] {
                return count_log("Запрос отложен до конца текущего стрима") == queued + 1;
            }));
            follow_up += " " + server_.options().transcript;
            EXPECT_EQ(w.session().pending(), follow_up);
            const int spun = ticks.ticks();
            spin(150);
            EXPECT_GE(ticks.ticks() - spun, 5);
            server_.release_stalls();
        }
        // The transcript that waited follows in a new stream, which is answered.
        ASSERT_TRUE(wait_for([&] { return hits(STREAM) == streams + 2 && settled(); }));
        settle();
        const auto requests = server_.requests(STREAM);
        // The request list is indexed from 0, so with 4 streams before the row, A is at index 4
        // and the follow-up at index 5.
        EXPECT_EQ(requests[streams].json()["transcript"], "Вопрос A");
        EXPECT_EQ(requests[streams + 1].json()["transcript"], follow_up);
        ASSERT_FALSE(w.hint_history().empty());
        EXPECT_EQ(w.hint_history().back(), hint());

        // What the first stream left: its status, and what it had shown.
        const qsizetype queued_at = statuses().lastIndexOf("В очереди…");
        ASSERT_GE(queued_at, 0);
        const QString shown = statuses().value(queued_at + 1);
        if (class_of(f) == Class::service_error) {
            const std::string message = http_message(f, trap_url(STREAM));
            EXPECT_EQ(shown, qs(message));
            EXPECT_TRUE(has_log(qs("API: " + message)));
            EXPECT_EQ(history(), before + 1) << "a refused stream adds nothing";
        } else if (f == Fault::big_body) {
            // A line past 1 MiB ends the stream; the answer shown before it stays.
            EXPECT_EQ(shown, qs(SSE_LINE_TOO_LONG_MESSAGE));
            ASSERT_EQ(history(), before + 2);
            EXPECT_EQ(w.hint_history()[before], stream_result(f));
        } else if (f == Fault::reset) {
            EXPECT_FALSE(shown.isEmpty());
            // Were the next status just the start of the follow-up stream, the broken connection
            // would have gone unreported.
            EXPECT_NE(shown, "Стрим…");
            bool logged = false;
            for (const auto& record : process_log_.records())
                logged |= record.level == LogLevel::Error && record.message == "stream failed";
            EXPECT_TRUE(logged) << "stream failed at error level";
            ASSERT_EQ(history(), before + 2);
            EXPECT_EQ(w.hint_history()[before], STREAM_PART) << "what was shown stays";
        } else {
            EXPECT_EQ(shown, "Готово · GPT-5.4");
            ASSERT_EQ(history(), before + 2);
            EXPECT_EQ(w.hint_history()[before], stream_result(f));
            // In a stream, one unreadable event is logged and skipped and the rest still ends as
            // "Готово". The class other_error, which fits this fault for plain JSON calls, does
            // not apply here.
            if (f == Fault::malformed_json) {
                EXPECT_TRUE(process_log_.contains("bad SSE json: "));
            }
        }
        // A long or marked-up message neither widens the panel nor renders as markup.
        for (const QString& text : statuses()) {
            // Puts each status of the row into the label again and lets the layout react, so the
            // widths are checked for every message and not just for the last one.
            w.status_lbl->setText(text);
            QCoreApplication::processEvents();
            EXPECT_LE(w.centralWidget()->minimumSizeHint().width(), w.width())
                << utf8_cut(text.toStdString(), 60);
            EXPECT_LE(w.chrome->width(), w.chrome_scroll->viewport()->width())
                << utf8_cut(text.toStdString(), 60);
        }
        EXPECT_EQ(w.status_lbl->textFormat(), Qt::PlainText);
        end_row("hint stream (with a transcript queued behind it)", f, shown, ticks);
    }
}

// ---- the roles dialog: role create, update, delete on the service --------------------
// Its calls run on the GUI thread and block it by design, bounded by the 20 s
// time-out; a stalled row checks that the late answer is taken, not that the
// window turns meanwhile.

class DialogFault : public WindowFault {
  protected:
    // Keeps own roles on the service and also plants one in the local file. If the dialog mixed
    // the two stores, the planted role would show up, which lists_local() looks for.
    FaultProbe& api_window() {
        auto& w = signed_in_window();
        w.settings().set_storage("api");
        // A role in the local file, which must not turn up among the service's.
        create_local_role("Локальная роль", "Локальный промпт");
        return w;
    }

    // Shown without a modal loop, so the test keeps control and can click the buttons itself. Each
    // row opens a fresh dialog and so starts without edits from the row before.
    std::unique_ptr<DialogProbe> open_dialog() {
        auto d = std::make_unique<DialogProbe>(*w_);
        d->show();
        QCoreApplication::processEvents();
        return d;
    }

    // Ends a stall of the blocked GUI thread from outside after a while.
    std::thread release_later() {
        // Must be started before the click, because the click blocks the GUI thread until the
        // answer comes. It looks for the stall every 5 ms for up to 10 s, waits 200 ms more and
        // releases, which stays below the 20 s time-out. The caller must join it before a
        // statement that can leave the test: destroying a joinable std::thread ends the process.
        return std::thread([this] {
            for (int i = 0; i < 2000 && server_.stalled() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            server_.release_stalls();
        });
    }

    // Creates the role through a client of its own, past the dialog, and returns the id the
    // service gave it. The create route must have its normal answer at that moment.
    std::string own_role(const std::string& title = "Тестировщик") {
        const json answer =
            ServiceClient(server_.url(), TOKEN).create_hintwell_role(title, "Проверяй всё");
        return answer["role"]["id"].get<std::string>();
    }

    // Talks to the service directly, so the normal delete answer must be in place for these roles.
    // Rows that count the roles on the service start from this clean state.
    void delete_own_roles() {
        for (const auto& role : server_.own_roles())
            ServiceClient(server_.url(), TOKEN).delete_hintwell_role(role["id"].get<std::string>());
    }

    static bool lists_local(const DialogProbe& d) { return d.items().contains("• Локальная роль"); }
};

// A role in the form the service sends it, marked as neither built-in nor default.
ordered_json role_record(const std::string& id, const std::string& title,
                         const std::string& prompt) {
    return {{"id", id},
            {"title", title},
            {"prompt", prompt},
            {"builtin", false},
            {"is_default", false}};
}

TEST_F(DialogFault, RoleCreate) {
    api_window();
    JsonFaultAnswers answers;
    const ordered_json role = role_record("custom:late", "Новая роль", "Опиши профессию");
    answers.success = {{"role", role}, {"roles", {{"custom", {role}}}}};
    answers.wrong_shape = {{"role", "x"}, {"roles", {1, 2}}};
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        delete_own_roles();
        server_.set_route("POST", ROLES, json_fault(f, ROLES, answers));
        auto d = open_dialog();
        EXPECT_FALSE(lists_local(*d));
        statuses().clear();
        std::thread releaser;
        if (f == Fault::stall)
            releaser = release_later();
        d->new_btn->click();
        if (releaser.joinable())
            releaser.join();
        QTest::qWait(20);
        const QString shown = d->status->text();
        if (class_of(f) == Class::answered) {
            EXPECT_EQ(shown, "Создана новая роль (базовый промпт без профессии)");
            if (f == Fault::wrong_shape) {
                // With no usable role list in the reply, the dialog still reports the creation and
                // shows just the built-in roles. The cast avoids comparing a signed with an
                // unsigned size.
                EXPECT_EQ(d->items().size(), static_cast<qsizetype>(list_builtin_roles().size()));
            } else {
                EXPECT_EQ(d->current_id(), "custom:late");
            }
        } else {
            EXPECT_EQ(statuses().value(0), shown) << "the status line shows it too";
            if (class_of(f) == Class::service_error) {
                EXPECT_EQ(shown, qs(http_message(f, trap_url(ROLES))));
            }
            EXPECT_FALSE(shown.isEmpty());
        }
        EXPECT_FALSE(lists_local(*d)) << "own roles on the service only";
        // The next attempt works.
        server_.clear_route("POST", ROLES);
        d->new_btn->click();
        EXPECT_EQ(d->status->text(), "Создана новая роль (базовый промпт без профессии)");
        // Exactly one: the roles were deleted at the start of the row, the prepared answer stored
        // none, and this second click reached the real handler once.
        EXPECT_EQ(server_.own_roles().size(), 1u);
        end_row("role create (roles dialog, storage on the service)", f, shown);
    }
}

// One own role is used for all rows, so its path stays the same. A successful save closes the
// dialog and applies the prompt afterwards; a failed one must leave the dialog open with nothing
// applied.
TEST_F(DialogFault, RoleUpdate) {
    api_window();
    const std::string id = own_role();
    const std::string path = std::string(ROLES) + "/" + id;
    JsonFaultAnswers answers;
    answers.success = {
        {"roles", {{"custom", {role_record(id, "Тестировщик", "Новый текст роли")}}}}};
    answers.wrong_shape = {{"roles", "x"}};
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        server_.set_route("PUT", path, json_fault(f, path, answers));
        auto d = open_dialog();
        // Selected before the text is set, so that the edit belongs to this role and the save goes
        // to its path.
        ASSERT_TRUE(d->select(id));
        d->edit->setPlainText("Новый текст роли");
        const std::size_t applies = hits(SETTINGS);
        statuses().clear();
        std::thread releaser;
        if (f == Fault::stall)
            releaser = release_later();
        d->save_btn->click();
        if (releaser.joinable())
            releaser.join();
        QString shown;
        if (class_of(f) == Class::answered) {
            EXPECT_EQ(d->result(), QDialog::Accepted);
            // The prompt is applied by a worker after the dialog has closed, so this has to be
            // waited for. Leaving earlier would let its request and status fall into the next row.
            ASSERT_TRUE(
                wait_for([&] { return settled() && statuses().contains("Промпт применён"); }));
            shown = "accepted; status line: Промпт применён";
            EXPECT_FALSE(lists_local(*d));
        } else {
            shown = d->status->text();
            if (class_of(f) == Class::service_error) {
                EXPECT_EQ(shown, qs(http_message(f, trap_url(path))));
            }
            EXPECT_FALSE(shown.isEmpty());
            EXPECT_NE(d->result(), QDialog::Accepted);
            EXPECT_TRUE(d->isVisible()) << "the dialog stays open";
            spin(50);
            EXPECT_EQ(hits(SETTINGS), applies) << "nothing is applied";
            // The next attempt works.
            server_.clear_route("PUT", path);
            // The same dialog is used without typing again, which also shows that the failed save
            // did not cost the user the edited text.
            d->save_btn->click();
            EXPECT_EQ(d->result(), QDialog::Accepted);
            ASSERT_TRUE(
                wait_for([&] { return settled() && statuses().contains("Промпт применён"); }));
        }
        server_.clear_route("PUT", path);
        end_row("role update (roles dialog, save of an own role)", f, shown);
    }
}

// Each row deletes a role created for it, so the path changes with the id and the faulty route is
// set after the creation.
TEST_F(DialogFault, RoleDelete) {
    api_window();
    JsonFaultAnswers answers;
    answers.wrong_shape = {{"roles", 5}};
    for (const Fault f : ALL_FAULTS) {
        SCOPED_TRACE(fault_title(f));
        delete_own_roles();
        const std::string id = own_role();
        const std::string path = std::string(ROLES) + "/" + id;
        answers.success = {{"roles", {{"custom", json::array()}}}};
        server_.set_route("DELETE", path, json_fault(f, path, answers));
        auto d = open_dialog();
        ASSERT_TRUE(d->select(id));
        std::thread releaser;
        if (f == Fault::stall)
            releaser = release_later();
        d->del_btn->click();
        if (releaser.joinable())
            releaser.join();
        const QString shown = d->status->text();
        if (class_of(f) == Class::answered) {
            EXPECT_EQ(shown, "Роль удалена");
            // With the selected role gone, the selection moves to the default built-in role, even
            // when the reply has no usable role list.
            EXPECT_EQ(d->current_id(), DEFAULT_BUILTIN_ROLE_ID);
            EXPECT_FALSE(d->items().contains("• Тестировщик"));
        } else {
            if (class_of(f) == Class::service_error) {
                EXPECT_EQ(shown, qs(http_message(f, trap_url(path))));
            }
            EXPECT_FALSE(shown.isEmpty());
            EXPECT_TRUE(d->items().contains("• Тестировщик")) << "the role is still listed";
            // The next attempt works.
            server_.clear_route("DELETE", path);
            d->del_btn->click();
            EXPECT_EQ(d->status->text(), "Роль удалена");
            // Checked on the service as well: the second click must have deleted the role there,
            // not just taken it off the list.
            EXPECT_TRUE(server_.own_roles().empty());
        }
        EXPECT_FALSE(lists_local(*d)) << "own roles on the service only";
        // If a prepared answer stayed on this path, delete_own_roles() in the next row would meet
        // it instead of the real handler, and a role still stored there would survive.
        server_.clear_route("DELETE", path);
        end_row("role delete (roles dialog)", f, shown);
    }
}

}  // namespace
}  // namespace hintwell::test
