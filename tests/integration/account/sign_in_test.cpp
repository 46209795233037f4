// The sign-in, the restore at start and the sign-out, without a window:
// what each reports, what it sends and what it keeps.
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "account/sign_in.h"
#include "account_fixture.h"
#include "client/routes.h"
#include "common/env.h"
#include "state/session_store.h"
#include "support/wav_reader.h"

namespace hintwell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using standin::Response;
using Lines = std::vector<std::string>;

constexpr const char* TOKEN = "standin-token";

class SignInTest : public ::testing::Test {
  protected:
    // A sign-in object over a client with this token; the hooks count.
    std::unique_ptr<SignIn> make(const std::string& token,
                                 std::optional<std::int64_t> saved = std::nullopt,
                                 std::optional<std::string> base = std::nullopt) {
        client_ = std::make_unique<ServiceClient>(base.value_or(server_.url()), token);
        SignIn::Hooks hooks;
        // The count shows whether the account was accepted: tests expect 1 after a good restore or
        // sign-in and 0 after a refusal.
        hooks.after_sign_in = [this] { ++loads_; };
        hooks.before_sign_out = [this] {
            // What the service had seen when the session let the account go.
            drained_requests_ = server_.requests().size();
        };
        // The hooks capture the fixture, so the returned object must not outlive it. Tests hold it
        // in a local variable, which goes before the fixture's members do.
        return std::make_unique<SignIn>(*client_, events_, saved, std::move(hooks));
    }

    // Declared first, so it is set up before the server, the client and the recorder and is
    // destroyed after them.
    TempHome home_;
    standin::StandinServer server_;
    std::unique_ptr<ServiceClient> client_;
    RecordedEvents events_;
    // Atomic, because a hook may run on a different thread from the test that reads the count.
    std::atomic<int> loads_{0};
    std::atomic<std::size_t> drained_requests_{0};
};

// ---- restore at start ----------------------------------------------------------

TEST_F(SignInTest, RestoreAtStart) {
    // One saved state and one server answer, with what must follow from them. An empty token
    // stands for a start with nothing to check, and such a case expects no request.
    struct Case {
        const char* name;
        std::string token;
        std::optional<Response> me;
        Lines statuses;
        Lines logs;
        AccountView account;  // as it stands afterwards
        bool loads;
        bool session_kept;
    };
    // The account after an answer that settles nothing: still signed in under the saved id, with
    // the balance unknown.
    const AccountView saved_in{true, 4242, std::nullopt};
    // Only the 401 costs the user the session: the file goes and the id with it. A 503 or a page
    // that is not JSON leaves both in place. Without a token the account is signed out but keeps
    // the saved id 4242. The balance may come as a number or as text, so "12.5" has to read as
    // 12.5.
    const Case cases[] = {
        {"no token",
         "",
         std::nullopt,
         {"Войдите кодом из Telegram (/web)"},
         {"Клиентский вход: бот → /web → код сюда"},
         {false, 4242, std::nullopt},
         false,
         true},
        {"accepted",
         TOKEN,
         Response::json({{"chat_id", 100200300}, {"remaining_tokens", 150.0}}),
         {"Сессия восстановлена"},
         {"Аккаунт ID 100200300"},
         {true, 100200300, 150.0},
         true,
         true},
        {"accepted without an id: the saved one stays",
         TOKEN,
         Response::json({{"remaining_tokens", "12.5"}}),
         {"Сессия восстановлена"},
         {"Аккаунт ID 4242"},
         {true, 4242, 12.5},
         true,
         true},
        {"rejected",
         TOKEN,
         Response::json({{"detail", "Not authenticated"}}, 401),
         {"Сессия истекла — войдите снова"},
         {},
         {false, std::nullopt, std::nullopt},
         false,
         false},
        {"another refusal keeps the token",
         TOKEN,
         Response::json({{"detail", "Сервис на обслуживании"}}, 503),
         {"Сервис на обслуживании"},
         {"Сессия: Сервис на обслуживании"},
         saved_in,
         false,
         true},
        {"not an answer keeps the token",
         TOKEN,
         Response::text("<html>busy</html>", 200, "text/html"),
         {},
         {},  // one "Сессия err: " line, checked below
         saved_in,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so that no session file is carried over from the case before.
        TempHome home;
        server_.reset_routes();
        server_.clear_requests();
        events_.reset();
        loads_ = 0;
        if (c.me)
            server_.set_route("GET", routes::AUTH_ME, *c.me);
        // A file is written even for the case without a token, with "x" in its place. Otherwise
        // session_kept could not show that restore() leaves an existing file alone.
        save_session(server_.url(), c.token.empty() ? "x" : c.token, 4242);
        auto sign_in = make(c.token, 4242);
        sign_in->restore();
        sign_in->shutdown();

        EXPECT_EQ(events_.statuses(), c.statuses);
        // Two cases expect no fixed log line. The 401 must log nothing and is compared exactly
        // below; the 200 that is not JSON must log one line whose tail is the parser's own text,
        // so only its beginning is compared.
        if (c.logs.empty() && c.me && c.me->status == 200) {
            ASSERT_EQ(events_.logs().size(), 1u);
            EXPECT_EQ(events_.logs()[0].rfind("Сессия err: ", 0), 0u) << events_.logs()[0];
        } else {
            EXPECT_EQ(events_.logs(), c.logs);
        }
        EXPECT_EQ(sign_in->account(), c.account);
        EXPECT_EQ(loads_, c.loads ? 1 : 0);
        EXPECT_EQ(fs::exists(session_file()), c.session_kept);
        // A restore asks the service once and does not retry, not even after the 503.
        EXPECT_EQ(server_.requests().size(), c.token.empty() ? 0u : 1u);
    }
}

// A saved token still in the keyring when the account is made: the account
// looks signed in with the saved chat id, nothing goes out, and what was asked
// for meanwhile goes with the token once it comes. A sign-out asked for
// makes the check moot; no token after all leaves the sign-in prompt.
TEST_F(SignInTest, WhatWaitsForATokenOnItsWayGoesWithIt) {
    // The same waiting period with three endings. With a sign-out queued before the check, only
    // the logout request may go out. If no token comes, the account ends up empty, without the
    // saved id.
    struct Case {
        const char* name;
        bool sign_out;
        std::string token;  // as the keyring finally gives it
        Lines requests;
        Lines statuses;
        AccountView account;
    };
    const Case cases[] = {
        {"a check",
         false,
         TOKEN,
         {"GET /api/auth/me"},
         {"Сессия восстановлена"},
         {true, 100200300, 150.0}},
        {"a sign-out and a check",
         true,
         TOKEN,
         {"POST /api/auth/logout"},
         {"Вышли из аккаунта"},
         {}},
        {"a check, and no token came", false, "", {}, {"Войдите кодом из Telegram (/web)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        server_.clear_requests();
        events_.reset();
        save_session(server_.url(), TOKEN, 4242);
        auto sign_in = make("", 4242);
        // The client's token is still empty here. This call alone makes the account look signed
        // in, which the next line checks before anything else is asked for.
        sign_in->expect_token();
        EXPECT_EQ(sign_in->account(), (AccountView{true, 4242, std::nullopt}));
        if (c.sign_out)
            sign_in->sign_out();
        sign_in->restore();
        std::vector<std::string> order;
        // Registered while the token is unknown, so it must be held back until take_token().
        sign_in->when_token_known([&] { order.push_back("waited"); });
        // Gives a request sent too early time to reach the server; without the pause the two
        // checks below could pass before it arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(server_.requests().empty()) << "something went out without the token";
        EXPECT_TRUE(order.empty());

        sign_in->take_token(c.token, c.token.empty() ? std::nullopt : std::optional(4242));
        // Pushed right after take_token() returns. Finding "waited" before it in the list proves
        // that the held callback had run by then.
        order.push_back("taken");
        // With the token settled, even as "none", a new callback must not be held back any more.
        sign_in->when_token_known([&] { order.push_back("at once"); });
        sign_in->shutdown();

        EXPECT_EQ(order, (Lines{"waited", "taken", "at once"}));
        EXPECT_EQ(request_lines(server_), c.requests);
        // The client was made with an empty token, so this header shows that queued requests take
        // the token that came later. Where no request is expected the loop has nothing to check.
        for (const auto& request : server_.requests())
            EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TOKEN);
        EXPECT_EQ(events_.statuses(), c.statuses);
        EXPECT_EQ(sign_in->account(), c.account);
        EXPECT_FALSE(sign_in->token_pending());
    }
}

// ---- sign-in with a code -----------------------------------------------------------

TEST_F(SignInTest, SignInTakesTheChatIdFromTheCodeAnswerThenTheAccount) {
    // The id in the verify answer wins over the one in the account answer: "777" as text beats
    // 555. With neither the account has no id and the log shows a dash, while 0 counts as a real
    // id. A token with spaces around it is stored trimmed.
    struct Case {
        ordered_json verify;
        ordered_json me;
        AccountView account;
        const char* log;
        std::optional<std::int64_t> saved;
    };
    const Case cases[] = {
        {{{"token", TOKEN}},
         {{"chat_id", 555}, {"remaining_tokens", 12.5}},
         {true, 555, 12.5},
         "Вошли как ID 555",
         555},
        {{{"token", TOKEN}, {"chat_id", "777"}},
         {{"chat_id", 555}},
         {true, 777, {}},
         "Вошли как ID 777",
         777},
        {{{"token", " " + std::string(TOKEN) + " "}},
         {{"remaining_tokens", "2000000"}},
         {true, std::nullopt, 2e6},
         "Вошли как ID —",
         std::nullopt},
        {{{"token", TOKEN}, {"chat_id", 0}},
         {{"remaining_tokens", 150}},
         {true, 0, 150.0},
         "Вошли как ID 0",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        TempHome home;
        server_.reset_routes();
        server_.clear_requests();
        events_.reset();
        loads_ = 0;
        server_.set_route("POST", routes::AUTH_VERIFY, Response::json(c.verify));
        server_.set_route("GET", routes::AUTH_ME, Response::json(c.me));
        auto sign_in = make("");
        // Spaces are dropped inside the code as well as around it, so " 12 34 56 " must reach the
        // server as "123456", which the last check of the loop confirms.
        ASSERT_TRUE(sign_in->sign_in(" 12 34 56 "));
        sign_in->shutdown();

        EXPECT_EQ(events_.statuses(), (Lines{"Вход…", "Вход выполнен"}));
        EXPECT_EQ(events_.logs(), (Lines{c.log}));
        EXPECT_EQ(sign_in->account(), c.account);
        // The last account event must equal the account itself, so a listener that only follows
        // events ends up with the same picture.
        EXPECT_EQ(events_.accounts().back(), c.account);
        EXPECT_EQ(events_.finished(), 1);
        EXPECT_EQ(loads_, 1);
        EXPECT_EQ(client_->token(), TOKEN);
        const SessionFile saved = load_session();
        EXPECT_EQ(saved.token, TOKEN);
        // The address is saved beside the token, tying the session to the service that issued it.
        EXPECT_EQ(saved.api_base, server_.url());
        // A file without an id is read as JSON null, which must come back as no id and not as 0.
        EXPECT_EQ(chat_id_from_json(saved.chat_id.value_or(nullptr)), c.saved);
        EXPECT_EQ(request_lines(server_), (Lines{"POST /api/auth/verify", "GET /api/auth/me"}));
        EXPECT_EQ(server_.requests()[0].json(), (ordered_json{{"code", "123456"}}));
    }
}

// The failures come at successive stages, told apart by the request count: 0 for a code of five
// digits, 1 when the verify answer is refused, lacks a token or is not JSON, 2 when the account
// request turns down a token just issued.
TEST_F(SignInTest, FailedSignInLeavesNoTokenAndUnlocks) {
    struct Case {
        const char* code;
        std::optional<Response> verify;
        std::optional<Response> me;
        std::string status;  // empty: the transport's own words
        std::string log;     // a prefix
        std::size_t requests;
    };
    const Case cases[] = {
        {"12345", {}, {}, "Код должен быть из 6 цифр", "Вход: Код должен быть из 6 цифр", 0},
        {"654321",
         {},
         {},
         "Неверный или просроченный код",
         "Вход: Неверный или просроченный код",
         1},
        {"123456",
         Response::json({{"chat_id", 1}}),
         {},
         "Сервер не вернул token",
         "Вход: Сервер не вернул token",
         1},
        {"123456",
         {},
         Response::json({{"detail", "Not authenticated"}}, 401),
         "Not authenticated",
         "Вход: Not authenticated",
         2},
        {"123456", Response::text("<html>busy</html>", 200, "text/html"), {}, "", "Вход err: ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        TempHome home;
        server_.reset_routes();
        server_.clear_requests();
        events_.reset();
        loads_ = 0;
        if (c.verify)
            server_.set_route("POST", routes::AUTH_VERIFY, *c.verify);
        if (c.me)
            server_.set_route("GET", routes::AUTH_ME, *c.me);
        auto sign_in = make("");
        // True means that the attempt began, not that the code was good. Even "12345" returns true
        // here and is reported as a failed attempt, with its two statuses and one finish.
        ASSERT_TRUE(sign_in->sign_in(c.code));
        sign_in->shutdown();

        const Lines statuses = events_.statuses();
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0], "Вход…");
        // Without a status of the case's own, the transport's words in both.
        const std::string status = c.status.empty() ? statuses[1] : c.status;
        EXPECT_EQ(statuses[1], status);
        ASSERT_EQ(events_.logs().size(), 1u);
        EXPECT_EQ(events_.logs()[0].rfind(c.log, 0), 0u) << events_.logs()[0];
        // For this case the comparison above sets the status against itself, so the real check is
        // here: the log must be "Вход err: " followed by the same words as the status.
        if (c.status.empty()) {
            EXPECT_EQ(events_.logs()[0], "Вход err: " + status);
        }
        EXPECT_EQ(events_.finished(), 1);
        EXPECT_EQ(loads_, 0);
        // Matters most for the 401 case, where verify had already handed out a token: it must not
        // stay in the client or on disk.
        EXPECT_EQ(client_->token(), "");
        EXPECT_FALSE(sign_in->account().signed_in);
        EXPECT_FALSE(fs::exists(session_file()));
        EXPECT_EQ(server_.requests().size(), c.requests);
    }
}

TEST_F(SignInTest, NothingStartsWithoutAnAddressOrACodeOrWhileASignInRuns) {
    {
        // The inner block destroys this object before make() below replaces the client it was
        // given.
        auto sign_in = make("", std::nullopt, "");
        EXPECT_FALSE(sign_in->sign_in("123456"));
        EXPECT_EQ(events_.statuses(), (Lines{"Укажите API URL"}));
    }
    events_.reset();
    // The 400 ms stall keeps the first sign-in running while the second call is made.
    server_.set_route("POST", routes::AUTH_VERIFY,
                      Response::stalled(std::chrono::milliseconds(400)));
    auto sign_in = make("");
    // A blank code is refused on the spot and does not lock the object, since the real code on the
    // next lines is accepted. It does not count as finished either: the total at the end is 1.
    EXPECT_FALSE(sign_in->sign_in("   "));
    EXPECT_EQ(events_.statuses(), (Lines{"Введите код из бота"}));
    EXPECT_TRUE(sign_in->sign_in("123456"));
    EXPECT_FALSE(sign_in->sign_in("123456")) << "a second sign-in while the first runs";
    sign_in->shutdown();
    EXPECT_EQ(events_.finished(), 1);
    EXPECT_EQ(server_.requests(routes::AUTH_VERIFY).size(), 1u);
}

// ---- sign-out ---------------------------------------------------------------------

TEST_F(SignInTest, SignOutLetsTheSessionFinishThenTellsTheServiceAndForgets) {
    save_session(server_.url(), TOKEN, 100200300);
    auto sign_in = make(TOKEN, 100200300);
    // Installs token, id and balance without asking the service; the request list below holds
    // nothing but the logout.
    sign_in->adopt(TOKEN, 100200300, 150.0);
    sign_in->sign_out();
    sign_in->shutdown();

    // The hook records how many requests the server had seen at that moment. Had it run after the
    // logout request, the number would be 1.
    EXPECT_EQ(drained_requests_, 0u) << "the hook ran before the service was told";
    EXPECT_EQ(request_lines(server_), (Lines{"POST /api/auth/logout"}));
    // The logout has to carry the token, so the client may drop it only after that request is
    // built.
    EXPECT_EQ(server_.requests()[0].header("Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(events_.statuses(), (Lines{"Вышли из аккаунта"}));
    EXPECT_EQ(events_.logs(), (Lines{"Сессия очищена"}));
    EXPECT_EQ(events_.accounts().back(), AccountView{});
    EXPECT_EQ(client_->token(), "");
    EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(SignInTest, SignOutWithTheServiceGoneStillForgets) {
    standin::StandinServer gone;
    // The address is read while the server is up and used after stop(), which gives a well-formed
    // URL that no longer answers.
    const std::string dead = gone.url();
    gone.stop();
    save_session(dead, TOKEN, 1);
    auto sign_in = make(TOKEN, 1, dead);
    sign_in->sign_out();
    sign_in->shutdown();
    // The same status as after an answered logout: an unreachable service must not keep the user
    // signed in.
    EXPECT_EQ(events_.statuses(), (Lines{"Вышли из аккаунта"}));
    EXPECT_FALSE(sign_in->account().signed_in);
    EXPECT_FALSE(fs::exists(session_file()));
}

// The service turns the token down in mid-call (the stand-in revokes it at
// the first upload): the session is forgotten as a 401 at start does, without
// telling the service, once however often it is reported; a sign-in with the
// code works again afterwards.
TEST_F(SignInTest, TokenTurnedDownInMidCallForgetsTheSessionOnce) {
    standin::Options options;
    // The faults are optional, so a plan has to be put in before one of its fields can be set.
    options.faults = standin::FaultPlan{};
    options.faults->sign_out_at = 1;
    standin::StandinServer service(options);
    save_session(service.url(), TOKEN, 100200300);
    auto sign_in = make(TOKEN, 100200300, service.url());
    sign_in->adopt(TOKEN, 100200300, 150.0);
    // The upload goes straight through the client, so SignIn learns nothing of the refusal until
    // expire() is called below.
    try {
        client_->transcribe_hintwell(wav_bytes(16000));
        ADD_FAILURE() << "the token was accepted";
    } catch (const HintwellApiError& error) {
        ASSERT_EQ(error.code, 401);
    }
    events_.reset();
    service.clear_requests();
    // Two calls in a row, as when several requests fail on the same token. The single status and
    // single account event below show that the second adds nothing.
    sign_in->expire();
    sign_in->expire();
    // The report may arrive after expire() has returned, so the test waits for it before shutting
    // down.
    ASSERT_TRUE(wait_until([&] { return !events_.statuses().empty(); }));
    sign_in->shutdown();

    EXPECT_EQ(events_.statuses(), (Lines{"Сессия истекла — войдите снова"}));
    EXPECT_EQ(events_.accounts(), (std::vector<AccountView>{AccountView{}}));
    EXPECT_EQ(client_->token(), "");
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_TRUE(service.requests().empty()) << "a dead token is not sent again";
    EXPECT_EQ(drained_requests_, 0u) << "no sign-out hook: nothing waits on a dead token";

    sign_in = make("", std::nullopt, service.url());
    ASSERT_TRUE(sign_in->sign_in("123456"));
    sign_in->shutdown();
    EXPECT_TRUE(sign_in->account().signed_in);
    // The fault was set for the first upload only, so this one, with the new token, must give
    // text.
    EXPECT_FALSE(client_->transcribe_hintwell(wav_bytes(16000)).empty());
}

// A sign-in still waiting for the service when its owner goes: the owner
// waits for it, and it reports before it ends.
TEST_F(SignInTest, DestructionWaitsForASignInInFlight) {
    server_.set_route("POST", routes::AUTH_VERIFY,
                      Response::stalled(std::chrono::milliseconds(300)));
    {
        // There is no shutdown() here on purpose: leaving the block runs the destructor while the
        // answer is still 300 ms away, and the finish is read straight afterwards without waiting.
        auto sign_in = make("");
        ASSERT_TRUE(sign_in->sign_in("123456"));
    }
    EXPECT_EQ(events_.finished(), 1);
}

TEST(BotAddress, TheEnvironmentNamesTheBotWithoutItsAt) {
    // Spaces and every leading @ are stripped, so "  @@OtherBot " gives OtherBot. If nothing is
    // left, as with "@" or an empty value, the built-in name is used, just as when the variable is
    // unset.
    struct Case {
        std::optional<std::string> env;
        const char* url;
    };
    const Case cases[] = {
        {std::nullopt, "https://t.me/BuiltInBot"},
        {"  @@OtherBot ", "https://t.me/OtherBot"},
        {"@", "https://t.me/BuiltInBot"},
        {"", "https://t.me/BuiltInBot"},
    };
    // The environment belongs to the whole process, so the old value is put back at the end. The
    // optional keeps "unset" apart from "set but empty".
    const std::optional<std::string> before = get_env("HINTWELL_BOT_USERNAME");
    for (const auto& c : cases) {
        c.env ? set_env("HINTWELL_BOT_USERNAME", *c.env) : unset_env("HINTWELL_BOT_USERNAME");
        EXPECT_EQ(SignIn::bot_url("BuiltInBot"), c.url) << c.env.value_or("(unset)");
    }
    before ? set_env("HINTWELL_BOT_USERNAME", *before) : unset_env("HINTWELL_BOT_USERNAME");
}

}  // namespace
}  // namespace hintwell::test
