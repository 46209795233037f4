// Sign-in, session restore, sign-out and the settings kept on the service:
// the window against the stand-in service, in-process, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWheelEvent>

#include "auth_probe.h"
#include "client/answers.h"
#include "client/routes.h"
#include "common/text.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"
#include "state/session_store.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"
#include "unit/audio/fake_backends.h"

namespace hintwell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* TOKEN = "standin-token";
// The full text of the account line while nobody is signed in. The tests compare it with
// account_lbl to show that a failed sign-in, a refused token and a sign-out end in the same state.
constexpr const char* SIGNED_OUT = "Не выполнен вход — нужен код из бота (/web)";
using routes::SETTINGS;

// The non-empty lines of the log pane, oldest first. Since this is a list, contains() on it
// matches a whole line and not a part of one; use filter() or pane_has_prefix() for lines whose
// end varies.
QStringList pane(const AuthProbe& w) {
    return w.log->toPlainText().split(QChar('\n'), Qt::SkipEmptyParts);
}

// For lines that end in text a test can't know beforehand, such as a network error's message after
// "Вход err: ".
bool pane_has_prefix(const AuthProbe& w, const QString& prefix) {
    for (const QString& line : pane(w)) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

// The start-up worker has reported that there is no token (its last word).
bool started_signed_out(const AuthProbe& w) {
    // Compares the whole line. Sign-in tests wait for it before they attach a StatusRecord or
    // click, so that start-up's own reports don't mix with those of the sign-in.
    return pane(w).contains("Клиентский вход: бот → /web → код сюда");
}

// The settings load has finished, one way or the other.
bool settings_done(const AuthProbe& w) {
    // The first line is written after an answer was taken in, the second after the load failed. A
    // test that needs one outcome must check the pane for it itself; this one just says that
    // waiting is over.
    return pane_has_prefix(w, "Промпт: ") || pane_has_prefix(w, "Режимы: fallback (");
}

// Method and path of what the server received, in order of arrival, so that one comparison checks
// the calls, their order and that there were no others.
std::vector<std::string> request_lines(const standin::StandinServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        out.push_back(r.method + " " + r.path);
    return out;
}

std::vector<standin::RecordedRequest> puts(const standin::StandinServer& server) {
    std::vector<standin::RecordedRequest> out;
    // Loads and saves share this path, so the method is what tells them apart.
    for (auto& r : server.requests(SETTINGS)) {
        if (r.method == "PUT")
            out.push_back(std::move(r));
    }
    return out;
}

// The address of a service that is not there: connections are refused.
std::string dead_address() {
    // A server is started just to get a loopback address with a port in it, and stopped before the
    // address is handed out. A connection there is then refused at once, so the tests need not sit
    // out a timeout.
    standin::StandinServer gone;
    const std::string url = gone.url();
    gone.stop();
    return url;
}

// The stand-in's own settings answer, with the members a case changes.
ordered_json settings_answer(const ordered_json& changes = ordered_json::object()) {
    // The JSON library reads a braced list as an object when each element is a pair that starts
    // with a string, and as an array otherwise. That is why "modes" has one more level of braces
    // than "targets": it is an array of objects.
    ordered_json answer = {{"modes",
                            {{{"key", "append_memory"}, {"label", "Дополнять память"}},
                             {{"key", "replace_memory"}, {"label", "Заменять память"}},
                             {{"key", "no_memory"}, {"label", "Без памяти"}}}},
                           {"output_mode", "replace_memory"},
                           {"system_prompt", "Active prompt"},
                           {"default_prompt", "Default prompt"},
                           {"is_custom_prompt", true},
                           {"prompt_max_len", 8000},
                           {"targets", {{"desktop", true}, {"web", true}, {"telegram", true}}},
                           {"roles",
                            {{"custom", ordered_json::array()},
                             {"new_role_default_prompt", "New role prompt"},
                             {"roles_storage", "desktop"}}},
                           {"roles_storage", "desktop"}};
    // A change replaces a top-level member as a whole; nothing is merged below it. With
    // {"targets": {"web": false}} the answer has a targets block with the web flag alone, and the
    // desktop and telegram flags are absent.
    for (const auto& [key, value] : changes.items()) {
        // An absent member and a null one are different cases for the window, so null is stored
        // like other values and just the discarded mark erases the key.
        if (value.is_discarded())
            answer.erase(key);
        else
            answer[key] = value;
    }
    return answer;
}

// Marks a member for removal in settings_answer's changes.
ordered_json removed() {
    // The discarded type has no form in JSON text, so it can't be mistaken for a value that a case
    // wants to send, null included.
    return ordered_json(ordered_json::value_t::discarded);
}

std::string file_text(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an
    // empty string, on which the parse in the sign-in test throws.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Googletest builds a new fixture for each test, so saved sessions, preferences, routes and
// recorded requests don't carry over from one test to the next. Windows are locals of the test
// bodies and are gone before the server and the temporary home. Loops over cases inside one test
// have to clear the shared server themselves.
class AuthTest : public ::testing::Test {
  protected:
    // Qt needs its application object before the first widget is built, and SetUp runs ahead of
    // the test body.
    void SetUp() override { qt_app(); }

    // Builds a window as if it had been started with this token and chat id. Both are passed in
    // directly, so no session file is written; a test that looks at the file calls save_session()
    // first. Without a base the window talks to the fixture's server.
    std::unique_ptr<AuthProbe> make(const std::string& token,
                                    std::optional<std::int64_t> chat = std::nullopt,
                                    std::optional<std::string> base = std::nullopt) {
        auto w = std::make_unique<AuthProbe>(base.value_or(server_.url()), token, chat);
        // One turn of the event loop sets the start-up work going. Reports may arrive from here
        // on, so a StatusRecord attached after make() can miss the first ones unless the service's
        // answer is held back.
        QCoreApplication::processEvents();
        return w;
    }

    // A window restored with the stand-in's token, its loads finished.
    std::unique_ptr<AuthProbe> signed_in() {
        auto w = make(TOKEN, 100200300);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so can't be used in a
        // function that returns a window. After a timeout the caller still gets the window and its
        // own checks run.
        EXPECT_TRUE(wait_for([&] { return settings_done(*w); }));
        return w;
    }

    TempHome home_;
    standin::StandinServer server_;
};

// ---- session restore -------------------------------------------------------

TEST_F(AuthTest, AcceptedTokenRestoresTheSessionThenLoadsModelsAndSettings) {
    // The handler holds the gate by reference and the server outlives this body. w.reset() below
    // waits for the workers, so no request can reach the handler once the gate is gone.
    Gate gate;
    // The restore's first call hangs here until the StatusRecord is attached, which makes the
    // exact list of status texts below repeatable. The answer's id, 100200300, differs from the 42
    // given to the window, so the account line shows which of the two wins.
    server_.set_handler("GET", routes::AUTH_ME, [&](const standin::RecordedRequest&) {
        gate.wait();
        return standin::Response::json({{"chat_id", 100200300}, {"remaining_tokens", 150.0}});
    });
    // These values differ from what settings_answer() gives by default, so the checks below can't
    // pass on defaults: the mode is the last of three, the prompt is not custom and the web
    // channel is off.
    server_.set_route("GET", SETTINGS,
                      standin::Response::json(settings_answer(
                          {{"output_mode", "no_memory"},
                           {"is_custom_prompt", false},
                           {"targets", {{"desktop", true}, {"web", false}, {"telegram", true}}}})));
    auto w = make(TOKEN, 42);
    StatusRecord statuses(*w);
    gate.open();
    ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));

    // An exact list: the settings load writes to the pane but adds no status text of its own.
    EXPECT_EQ(statuses.texts, (QStringList{"Сессия восстановлена", "Модели загружены"}));
    const QStringList lines = pane(*w);
    for (const char* line : {"Аккаунт ID 100200300", "Каналы: desktop, telegram",
                             "Режим: no_memory", "Промпт: по умолчанию"}) {
        EXPECT_TRUE(lines.contains(line)) << line << "\n" << w->log->toPlainText().toStdString();
    }
    EXPECT_EQ(w->account_lbl->text(), "Вход: ID 100200300 · 150 кред.");

    // The service's list has four models and the built-in one five. Other tests rely on that
    // difference to tell which list a window is showing.
    ASSERT_EQ(w->model_combo->count(), 4);
    EXPECT_EQ(w->model_combo->itemText(0), "GPT-5.4 (openai)");
    EXPECT_EQ(w->model_combo->itemText(3), "DeepSeek Chat");
    EXPECT_EQ(w->model_combo->currentData().toString(), "gpt_54");
    EXPECT_EQ(w->session().model_key(), "gpt_54");
    ASSERT_EQ(w->output_mode_combo->count(), 3);
    EXPECT_EQ(w->output_mode_combo->currentText(), "Без памяти");
    EXPECT_EQ(w->session().output_mode(), "no_memory");

    EXPECT_TRUE(w->target_desktop_cb->isChecked());
    EXPECT_FALSE(w->target_web_cb->isChecked());
    EXPECT_TRUE(w->target_tg_cb->isChecked());
    EXPECT_EQ(w->targets(), (DeliveryTargets{true, false, true}));
    EXPECT_EQ(w->settings().system_prompt(), "Active prompt");
    // Storage is "desktop" here and the temporary home has no roles in it, so the list is the
    // built-in roles and nothing more.
    EXPECT_EQ(w->settings().roles().size(), list_builtin_roles().size());

    w.reset();  // waits for every worker
    // The three loads follow one another, with the account first, so a refused token stops the
    // window before it asks for models or settings.
    EXPECT_EQ(request_lines(server_),
              (std::vector<std::string>{"GET /api/auth/me", "GET /api/hintwell/models",
                                        "GET /api/hintwell/settings"}));
    for (const auto& r : server_.requests())
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + TOKEN) << r.path;
}

// Whoever makes the window connects to it before the restore reports, however
// long the GUI thread takes before its event loop turns.
TEST_F(AuthTest, RestoreWaitsForTheEventLoopSoNoReportIsMissed) {
    // Built without make(), which would turn the event loop and so start the restore that this
    // test wants to see waiting.
    auto w = std::make_unique<AuthProbe>(server_.url(), TOKEN, 100200300);
    // The GUI thread sleeps without handling events. A worker started by the constructor would
    // have had 300 ms to reach the server over loopback, and the check below would see its
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server_.requests(routes::AUTH_ME).empty())
        << "the restore ran before the window was handed over";
    StatusRecord statuses(*w);
    ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
    EXPECT_TRUE(statuses.contains("Сессия восстановлена"))
        << statuses.texts.join(" | ").toStdString();
}

TEST_F(AuthTest, RejectedTokenAtStartSignsOutAndDeletesTheSession) {
    // The window gets its token as an argument, not from this file. The file is written so that
    // there is something for the refusal to delete.
    save_session(server_.url(), "expired-token", 77);
    ASSERT_TRUE(fs::exists(session_file()));
    auto w = make("expired-token", 77);
    ASSERT_TRUE(
        wait_for([&] { return w->status_lbl->text() == "Сессия истекла — войдите снова"; }));

    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(w->account_lbl->text(), SIGNED_OUT);
    EXPECT_TRUE(w->login_btn->isEnabled());
    EXPECT_TRUE(w->code_edit->isEnabled());
    EXPECT_FALSE(w->logout_btn->isEnabled());
    // The token is dropped from the client as well as from disk; otherwise later calls would still
    // carry the refused one.
    EXPECT_EQ(w->service().token(), "");
    EXPECT_EQ(w->model_combo->count(), 5) << "the built-in model list stays";

    w.reset();
    // A refusal ends the start-up at once: no models, no settings, and no sign-out call for a
    // token that the service has already turned down.
    EXPECT_EQ(request_lines(server_), (std::vector<std::string>{"GET /api/auth/me"}));
}

// Only a refused token may cost the user the session. A connection error or a 503 says nothing
// about the token, so both the file and the signed-in state have to outlast them. The blocks below
// take one of these failures each.
TEST_F(AuthTest, OtherFailuresAtStartKeepTheSavedToken) {
    {
        // Unreachable: only the log line; status and account line stay.
        const std::string dead = dead_address();
        save_session(dead, TOKEN, 4242);
        auto w = make(TOKEN, 4242, dead);
        // "Готово", or on Windows what holds of the hiding from screen share.
        const QString at_start = w->status_lbl->text();
        // The rest of this line is the network layer's own text, so just the prefix is compared.
        ASSERT_TRUE(wait_for([&] { return pane_has_prefix(*w, "Сессия err: "); }));
        EXPECT_EQ(w->account_lbl->text(), "Вход: ID 4242");
        EXPECT_EQ(w->status_lbl->text(), at_start);
#if !defined(_WIN32)
        EXPECT_EQ(at_start, "Готово");
#endif
        EXPECT_TRUE(fs::exists(session_file()));
        EXPECT_EQ(w->model_combo->count(), 5);
        // Still treated as signed in, so the button stays locked although the service could not be
        // asked.
        EXPECT_FALSE(w->login_btn->isEnabled());
    }
    {
        // Another refusal: its message in the status line and after "Сессия: ".
        server_.set_route("GET", routes::AUTH_ME,
                          standin::Response::json({{"detail", "Сервис на обслуживании"}}, 503));
        auto w = make(TOKEN, 4242);
        ASSERT_TRUE(wait_for([&] { return pane(*w).contains("Сессия: Сервис на обслуживании"); }));
        EXPECT_EQ(w->status_lbl->text(), "Сервис на обслуживании");
        EXPECT_EQ(w->account_lbl->text(), "Вход: ID 4242");
        EXPECT_EQ(w->service().token(), TOKEN);
        w.reset();
        // The first block's window talked to the dead address, so the server has seen just this
        // window's one call. Models and settings aren't asked for after a failed account check.
        EXPECT_EQ(request_lines(server_), (std::vector<std::string>{"GET /api/auth/me"}));
    }
}

// ---- sign-in ---------------------------------------------------------------

TEST_F(AuthTest, SignInWithACodeSavesTheSessionProtectedAndLoadsTheSettings) {
    auto w = make("");
    ASSERT_TRUE(wait_for([&] { return started_signed_out(*w); }));
    StatusRecord statuses(*w);
    // The blanks are taken out before sending: the body checked below holds "123456".
    w->code_edit->setText("12 34 56");
    w->login_btn->click();
    // Checked right after click() with no wait: the lock is set inside the click, before a worker
    // can report. The code field stays enabled, which is why a Return can still come and has to be
    // ignored.
    EXPECT_FALSE(w->login_btn->isEnabled());
    EXPECT_TRUE(w->code_edit->isEnabled());
    emit w->code_edit->returnPressed();  // Return while signing in starts nothing more
    ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));

    // A second sign-in started by the Return would show up here as another "Вход…", and below as a
    // second verify request.
    EXPECT_EQ(statuses.texts, (QStringList{"Вход…", "Вход выполнен", "Модели загружены"}));
    EXPECT_TRUE(pane(*w).contains("Вошли как ID 100200300"));
    EXPECT_EQ(w->account_lbl->text(), "Вход: ID 100200300 · 150 кред.");
    EXPECT_TRUE(w->code_edit->text().isEmpty());
    EXPECT_FALSE(w->code_edit->isEnabled());
    EXPECT_FALSE(w->login_btn->isEnabled());
    EXPECT_TRUE(w->logout_btn->isEnabled());

    // Saved with the token protected, never in the clear.
    const std::string saved = file_text(session_file());
    const auto doc = nlohmann::json::parse(saved);
    EXPECT_FALSE(doc.value("token_protected", std::string()).empty());
    EXPECT_FALSE(doc.contains("token"));
    EXPECT_EQ(saved.find(TOKEN), std::string::npos);
    // Reads the file back through the same store that a restart would use, which shows that the
    // protected token can be recovered and not just that it is hidden.
    const SessionFile back = load_session();
    EXPECT_EQ(back.token, TOKEN);
    EXPECT_EQ(back.api_base, server_.url());
    // The stored id is optional JSON. An absent one becomes JSON null here, which
    // chat_id_from_json() turns into an empty optional, so the comparison works without a separate
    // check for presence.
    EXPECT_EQ(chat_id_from_json(back.chat_id.value_or(nullptr)), 100200300);

    w.reset();
    const auto requests = server_.requests();
    ASSERT_EQ(request_lines(server_),
              (std::vector<std::string>{"POST /api/auth/verify", "GET /api/auth/me",
                                        "GET /api/hintwell/models", "GET /api/hintwell/settings"}));
    EXPECT_EQ(requests[0].json(), (ordered_json{{"code", "123456"}}));
    // Starts at 1 because request 0 is the code exchange, made before there is a token to send.
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + TOKEN);
}

// The id in the code's answer comes first; the account's answer fills in when that has none. The
// four cases also cover how odd forms of the id, the token and the credit balance are read.
TEST_F(AuthTest, SignInTakesTheChatIdFromTheCodeAnswerThenTheAccount) {
    struct Case {
        ordered_json verify;
        ordered_json me;
        const char* account;
        const char* log;
        // The id expected in the session file afterwards; empty when neither answer had one.
        std::optional<std::int64_t> saved;
    };
    // In order: no id in the first answer, so 555 comes from the account; the string "777" is read
    // as a number and beats 555, and with no balance the credit part is left out; blanks around
    // the token are trimmed, and a balance of "2000000" prints with six significant digits as
    // 2e+06; an id of 0 is logged and saved as 0, yet the account line shows it as no id.
    const Case cases[] = {
        {{{"token", TOKEN}},
         {{"chat_id", 555}, {"remaining_tokens", 12.5}},
         "Вход: ID 555 · 12.5 кред.",
         "Вошли как ID 555",
         555},
        {{{"token", TOKEN}, {"chat_id", "777"}},
         {{"chat_id", 555}},
         "Вход: ID 777",
         "Вошли как ID 777",
         777},
        {{{"token", " " + std::string(TOKEN) + " "}},
         {{"remaining_tokens", "2000000"}},
         "Вход: сессия активна · 2e+06 кред.",
         "Вошли как ID —",
         std::nullopt},
        {{{"token", TOKEN}, {"chat_id", 0}},
         {{"remaining_tokens", 150}},
         "Вход: сессия активна · 150 кред.",
         "Вошли как ID 0",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        // A home for each case, so that the session saved by the case before can't be what
        // load_session() finds. It is declared before the window and therefore outlives it.
        TempHome home;
        server_.reset_routes();
        server_.set_route("POST", routes::AUTH_VERIFY, standin::Response::json(c.verify));
        server_.set_route("GET", routes::AUTH_ME, standin::Response::json(c.me));
        auto w = make("");
        w->code_edit->setText("123456");
        w->login_btn->click();
        // The settings are the last thing loaded after a sign-in, so by now the session has been
        // saved and the account line is final.
        ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
        EXPECT_EQ(w->account_lbl->text(), c.account);
        EXPECT_TRUE(pane(*w).contains(c.log));
        EXPECT_EQ(w->service().token(), TOKEN);
        EXPECT_EQ(chat_id_from_json(load_session().chat_id.value_or(nullptr)), c.saved);
    }
}

// Whatever the stage at which a sign-in fails, nothing may be saved and the controls must be
// usable again. The request count shows how far each attempt got.
TEST_F(AuthTest, FailedSignInStaysSignedOutAndUnlocks) {
    struct Case {
        const char* code;
        // An empty optional leaves the server's usual answer in place for that call.
        std::optional<standin::Response> verify;
        std::optional<standin::Response> me;
        QString status;  // empty: any
        QString log;     // a prefix
        // 0 when the code is turned down before sending, 1 when the code exchange fails, 2 when
        // the account check after it does.
        std::size_t requests;
    };
    // "12345" has five digits and isn't sent. "654321" has the right form but isn't the server's
    // code. A missing token and one of blanks are the same error. A 401 from the account check
    // fails the sign-in although a token had been issued. An HTML page with status 200 isn't JSON,
    // so it lands under "Вход err: " with a parser message that isn't pinned down.
    const Case cases[] = {
        {"12345", {}, {}, "Код должен быть из 6 цифр", "Вход: Код должен быть из 6 цифр", 0},
        {"654321",
         {},
         {},
         "Неверный или просроченный код",
         "Вход: Неверный или просроченный код",
         1},
        {"123456",
         standin::Response::json({{"chat_id", 1}}),
         {},
         "Сервер не вернул token",
         "Вход: Сервер не вернул token",
         1},
        {"123456",
         standin::Response::json({{"token", "   "}}),
         {},
         "Сервер не вернул token",
         "Вход: Сервер не вернул token",
         1},
        {"123456",
         {},
         standin::Response::json({{"detail", "Not authenticated"}}, 401),
         "Not authenticated",
         "Вход: Not authenticated",
         2},
        {"123456",
         standin::Response::text("<html>busy</html>", 200, "text/html"),
         {},
         "",
         "Вход err: ",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log.toStdString());
        TempHome home;
        server_.reset_routes();
        // The server is shared by the cases, and the count at the end must cover this one alone.
        server_.clear_requests();
        if (c.verify)
            server_.set_route("POST", routes::AUTH_VERIFY, *c.verify);
        if (c.me)
            server_.set_route("GET", routes::AUTH_ME, *c.me);
        auto w = make("");
        ASSERT_TRUE(wait_for([&] { return started_signed_out(*w); }));
        w->code_edit->setText(c.code);
        w->login_btn->click();
        ASSERT_TRUE(wait_for([&] { return pane_has_prefix(*w, c.log); }))
            << w->log->toPlainText().toStdString();
        // Waited for separately, because the log line and the unlocking need not come in the same
        // turn of the event loop.
        ASSERT_TRUE(wait_for([&] { return w->login_btn->isEnabled(); }));
        if (!c.status.isEmpty()) {
            EXPECT_EQ(w->status_lbl->text(), c.status);
        }
        // Covers the case with no fixed status: whatever the text is, the progress message must
        // not be left standing.
        EXPECT_NE(w->status_lbl->text(), "Вход…");
        EXPECT_TRUE(w->code_edit->isEnabled());
        EXPECT_FALSE(w->logout_btn->isEnabled());
        EXPECT_EQ(w->account_lbl->text(), SIGNED_OUT);
        EXPECT_FALSE(fs::exists(session_file()));
        // Waits for the workers, so a late request would still be in the count below.
        w.reset();
        EXPECT_EQ(server_.requests().size(), c.requests);
    }
}

TEST_F(AuthTest, SignInWithTheServiceUnreachable) {
    auto w = make("", std::nullopt, dead_address());
    ASSERT_TRUE(wait_for([&] { return started_signed_out(*w); }));
    w->code_edit->setText("123456");
    w->login_btn->click();
    ASSERT_TRUE(wait_for([&] { return pane_has_prefix(*w, "Вход err: "); }));
    ASSERT_TRUE(wait_for([&] { return w->login_btn->isEnabled(); }));
    // The failure's message is the same in both places: the status line has it bare, the pane with
    // "Вход err: " in front. The message itself depends on the platform, so the two are compared
    // with each other.
    const QString line = pane(*w).filter("Вход err: ").front();
    EXPECT_EQ("Вход err: " + w->status_lbl->text(), line);
    EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AuthTest, SignInNeedsAnAddressAndACode) {
    auto w = make("");
    ASSERT_TRUE(wait_for([&] { return started_signed_out(*w); }));
    w->base_edit->setText(" / ");  // nothing left once trimmed of blanks and slashes
    w->code_edit->setText("123456");
    w->login_btn->click();
    // No wait is needed: empty input is refused inside the click, before a worker is started, and
    // the button stays enabled.
    EXPECT_EQ(w->status_lbl->text(), "Укажите API URL");
    EXPECT_TRUE(w->login_btn->isEnabled());

    w->base_edit->setText(QString::fromStdString(server_.url()));
    w->code_edit->setText("  ");
    w->login_btn->click();
    EXPECT_EQ(w->status_lbl->text(), "Введите код из бота");
    EXPECT_TRUE(w->login_btn->isEnabled());

    w.reset();
    // Counted after the window is gone, so this covers start-up as well: without a token, and with
    // both sign-ins refused locally, nothing is sent.
    EXPECT_EQ(server_.hit_count(), 0u);
}

// ---- sign-out --------------------------------------------------------------

TEST_F(AuthTest, SignOutTellsTheServiceAndClearsTheSession) {
    // signed_in() doesn't write a session file itself, so one is put there for the sign-out to
    // delete.
    save_session(server_.url(), TOKEN, 100200300);
    auto w = signed_in();
    // Drops the start-up calls from the record, which leaves the sign-out as the one request to
    // compare.
    server_.clear_requests();
    w->logout_btn->click();
    ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "Вышли из аккаунта"; }));

    EXPECT_TRUE(pane(*w).contains("Сессия очищена"));
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(w->account_lbl->text(), SIGNED_OUT);
    EXPECT_TRUE(w->login_btn->isEnabled());
    EXPECT_TRUE(w->code_edit->isEnabled());
    EXPECT_FALSE(w->logout_btn->isEnabled());
    EXPECT_EQ(w->account_view().chat_id, std::nullopt);
    EXPECT_EQ(w->model_combo->count(), 4) << "the loaded models stay";

    w.reset();
    const auto requests = server_.requests();
    ASSERT_EQ(request_lines(server_), (std::vector<std::string>{"POST /api/auth/logout"}));
    // The token has to stay available until this call is built; clearing it first would send a
    // sign-out the service can't match to a session.
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + TOKEN);
}

// Signing out in mid-listening has an order to keep: stop the capture, let it hand over the
// unfinished utterance, upload that, and then tell the service. The other way round the upload
// would go out with a token that is already signed out.
TEST_F(AuthTest, SignOutWhileListeningStopsTheCaptureAndDeliversItsLastUtterance) {
    // A capture on a fake line input, fed with speech that has not ended yet.
    Fakes fakes;
    // With loopback unavailable, the line input is the one source the fakes offer.
    fakes.loopback->is_available = false;
    fakes.standard->listing.devices = {std_device(0, "Line In", 1, 1)};
    fakes.standard->default_rates[0] = 16000.0;
    // The callbacks below run on the capture's side while the test thread reads the counters,
    // hence the lock here and the atomic for the levels.
    std::mutex mutex;
    int utterances = 0;
    std::atomic<int> levels{0};
    ListeningParts parts;
    // The session's own hand-overs, counted on their way.
    parts.capture_factory = [&](CaptureSettings settings, ChunkCallback on_chunk,
                                LevelCallback on_level) -> std::unique_ptr<CaptureHandle> {
        // Wraps the session's callbacks: each hand-over is counted and then passed on, so the
        // window behaves as usual. The callbacks are captured by value because the factory's
        // parameters end when it returns; the counters are captured by reference and outlive the
        // window, which is declared after them.
        return std::make_unique<LoopbackCaptureHandle>(std::make_unique<LoopbackCapture>(
            std::move(settings),
            [&, on_chunk](std::string wav, double rms) {
                {
                    // The lock covers the count alone and is released before the session's
                    // callback runs, so no session code is executed under the test's mutex.
                    std::lock_guard lock(mutex);
                    ++utterances;
                }
                on_chunk(std::move(wav), rms);
            },
            [&, on_level](double rms) {
                ++levels;
                on_level(rms);
            },
            fakes.backends()));
    };
    auto w = std::make_unique<AuthProbe>(server_.url(), TOKEN, 100200300, std::move(parts));
    ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
    ASSERT_TRUE(w->session().start_listening(std::string("in:0")));
    ASSERT_TRUE(wait_for([&] { return w->session().listening(); }));
    FloatSink sink;
    {
        // The sink is copied under the fake's own lock, since the fake's state is shared with the
        // capture. The copy is then called without the lock.
        std::lock_guard lock(fakes.audio->mutex);
        sink = fakes.audio->float_sink;
    }
    // 1600 samples at 16000 Hz are 100 ms, so the ten blocks make one second of steady sound. No
    // silence follows, so the utterance is still open when the user signs out.
    std::vector<float> loud(1600, 0.1f);
    for (int i = 0; i < 10; ++i)
        sink.fn(sink.context, loud.data(), 1600, 1, 0);
    // One level is reported for each block. Signing out before ten have arrived could cut the
    // utterance short or leave none to deliver.
    ASSERT_TRUE(wait_for([&] { return levels >= 10; })) << "the collector has every block";
    ASSERT_TRUE(wait_for([&] { return w->listen_btn->text() == "Стоп"; }));

    w->logout_btn->click();
    // Checked with no wait in between: the capture is stopped and its last utterance handed over
    // before click() returns. What follows later is the upload and the sign-out call.
    EXPECT_EQ(w->listen_btn->text(), "Слушать");
    EXPECT_FALSE(w->session().listening());
    EXPECT_EQ(fakes.audio->streams(), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(utterances, 1);
    }
    ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "Вышли из аккаунта"; }));
    // The last utterance went out while the account was still signed in.
    const auto lines = request_lines(server_);
    const auto upload = std::find(lines.begin(), lines.end(), "POST /api/hintwell/transcribe");
    const auto logout = std::find(lines.begin(), lines.end(), "POST /api/auth/logout");
    ASSERT_NE(upload, lines.end());
    ASSERT_NE(logout, lines.end());
    // Both iterators point into the same vector, so the smaller one is the earlier request. The
    // two checks above come first because an end() here would say nothing about order.
    EXPECT_LT(upload, logout);
}

// ---- secrets -----------------------------------------------------------------

TEST_F(AuthTest, TokenAndCodeNeverShowInLogsPaneOrStateFiles) {
    // Long, unusual values, so that a match in a log or a file can't be a coincidence. They need a
    // server of their own, since the fixture's one accepts the usual token and code.
    const std::string token = "tok-5f1c9e7a2b-SECRET";
    const std::string code = "864209";
    standin::Options options;
    options.token = token;
    options.code = code;
    standin::StandinServer server(options);
    // Made before the first window, so that the log of both windows is captured from their start.
    LogCapture logs;
    QString panes;

    {
        auto w = make("", std::nullopt, server.url());
        w->code_edit->setText(QString::fromStdString(code));
        w->login_btn->click();
        ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
        ASSERT_EQ(w->status_lbl->text(), "Модели загружены");
        // Copied while the window still exists; the pane's text goes with it.
        panes += w->log->toPlainText();
    }
    {
        // Restored from the saved session, then signed out.
        const SessionFile saved = load_session();
        // The check also guards the dereference below, as the token is optional. Taking it from
        // the file sends the second window through the restore with a token that was protected and
        // read back.
        ASSERT_EQ(saved.token, token);
        auto w = make(*saved.token, 100200300, server.url());
        ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
        ASSERT_TRUE(pane(*w).contains("Аккаунт ID 100200300"));
        w->logout_btn->click();
        ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "Вышли из аккаунта"; }));
        panes += w->log->toPlainText();
    }
    // Makes sure that the run included the sign-out call, which carries the token, before the
    // traces are searched.
    ASSERT_EQ(server.requests(routes::AUTH_LOGOUT).size(), 1u);

    // Runs after both windows are gone, so text written while they closed is searched too. By now
    // the sign-out has deleted the session file; that file's own contents are checked in the
    // sign-in test.
    for (const std::string& secret : {token, code}) {
        EXPECT_FALSE(logs.contains(secret)) << secret;
        EXPECT_FALSE(panes.contains(QString::fromStdString(secret))) << secret;
        for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(file_text(entry.path()).find(secret), std::string::npos)
                    << entry.path() << " holds " << secret;
            }
        }
    }
}

// ---- settings load -----------------------------------------------------------

TEST_F(AuthTest, PromptStateFromTheSettingsAnswer) {
    // The last resort when the service sends no usable default. It is trimmed here because the
    // window trims what it shows.
    const std::string builtin = trim(HINTWELL_ADDENDUM);
    struct Case {
        ordered_json changes;
        std::string system;
        std::string fallback;
    };
    // The system prompt falls back to the default one, and the default to the built-in text; a
    // value of blanks counts as absent. So "" with "  Default D \n" gives "Default D" for both,
    // while " Mine " with an empty default gives "Mine" and leaves the built-in text as the
    // default.
    const Case cases[] = {
        {{{"system_prompt", ""}, {"default_prompt", "  Default D \n"}}, "Default D", "Default D"},
        {{{"system_prompt", removed()}, {"default_prompt", removed()}}, builtin, builtin},
        {{{"system_prompt", " Mine "}, {"default_prompt", ""}}, "Mine", builtin},
        {{{"system_prompt", "   "}, {"default_prompt", "D"}}, "D", "D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes.dump());
        server_.set_route("GET", SETTINGS, standin::Response::json(settings_answer(c.changes)));
        auto w = signed_in();
        EXPECT_EQ(w->settings().system_prompt(), c.system);
        EXPECT_EQ(w->settings().default_prompt(), c.fallback);
    }
}

TEST_F(AuthTest, PromptLengthLimitFromTheSettingsAnswer) {
    // A number in a string is read after trimming, and a fraction is cut off: 9000.9 gives 9000.
    // What is not a positive number, and 1e12, which doesn't fit an int, gives 8000. 12000 shows
    // that the limit may be above that default.
    const std::pair<ordered_json, int> cases[] = {
        {12000, 12000}, {" 9000 ", 9000}, {9000.9, 9000}, {"letters", 8000}, {{1, 2}, 8000},
        {0, 8000},      {nullptr, 8000},  {-5, 8000},     {1e12, 8000},      {removed(), 8000},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        server_.set_route("GET", SETTINGS,
                          standin::Response::json(settings_answer({{"prompt_max_len", value}})));
        auto w = signed_in();
        EXPECT_EQ(w->settings().prompt_max_len(), expected);
        // An unusable limit must not end the load half way: the prompt line, written as the load's
        // last step, still appears.
        EXPECT_TRUE(pane(*w).contains("Промпт: свой (кастомный)"));
    }
}

// Filling in the check boxes looks to Qt like a change, just as a click does. The window has to
// tell the two apart, or each load would write the settings straight back to the service.
TEST_F(AuthTest, ChannelsFromTheSettingsAnswerAreSetWithoutASave) {
    struct Case {
        ordered_json targets;
        DeliveryTargets expected;
        const char* log;  // null: nothing logged
    };
    // A missing or null block turns the three channels on, and so does a flag left out of a block.
    // Flags are read by truth value: 0 is off, "yes" is on. A block that isn't an object leaves
    // the channels as they were, which in a new window is on, and logs nothing.
    const Case cases[] = {
        {removed(), {true, true, true}, "Каналы: desktop, web, telegram"},
        {nullptr, {true, true, true}, "Каналы: desktop, web, telegram"},
        {{{"web", false}}, {true, false, true}, "Каналы: desktop, telegram"},
        {{{"desktop", 0}, {"web", "yes"}, {"telegram", false}},
         {false, true, false},
         "Каналы: web"},
        {"everywhere", {true, true, true}, nullptr},
        {{1, 2}, {true, true, true}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets.dump());
        server_.clear_requests();
        server_.set_route("GET", SETTINGS,
                          standin::Response::json(settings_answer({{"targets", c.targets}})));
        auto w = signed_in();
        EXPECT_EQ(w->targets(), c.expected);
        EXPECT_EQ(w->target_desktop_cb->isChecked(), c.expected.desktop);
        EXPECT_EQ(w->target_web_cb->isChecked(), c.expected.web);
        EXPECT_EQ(w->target_tg_cb->isChecked(), c.expected.telegram);
        if (c.log) {
            EXPECT_TRUE(pane(*w).contains(c.log)) << w->log->toPlainText().toStdString();
        } else {
            EXPECT_FALSE(pane_has_prefix(*w, "Каналы"));
        }
        // A save started by the load would run on a worker. Waiting for the workers first means it
        // would be recorded by the time the requests are counted.
        w.reset();
        EXPECT_TRUE(puts(server_).empty());
    }
}

TEST_F(AuthTest, RolesStorageFromTheSettingsAnswer) {
    // The id prefix and title tell this role from the one stored locally, so the last entry of the
    // list shows which store was used.
    const ordered_json service_role = {{"id", "api:7"}, {"title", "Сервисная"}, {"prompt", "P7"}};
    struct Case {
        ordered_json changes;
        std::string storage;
        std::size_t own;  // own roles after the built-in ones
        // "local" is a marker for the id that create_local_role() returns, which isn't known when
        // the table is written.
        std::string own_id;
    };
    // Two forms of the roles block: one names its storage, the other leaves it to the top-level
    // member.
    const ordered_json block_api = {{"custom", {service_role}}, {"roles_storage", "api"}};
    const ordered_json block_plain = {{"custom", {service_role}}};
    // The top-level value wins over the block's, and the block's is used when the top level has
    // none. Case doesn't matter, so "API" is api, but blanks aren't trimmed: " api" is unknown and
    // becomes desktop even though the block says api. With api storage and no block there are no
    // own roles, since local ones belong to desktop storage.
    const Case cases[] = {
        {{{"roles_storage", "API"}, {"roles", block_plain}}, "api", 1, "api:7"},
        {{{"roles_storage", " api"}, {"roles", block_api}}, "desktop", 1, "local"},
        {{{"roles_storage", removed()}, {"roles", block_api}}, "api", 1, "api:7"},
        {{{"roles_storage", removed()}, {"roles", removed()}}, "desktop", 1, "local"},
        {{{"roles_storage", "api"}, {"roles", removed()}}, "api", 0, ""},
        {{{"roles_storage", "Desktop"}, {"roles", block_api}}, "desktop", 1, "local"},
        // false, 0, "" and [] are no roles block: the storage step still runs.
        {{{"roles_storage", "desktop"}, {"roles", false}}, "desktop", 1, "local"},
        {{{"roles_storage", "api"}, {"roles", 0}}, "api", 0, ""},
        {{{"roles_storage", removed()}, {"roles", ""}}, "desktop", 1, "local"},
        {{{"roles_storage", "desktop"}, {"roles", ordered_json::array()}}, "desktop", 1, "local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes.dump());
        // Must exist before the local role is created, so that the role is written to this case's
        // home and the next case starts with none.
        TempHome home;
        const Role local = create_local_role("Локальная", "Local prompt");
        server_.set_route("GET", SETTINGS, standin::Response::json(settings_answer(c.changes)));
        auto w = signed_in();
        EXPECT_EQ(w->settings().storage(), c.storage);
        // The choice is also written to the preferences, where a later start finds it if the
        // settings can't be loaded.
        EXPECT_EQ(get_roles_storage_pref(), c.storage);
        const auto cache = w->settings().roles();
        const std::size_t builtin = list_builtin_roles().size();
        // The built-in roles come first and the own ones after them, so front() and back() below
        // look at one of each kind. ASSERT, because back() means nothing if the count is wrong.
        ASSERT_EQ(cache.size(), builtin + c.own);
        EXPECT_EQ(cache.front().id, list_builtin_roles().front().id);
        if (c.own) {
            EXPECT_EQ(cache.back().id, c.own_id == "local" ? local.id : c.own_id);
        }
    }
}

TEST_F(AuthTest, RolesBlockOfAnotherTypeChangesNothing) {
    // The preference is set to the value that isn't the default, so "api" below shows that it was
    // left alone and not reset to desktop.
    save_prefs({{"roles_storage", "api"}});
    server_.set_route("GET", SETTINGS,
                      standin::Response::json(settings_answer({{"roles", "junk"}})));
    auto w = signed_in();
    EXPECT_EQ(w->settings().storage(), "api");
    EXPECT_EQ(w->settings().new_role_default_prompt(), default_new_role_prompt());
    // Not even the built-in roles are there: the whole roles step is skipped for "junk", unlike
    // for an empty string, which counts as no block. The rest of the answer is still used, as the
    // prompt line shows.
    EXPECT_TRUE(w->settings().roles().empty());
    EXPECT_TRUE(pane(*w).contains("Промпт: свой (кастомный)"));

    // A block without its own new-role prompt gets the built-in one; with one, that.
    server_.set_route("GET", SETTINGS, standin::Response::json(settings_answer()));
    // The new window is built and loaded before the assignment destroys the old one, so for a
    // moment both exist and share the temporary home.
    w = signed_in();
    EXPECT_EQ(w->settings().new_role_default_prompt(), "New role prompt");
}

TEST_F(AuthTest, FailedSettingsLoadFallsBackToTheBuiltInRoles) {
    for (const char* storage : {"api", "desktop"}) {
        SCOPED_TRACE(storage);
        TempHome home;
        // With no answer from the service, this saved preference alone decides where the roles are
        // taken from.
        save_prefs({{"roles_storage", storage}});
        create_local_role("Локальная", "Local prompt");
        server_.set_route("GET", SETTINGS, standin::Response::text("down for a bit", 500));
        LogCapture logs;
        auto w = signed_in();
        EXPECT_TRUE(pane(*w).contains("Режимы: fallback (HTTP 500: down for a bit)"))
            << w->log->toPlainText().toStdString();
        EXPECT_TRUE(logs.contains("settings fetch failed: HTTP 500: down for a bit"));
        // Own roles kept on the service can't be had when it fails, so api gives none. With
        // desktop storage the local role created above is still listed.
        const std::size_t own = std::string(storage) == "api" ? 0 : 1;
        EXPECT_EQ(w->settings().roles().size(), list_builtin_roles().size() + own);
        // These come from the built-in list of modes, since the failed answer brought none.
        EXPECT_EQ(w->output_mode_combo->count(), 3);
        EXPECT_EQ(w->model_combo->count(), 4) << "the models did load";
    }
}

// ---- models ------------------------------------------------------------------

TEST_F(AuthTest, ModelListRefill) {
    auto w = make("");
    // Entries with a missing or empty key are dropped, so four of the six stay. The label is the
    // display name, or the key when that is absent or empty; a non-empty api_type follows in
    // brackets, as in "Model C (x-api)".
    const nlohmann::json models = {
        {{"key", "a"}, {"display_name", "Model A"}},
        {{"display_name", "Without key"}},
        {{"key", "b"}},
        {{"key", "c"}, {"display_name", "Model C"}, {"api_type", "x-api"}},
        {{"key", ""}, {"display_name", "Empty key"}},
        {{"key", "gpt_54"}, {"display_name", ""}, {"api_type", ""}},
    };
    w->_set_models(models, "c");
    QStringList labels;
    for (int i = 0; i < w->model_combo->count(); ++i)
        labels << w->model_combo->itemText(i);
    EXPECT_EQ(labels, (QStringList{"Model A", "b", "Model C (x-api)", "gpt_54"}));
    EXPECT_EQ(w->model_combo->currentData().toString(), "c");

    struct Case {
        nlohmann::json models;
        QString preferred;
        QString selected;
    };
    // Has no "gpt_54", so the choice has to go on to the step after that default.
    const nlohmann::json without_default = {{{"key", "m1"}}, {{"key", "m2"}}};
    // The preferred key is chosen if it is listed, else "gpt_54", else the first entry. The cases
    // share one window and their order matters: the fourth gives no preference and keeps "m2"
    // because the third selected it. An empty list leaves the session with an empty key.
    const Case cases[] = {
        {models, "missing", "gpt_54"},
        {without_default, "missing", "m1"},
        {without_default, "m2", "m2"},
        {without_default, "", "m2"},  // no preference: the key selected before stays
        {nlohmann::json::array(), "m1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred.toStdString());
        w->_set_models(c.models, c.preferred);
        EXPECT_EQ(w->model_combo->currentData().toString(), c.selected);
        EXPECT_EQ(w->session().model_key(), c.selected.toStdString());
    }
}

TEST_F(AuthTest, ModelsAnswerFromTheService) {
    {
        // "m2" is second in the list, so its selection shows that the service's default key was
        // followed and not simply the first entry taken.
        server_.set_route("GET", routes::MODELS,
                          standin::Response::json({{"models", {{{"key", "m1"}}, {{"key", "m2"}}}},
                                                   {"default_model_key", "m2"}}));
        auto w = signed_in();
        EXPECT_EQ(w->model_combo->count(), 2);
        EXPECT_EQ(w->model_combo->currentData().toString(), "m2");
    }
    {
        // A failed model list must not end the start-up: the built-in models stay selectable and
        // the settings are still asked for.
        server_.set_route("GET", routes::MODELS, standin::Response::text("nope", 502));
        LogCapture logs;
        auto w = signed_in();
        EXPECT_TRUE(pane(*w).contains("Модели: fallback (HTTP 502: nope)"));
        EXPECT_TRUE(logs.contains("models fetch failed: HTTP 502: nope"));
        EXPECT_EQ(w->model_combo->count(), 5) << "the built-in list stays";
        EXPECT_TRUE(pane_has_prefix(*w, "Промпт: ")) << "the settings still load";
    }
}

// ---- output mode -------------------------------------------------------------

TEST_F(AuthTest, OutputModeRefillNeverSavesAndAUsersChoiceSavesOnce) {
    auto w = signed_in();
    server_.clear_requests();

    const nlohmann::json modes = {{{"key", "one"}, {"label", "Первый"}},
                                  {{"label", "Без ключа"}},
                                  {{"key", "two"}, {"label", ""}},
                                  {{"key", "replace_memory"}, {"label", "Заменять"}}};
    struct Case {
        nlohmann::json modes;
        QString current;
        QString selected;
        int count;
    };
    // Three of the four modes have a key. A listed key is selected; an empty one gives
    // "replace_memory", although "two" was selected before; an unknown one gives the first entry.
    // With no modes the session's mode is empty too.
    const Case cases[] = {
        {modes, "two", "two", 3},
        {modes, "", "replace_memory", 3},
        {modes, "unknown", "one", 3},
        {nlohmann::json::array(), "two", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current.toStdString());
        w->_set_output_modes(c.modes, c.current);
        EXPECT_EQ(w->output_mode_combo->count(), c.count);
        EXPECT_EQ(w->output_mode_combo->currentData().toString(), c.selected);
        EXPECT_EQ(w->session().output_mode(), c.selected.toStdString());
    }
    w->_set_output_modes(modes, "two");
    // An empty label is replaced by the key. "two" is at index 1 because the entry without a key
    // was dropped before it.
    EXPECT_EQ(w->output_mode_combo->itemText(1), "two");

    // The user's choices: one refused by the service, then one it takes.
    w->output_mode_combo->setCurrentIndex(0);
    // "one" exists just in this test's list, so the service refuses it with a 422. The refusal is
    // reported in the pane and the selection is not rolled back.
    ASSERT_TRUE(wait_for([&] { return pane_has_prefix(*w, "Не сохранил режим: HTTP 422: "); }));
    EXPECT_EQ(w->output_mode_combo->currentData().toString(), "one") << "the list keeps it";
    // settings_answer() builds ordered JSON while the window takes the plain type; going through
    // text converts one to the other. The refill selects index 1, so that the choice of index 2
    // below is a real change and raises the signal.
    w->_set_output_modes(nlohmann::json::parse(settings_answer()["modes"].dump()),
                         "replace_memory");
    w->output_mode_combo->setCurrentIndex(2);
    ASSERT_TRUE(wait_for([&] { return pane(*w).contains("Сохранён режим: no_memory"); }));
    EXPECT_EQ(w->session().output_mode(), "no_memory");

    w.reset();
    const auto saves = puts(server_);
    // The refills above, six in all, added no saves: just the two choices made through the combo
    // box reached the service.
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0].json(), (ordered_json{{"output_mode", "one"}}));
    EXPECT_EQ(saves[1].json(), (ordered_json{{"output_mode", "no_memory"}}));
}

// A wheel over a setting the user has not clicked into scrolls the settings
// and changes nothing, on the service neither; once clicked into, it does.
TEST_F(AuthTest, TheWheelChangesOnlyASettingClickedInto) {
    auto w = signed_in();
    w->show();
    w->activateWindow();
    // A widget gets the keyboard focus only in an active window, and both the hasFocus() checks
    // and the behaviour under test depend on focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    server_.clear_requests();
    QScrollBar* settings_bar = w->chrome_scroll->verticalScrollBar();
    const auto wheel = [&](QWidget* target, int notches) {
        for (int i = 0; i < notches; ++i) {
            const QPointF at(target->width() / 2.0, target->height() / 2.0);
            // 120 units are one notch of a common wheel, and the minus sign turns it down. The
            // event goes straight to the target; if the target ignores it, Qt passes it on to the
            // parent, which is how the scroll area comes to move.
            QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(target, &event);
        }
        QCoreApplication::processEvents();
    };

    for (QComboBox* box : {w->model_combo, w->output_mode_combo, w->device_combo}) {
        SCOPED_TRACE(box->currentText().toStdString());
        // Back to the top for each box, so a value above 0 afterwards comes from this box's
        // notches and not from those before.
        settings_bar->setValue(0);
        const int before = box->currentIndex();
        wheel(box, 3);
        EXPECT_EQ(box->currentIndex(), before);
        EXPECT_FALSE(box->hasFocus());
        EXPECT_GT(settings_bar->value(), 0) << "the wheel scrolls the settings instead";
    }
    EXPECT_EQ(w->session().output_mode(), "replace_memory");

    // Stands for the user's click into the box. From here on the wheel belongs to it: one notch
    // down goes from "replace_memory" to the next entry, "no_memory".
    w->output_mode_combo->setFocus();
    ASSERT_TRUE(w->output_mode_combo->hasFocus());
    wheel(w->output_mode_combo, 1);
    EXPECT_EQ(w->output_mode_combo->currentData().toString(), "no_memory");
    ASSERT_TRUE(wait_for([&] { return pane(*w).contains("Сохранён режим: no_memory"); }));
    w.reset();
    const auto saves = puts(server_);
    // Also shows that the three notches over the unfocused mode box saved nothing.
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].json(), (ordered_json{{"output_mode", "no_memory"}}));
}

// ---- channels ----------------------------------------------------------------

TEST_F(AuthTest, ClearingTheLastChannelTurnsThisWindowBackOn) {
    // Whichever box is cleared last, the "Hintwell" box comes back.
    // 0: "Hintwell", 1: "Web", 2: "Telegram".
    const std::vector<std::vector<int>> orders = {{1, 2, 0}, {0, 1, 2}};
    // A fixed answer with the three channels on, so that the second window starts from the same
    // boxes whatever the first one saved.
    server_.set_route("GET", SETTINGS, standin::Response::json(settings_answer()));
    for (const auto& order : orders) {
        auto w = signed_in();
        server_.clear_requests();
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::array<QCheckBox*, 3> boxes{w->target_desktop_cb, w->target_web_cb,
                                                  w->target_tg_cb};
            boxes[order[i]]->setChecked(false);
            // Waiting for each save keeps their number and order fixed. Clearing the last box must
            // give exactly one more save, with the corrected flags, and not a second one for the
            // box that came back.
            ASSERT_TRUE(wait_for([&] { return puts(server_).size() == i + 1; }));
        }
        EXPECT_EQ(w->status_lbl->text(), "Нужен хотя бы один канал");
        EXPECT_TRUE(w->target_desktop_cb->isChecked());
        EXPECT_FALSE(w->target_web_cb->isChecked());
        EXPECT_FALSE(w->target_tg_cb->isChecked());
        EXPECT_EQ(w->targets(), (DeliveryTargets{true, false, false}));
        ASSERT_TRUE(wait_for([&] { return pane(*w).contains("Каналы сохранены: desktop"); }));

        w.reset();
        const auto saves = puts(server_);
        ASSERT_EQ(saves.size(), 3u);
        EXPECT_EQ(
            saves.back().json(),
            (ordered_json{{"output_mode", "replace_memory"},
                          {"targets", {{"desktop", true}, {"web", false}, {"telegram", false}}}}));
    }
}

TEST_F(AuthTest, ChannelChangeSavesAllThreeFlagsWithTheMode) {
    auto w = signed_in();
    // Moves the mode away from the one loaded, so that the saves below show that a channel change
    // sends the mode now selected.
    w->output_mode_combo->setCurrentIndex(0);  // saves the mode on its own
    ASSERT_TRUE(wait_for([&] { return pane(*w).contains("Сохранён режим: append_memory"); }));
    server_.clear_requests();
    // A queued answer serves one request, after which the usual route applies. The first change
    // therefore fails and the second is accepted.
    server_.queue_route("PUT", SETTINGS, standin::Response::text("no", 500));
    w->target_web_cb->setChecked(false);
    ASSERT_TRUE(wait_for([&] { return pane(*w).contains("Каналы: HTTP 500: no"); }));
    w->target_web_cb->setChecked(true);
    ASSERT_TRUE(
        wait_for([&] { return pane(*w).contains("Каналы сохранены: desktop, web, telegram"); }));

    w.reset();
    const auto saves = puts(server_);
    ASSERT_EQ(saves.size(), 2u);
    // The refused request carried the full state too: the flags the user didn't touch go along, so
    // a save doesn't depend on an earlier one having got through.
    EXPECT_EQ(saves[0].json(),
              (ordered_json{{"output_mode", "append_memory"},
                            {"targets", {{"desktop", true}, {"web", false}, {"telegram", true}}}}));
}

// The rule that one channel stays on is applied in the window itself and holds without an account.
// The changes, and that of the mode, must not turn into requests.
TEST_F(AuthTest, ChannelChangesWhileSignedOutStayLocal) {
    auto w = make("");
    ASSERT_TRUE(wait_for([&] { return started_signed_out(*w); }));
    w->target_tg_cb->setChecked(false);
    w->target_web_cb->setChecked(false);
    w->target_desktop_cb->setChecked(false);
    EXPECT_TRUE(w->target_desktop_cb->isChecked());
    EXPECT_EQ(w->status_lbl->text(), "Нужен хотя бы один канал");
    EXPECT_EQ(w->targets(), (DeliveryTargets{true, false, false}));
    w->output_mode_combo->setCurrentIndex(0);
    w.reset();
    EXPECT_EQ(server_.hit_count(), 0u);
}

// ---- the service's side in mid-call -------------------------------------------

// What the log says became of each utterance ("utterance N: …"), in order.
std::map<int, std::vector<std::string>> utterance_trail(const LogCapture& log) {
    std::map<int, std::vector<std::string>> trail;
    for (const LogRecord& record : log.records()) {
        int id = 0;
        // The 199 in the format below leaves room for the terminating zero in these 200 bytes. A
        // longer message is cut, which is enough for comparing how it starts.
        char rest[200] = {};
        if (record.logger == "utterances" &&
            std::sscanf(record.message.c_str(), "utterance %d: %199[^\n]", &id, rest) == 2)
            trail[id].push_back(rest);
    }
    return trail;
}

// A listening period on a fake line input, whose utterances the test hands
// out itself.
struct LineIn {
    // The factory made by parts() captures this object's address, so a LineIn has to be declared
    // before the window that uses it and must stay where it is.
    Fakes fakes;
    ListeningParts parts() {
        fakes.loopback->is_available = false;
        fakes.standard->listing.devices = {std_device(0, "Line In", 1, 1)};
        fakes.standard->default_rates[0] = 16000.0;
        ListeningParts parts;
        parts.capture_factory = [this](CaptureSettings settings, ChunkCallback on_chunk,
                                       LevelCallback on_level) -> std::unique_ptr<CaptureHandle> {
            // The session's callbacks are passed on unwrapped. No sound is fed to this capture; it
            // just puts the session into its listening state.
            return std::make_unique<LoopbackCaptureHandle>(std::make_unique<LoopbackCapture>(
                std::move(settings), std::move(on_chunk), std::move(on_level), fakes.backends()));
        };
        return parts;
    }
};

void utterance(AuthProbe& w) {
    // One second at 16000 samples per second. The signal is constant, so its RMS equals the sample
    // value, and 0.05 is also what is passed as the level.
    const std::string wav = float_to_wav_bytes(std::vector<float>(16000, 0.05f));
    // The hand-over comes from another thread than the GUI's, as it does from a real capture. The
    // join blocks the GUI thread meanwhile, so on_utterance() must not wait for the event loop, or
    // this would hang.
    std::thread collector([&] { w.session().on_utterance(wav, 0.05); });
    collector.join();
}

// The service revokes the token in mid-call (the stand-in's "sign-out" fault
// at the second upload): the window signs itself out at once, as a 401 at
// start does, and stops listening; the utterance ends with its failure in the
// log; a sign-in with the code goes on where the call left off.
TEST_F(AuthTest, TokenRevokedInMidCallSignsOutAndStopsListening) {
    standin::Options options;
    options.drip_delay = std::chrono::milliseconds(1);
    options.numbered_transcripts = true;
    options.faults = standin::FaultPlan{};
    // Counts uploads: the first utterance is answered normally and the second one meets the
    // revoked token.
    options.faults->sign_out_at = 2;
    standin::StandinServer service(options);
    save_session(service.url(), TOKEN, 100200300);
    LineIn line_in;
    LogCapture log;
    auto w = std::make_unique<AuthProbe>(service.url(), TOKEN, 100200300, line_in.parts());
    ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
    ASSERT_TRUE(w->session().start_listening(std::string("in:0")));
    ASSERT_TRUE(wait_for([&] { return w->listen_btn->text() == "Стоп"; }));

    utterance(*w);
    // The first utterance has to be finished before the next is handed over. Otherwise the two
    // would overlap, and the revocation could hit the first one's hint as well.
    ASSERT_TRUE(wait_for([&] { return w->hint_history().size() == 1; }));
    utterance(*w);
    ASSERT_TRUE(
        wait_for([&] { return w->status_lbl->text() == "Сессия истекла — войдите снова"; }));
    // The status changes as soon as the 401 is reported, while workers may still be ending. The
    // short wait after this lets the event loop deliver what they queued last, so the checks below
    // see the final state.
    ASSERT_TRUE(wait_for([&] { return w->session().running_workers() == 0; }));
    QTest::qWait(20);
    EXPECT_EQ(w->account_lbl->text(), SIGNED_OUT);
    EXPECT_TRUE(w->login_btn->isEnabled());
    EXPECT_TRUE(w->code_edit->isEnabled());
    EXPECT_FALSE(w->logout_btn->isEnabled());
    EXPECT_FALSE(w->session().listening());
    EXPECT_EQ(w->listen_btn->text(), "Слушать");
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(service.requests(routes::AUTH_LOGOUT).size(), 0u) << "the token is dead already";
    EXPECT_EQ(pane(*w).filter("STT: STT HTTP 401").size(), 1);
    const auto trail = utterance_trail(log);
    ASSERT_EQ(trail.size(), 2u);
    EXPECT_EQ(trail.at(1).back(), "hint 1 shown");
    // rfind() with position 0 matches at the start or not at all, so this is a test for a prefix;
    // the service's own message after it is left open.
    EXPECT_EQ(trail.at(2).back().rfind("speech-to-text failed — STT HTTP 401: ", 0), 0u)
        << trail.at(2).back();

    // Signed in again with the code: listening and answering go on.
    w->code_edit->setText("123456");
    w->login_btn->click();
    ASSERT_TRUE(wait_for([&] { return w->logout_btn->isEnabled() && settings_done(*w); }));
    ASSERT_TRUE(w->session().start_listening(std::string("in:0")));
    ASSERT_TRUE(wait_for([&] { return w->listen_btn->text() == "Стоп"; }));
    utterance(*w);
    // Two and not one: the hint from before the revocation is kept through the sign-out, and the
    // new sign-in adds to it.
    ASSERT_TRUE(wait_for([&] { return w->hint_history().size() == 2; }));
}

// A sign-out, or the window's end, while the service holds a stream silent:
// the sign-out waits only its grace, then calls the stream off, and the
// transcript waiting behind it ends too; the window's end does not wait.
TEST_F(AuthTest, SignOutAndTheEndDoNotWaitOnASilentStream) {
    struct Case {
        const char* name;
        bool sign_out;  // else the window goes
    };
    for (const Case& c : {Case{"sign-out", true}, Case{"the window's end", false}}) {
        SCOPED_TRACE(c.name);
        server_.reset_routes();
        server_.clear_requests();
        // An hour is far longer than the test waits, so when the stream ends it is the window that
        // ended it and not the server.
        server_.set_route("POST", routes::STREAM,
                          standin::Response::stalled(std::chrono::hours(1)));
        save_session(server_.url(), TOKEN, 100200300);
        LogCapture log;
        auto w = make(TOKEN, 100200300);
        ASSERT_TRUE(wait_for([&] { return settings_done(*w); }));
        w->session().ask("Вопрос A");  // held silent
        // The stream must have reached the server before the next utterance arrives; then that one
        // is sure to find a stream running and to be put off.
        ASSERT_TRUE(wait_for([&] { return server_.stalled() == 1; }));
        utterance(*w);  // waits behind it
        ASSERT_TRUE(
            wait_for([&] { return pane(*w).contains("Запрос отложен до конца текущего стрима"); }));

        if (c.sign_out) {
            w->logout_btn->click();
            // Within the grace and the call-off, far from the stream's 120 s.
            ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "Вышли из аккаунта"; }));
            EXPECT_EQ(w->account_lbl->text(), SIGNED_OUT);
            // The sign-out call is still made after the stream has been called off.
            EXPECT_EQ(server_.requests(routes::AUTH_LOGOUT).size(), 1u);
        } else {
            w.reset();
        }
        EXPECT_EQ(server_.requests(routes::STREAM).size(), 1u) << "nothing more was asked";
        const auto trail = utterance_trail(log);
        ASSERT_EQ(trail.size(), 1u);
        // The utterance that was waiting gets a last word of its own, which depends on what ended
        // it. Without one, the log would leave open what became of it.
        EXPECT_EQ(trail.at(1).back(),
                  c.sign_out ? "no hint — signed out" : "dropped — the session is ending");
        // The held question was the first one asked, so it is hint 1 in the log, and its failure
        // says that the request was cancelled and not that it timed out.
        bool called_off = false;
        for (const LogRecord& record : log.records())
            called_off |= record.message == "hint 1: failed — Запрос отменён";
        EXPECT_TRUE(called_off);
        // Ends the window of the sign-out case; in the other case it is gone already and this does
        // nothing. It comes before the release, so that the stream let go has no window to report
        // to, and the next case starts with none stalled.
        w.reset();
        server_.release_stalls();
    }
}

}  // namespace
}  // namespace hintwell::test
