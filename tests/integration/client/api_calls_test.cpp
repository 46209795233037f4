// The JSON calls against the stand-in over loopback: what goes on the wire,
// and how answers and failures come back.
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "common/utf8.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using nlohmann::json;

struct WireCase {
    const char* name;
    std::function<json(const std::string& base, const std::string& token)> call;
    const char* method;
    const char* target;
    bool authorized;
    const char* content_type;  // "" when the request must carry none
    const char* accept;
    const char* body;
};

TEST_F(ClientTest, EveryCallSendsExactlyItsRequest) {
    const json roles_answer = {{"roles", {{"custom", json::array()}}}};
    // The role id is registered unescaped here, while the rows below expect it as a%2Fb%20c in the
    // request target.
    server.set_route("PUT", "/api/hintwell/roles/a/b c", Response::json(roles_answer));
    server.set_route("DELETE", "/api/hintwell/roles/a/b c", Response::json(roles_answer));

    // Each row builds a client of its own, so no token or connection passes from one row to the
    // next. The verify row builds one without a token and gives a code with spaces and a dash: "
    // 12 34-56 " must go out as "123456".
    const std::vector<WireCase> cases = {
        {"models", [](auto& b, auto& t) { return ServiceClient(b, t).fetch_hintwell_models(); },
         "GET", "/api/hintwell/models", true, "", "*/*", ""},
        {"settings", [](auto& b, auto& t) { return ServiceClient(b, t).fetch_hintwell_settings(); },
         "GET", "/api/hintwell/settings", true, "", "*/*", ""},
        {"save settings",
         [](auto& b, auto& t) {
             // The false target is written out as "web":false rather than dropped, while the
             // prompt fields that were not set must not appear in the body at all.
             return ServiceClient(b, t).save_hintwell_settings(
                 {.output_mode = "no_memory", .targets = DeliveryTargets{true, false, true}});
         },
         "PUT", "/api/hintwell/settings", true, "application/json", "*/*",
         R"({"output_mode":"no_memory","targets":{"desktop":true,"web":false,"telegram":true}})"},
        {"reset prompt",
         [](auto& b, auto& t) {
             // A reset wins over a new prompt: with both given, the body has "reset_prompt":true
             // and no trace of "x".
             return ServiceClient(b, t).save_hintwell_settings(
                 {.output_mode = "append_memory", .system_prompt = "x", .reset_prompt = true});
         },
         "PUT", "/api/hintwell/settings", true, "application/json", "*/*",
         R"({"output_mode":"append_memory","reset_prompt":true})"},
        {"roles", [](auto& b, auto& t) { return ServiceClient(b, t).fetch_hintwell_roles(); },
         "GET", "/api/hintwell/roles", true, "", "*/*", ""},
        {"create role",
         [](auto& b, auto& t) {
             return ServiceClient(b, t).create_hintwell_role("QA", "Тестировщик");
         },
         "POST", "/api/hintwell/roles", true, "application/json", "*/*",
         R"({"title":"QA","prompt":"Тестировщик"})"},
        {"create role without prompt",
         [](auto& b, auto& t) { return ServiceClient(b, t).create_hintwell_role("DevOps"); },
         "POST", "/api/hintwell/roles", true, "application/json", "*/*", R"({"title":"DevOps"})"},
        {"update role",
         [](auto& b, auto& t) {
             // A nullopt title leaves its key out of the body. The slash in the id must become
             // %2F, otherwise "a/b c" would read as two path segments.
             return ServiceClient(b, t).update_hintwell_role("a/b c", std::nullopt, "новый");
         },
         "PUT", "/api/hintwell/roles/a%2Fb%20c", true, "application/json", "*/*",
         R"({"prompt":"новый"})"},
        {"delete role",
         [](auto& b, auto& t) { return ServiceClient(b, t).delete_hintwell_role("a/b c"); },
         "DELETE", "/api/hintwell/roles/a%2Fb%20c", true, "", "*/*", ""},
        {"clear", [](auto& b, auto& t) { return ServiceClient(b, t).clear_hintwell_dialog(); },
         "POST", "/api/hintwell/clear", true, "", "*/*", ""},
        {"verify", [](auto& b, auto&) { return ServiceClient(b).verify_auth_code(" 12 34-56 "); },
         "POST", "/api/auth/verify", false, "application/json", "application/json",
         R"({"code":"123456"})"},
        {"me", [](auto& b, auto& t) { return ServiceClient(b, t).fetch_auth_me(); }, "GET",
         "/api/auth/me", true, "", "application/json", ""},
        {"logout",
         [](auto& b, auto& t) {
             // This row has no answer to pass on, so it returns an empty object to satisfy the
             // shared is_object() check.
             ServiceClient(b, t).logout_auth();
             return json::object();
         },
         "POST", "/api/auth/logout", true, "", "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, requests() would still hold the earlier rows' requests, and both the count
        // of one and requests[0] would be wrong.
        server.clear_requests();
        const json answer = c.call(base, token);
        EXPECT_TRUE(answer.is_object());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        if (c.authorized) {
            EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
        } else {
            EXPECT_FALSE(r.has_header("Authorization"));
        }
        // header() compares equal to "" for a row that expects no content type, so presence is
        // checked separately to tell a missing header from an empty one.
        EXPECT_EQ(r.has_header("Content-Type"), *c.content_type != '\0');
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_EQ(r.header("Accept"), c.accept);
        EXPECT_EQ(r.body, c.body);
        // "Expect: 100-continue" would have the client wait for an interim answer before sending
        // the body.
        EXPECT_FALSE(r.has_header("Expect"));
    }
}

TEST_F(ClientTest, TokenGoesOutUnchangedAndTrailingSlashesDoNotMatter) {
    server.set_route("GET", "/api/hintwell/models",
                     Response::json(json{{"models", json::array()}}));
    // Joined naively, this address would give "///api/hintwell/models"; both requests must arrive
    // with the same single-slash target.
    ServiceClient(base + "//", "any token: with spaces").fetch_hintwell_models();
    ServiceClient(base, "any token: with spaces").fetch_hintwell_models();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/hintwell/models");
    EXPECT_EQ(requests[1].target, requests[0].target);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer any token: with spaces");
}

TEST_F(ClientTest, TokenThatWouldAddHeadersIsRefusedUnsent) {
    // CR LF, a bare LF and a NUL byte. The last one needs its explicit length of 5, since a string
    // built from the bare literal would stop at the NUL and become the harmless "tok".
    for (const std::string& bad :
         std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nX: 1", std::string("tok\0x", 5)}) {
        try {
            // Construction and call are both inside the try, so the test accepts the refusal from
            // either of them.
            ServiceClient(base, bad).fetch_auth_me();
            ADD_FAILURE() << "sent";
        } catch (const HintwellApiError& error) {
            EXPECT_STREQ(error.what(), BAD_TOKEN_MESSAGE);
            EXPECT_TRUE(error.refused());
            // No HTTP answer was received, so there is no status to report.
            EXPECT_FALSE(error.code.has_value());
            // All three tokens begin with "tok", so this shows that the message does not quote
            // them. It also means that BAD_TOKEN_MESSAGE cannot contain the lower-case word
            // "token".
            EXPECT_EQ(std::string(error.what()).find("tok"), std::string::npos);
        }
    }
    EXPECT_EQ(server.hit_count(), 0u);
}

TEST_F(ClientTest, HintwellCallsFailWithStatusAndBodyStart) {
    // The letters cycle, so a cut at the wrong place shows up: the 400 kept characters end with
    // index 399, and 399 % 26 = 9 gives 'j'.
    std::string thousand;
    for (int i = 0; i < 1000; ++i)
        thousand.push_back(static_cast<char>('a' + i % 26));
    // 400 letters of two bytes each make 800 bytes, yet the message must hold them all: the limit
    // of 400 counts characters, not bytes.
    std::string cyrillic;
    for (int i = 0; i < 400; ++i)
        cyrillic += "щ";
    struct Case {
        Response response;
        std::string message;
    };
    // 201 and 204 are failures here too, even though they are success codes in HTTP. The last
    // three rows cover decoding: a declared charset is honoured, each invalid byte becomes one
    // U+FFFD, and an unknown charset still lets ASCII text through.
    const std::vector<Case> cases = {
        {Response::text(thousand, 500), "HTTP 500: " + thousand.substr(0, 400)},
        {Response::text(cyrillic, 503), "HTTP 503: " + cyrillic},
        {Response::text("", 204, ""), "HTTP 204: "},
        {Response::json(json{{"ok", true}}, 201), R"(HTTP 201: {"ok":true})"},
        {Response::text("\xCE\xF8\xE8\xE1\xEA\xE0", 500, "text/plain; charset=windows-1251"),
         "HTTP 500: Ошибка"},
        {Response::text("bad \xFF\xFE", 500, "text/plain"),
         "HTTP 500: bad \xEF\xBF\xBD\xEF\xBF\xBD"},
        {Response::text("gone", 404, "text/plain; charset=x-unknown"), "HTTP 404: gone"},
    };
    for (const auto& c : cases) {
        // Setting the same route again replaces the previous row's answer.
        server.set_route("GET", "/api/hintwell/settings", c.response);
        try {
            ServiceClient(base, token).fetch_hintwell_settings();
            ADD_FAILURE() << "no failure for status " << c.response.status;
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.code, c.response.status);
        }
    }
}

// The detail inside the JSON body is not unpacked for these calls: the message is the status
// followed by the raw body. The sign-in and account calls tested next behave differently.
TEST_F(ClientTest, EveryHintwellJsonCallUsesTheStatusTemplate) {
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"GET /api/hintwell/models", [&] { ServiceClient(base, token).fetch_hintwell_models(); }},
        {"PUT /api/hintwell/settings",
         [&] { ServiceClient(base, token).save_hintwell_settings({}); }},
        {"GET /api/hintwell/roles", [&] { ServiceClient(base, token).fetch_hintwell_roles(); }},
        {"POST /api/hintwell/roles", [&] { ServiceClient(base, token).create_hintwell_role("t"); }},
        {"PUT /api/hintwell/roles/r1",
         [&] { ServiceClient(base, token).update_hintwell_role("r1", "t"); }},
        {"DELETE /api/hintwell/roles/r1",
         [&] { ServiceClient(base, token).delete_hintwell_role("r1"); }},
        {"POST /api/hintwell/clear", [&] { ServiceClient(base, token).clear_hintwell_dialog(); }},
    };
    for (const auto& [route, call] : calls) {
        // The key holds method and path, split at the first space: "PUT /api/hintwell/roles/r1"
        // gives "PUT" and "/api/hintwell/roles/r1".
        const auto space = route.find(' ');
        server.set_route(route.substr(0, space), route.substr(space + 1),
                         Response::text("{\"detail\":\"busy\"}", 429, "application/json"));
        try {
            call();
            ADD_FAILURE() << route;
        } catch (const HintwellApiError& error) {
            EXPECT_STREQ(error.what(), "HTTP 429: {\"detail\":\"busy\"}") << route;
            EXPECT_EQ(error.code, 429) << route;
        }
    }
}

TEST_F(ClientTest, SignInAndAccountFailuresUseTheDetail) {
    struct Case {
        Response response;
        std::string message;
    };
    // The message is taken from a string detail, or from the "message" inside an object detail. An
    // object without one is shown as JSON, and when the detail is null or there is none to find,
    // the whole body is shown.
    const std::vector<Case> cases = {
        {Response::json(json{{"detail", "Неверный или просроченный код"}}, 401),
         "Неверный или просроченный код"},
        {Response::json(json{{"detail", {{"message", "Слишком много попыток"}}}}, 429),
         "Слишком много попыток"},
        {Response::json(json{{"detail", {{"reason", "expired"}}}}, 401), R"({"reason":"expired"})"},
        {Response::text("Bad Gateway", 502), "Bad Gateway"},
        {Response::json(json::array({"detail"}), 400), R"(["detail"])"},
        {Response::json(json{{"detail", nullptr}}, 401), R"({"detail":null})"},
    };
    for (const auto& c : cases) {
        server.set_route("POST", "/api/auth/verify", c.response);
        server.set_route("GET", "/api/auth/me", c.response);
        // Both calls must read the same answer alike: 0 is the sign-in POST without a token, 1 the
        // account GET with one.
        for (int which = 0; which < 2; ++which) {
            try {
                which == 0 ? ServiceClient(base).verify_auth_code("123456")
                           : ServiceClient(base, token).fetch_auth_me();
                ADD_FAILURE() << c.message;
            } catch (const HintwellApiError& error) {
                // Unlike the calls above, the text has no "HTTP 401: " in front; the status is
                // found only in `code`.
                EXPECT_EQ(error.what(), c.message);
                EXPECT_EQ(error.code, c.response.status);
            }
        }
    }
}

TEST_F(ClientTest, MalformedCodeIsRefusedWithoutARequest) {
    // Separators are dropped before counting, so "12 34 5" fails with five digits, and seven
    // digits are refused rather than cut to six.
    for (const char* code : {"12345", "1234567", "", "abcdef", "12 34 5"}) {
        try {
            ServiceClient(base).verify_auth_code(code);
            ADD_FAILURE() << code;
        } catch (const HintwellApiError& error) {
            EXPECT_STREQ(error.what(), "Код должен быть из 6 цифр");
            // The client sets this 400 itself, as the hit count below shows that nothing reached
            // the server.
            EXPECT_EQ(error.code, 400);
        }
    }
    EXPECT_EQ(server.hit_count(), 0u);
}

TEST_F(ClientTest, SuccessThatIsNotAJsonObjectIsADecodingError) {
    // Not JSON, cut-off JSON, an array, a bare string, an empty body, and arrays nested 5000 deep,
    // which must end in the same error as the rest.
    for (const Response& response :
         {Response::text("<html>maintenance</html>", 200, "text/html"),
          Response::text("{\"models\": [", 200, "application/json"),
          Response::json(json::array({1, 2})), Response::json(json("text")),
          Response::text("", 200, "application/json"),
          Response::text(std::string(5000, '[') + std::string(5000, ']'), 200)}) {
        server.set_route("GET", "/api/hintwell/models", response);
        try {
            ServiceClient(base, token).fetch_hintwell_models();
            ADD_FAILURE() << response.body.substr(0, 40);
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.kind, ErrorKind::BadAnswer) << "a decoding error is not a refusal";
            EXPECT_FALSE(std::string(error.what()).empty());
            // The message must stay valid UTF-8 whatever the body held.
            EXPECT_TRUE(utf8_is_valid(error.what()));
        }
    }
}

TEST_F(ClientTest, SuccessWithBadBytesStillDecodes) {
    server.set_route(
        "GET", "/api/auth/me",
        Response::text("{\"chat_id\": 5, \"name\": \"\xFF\"}", 200, "application/json"));
    const json me = ServiceClient(base, token).fetch_auth_me();
    EXPECT_EQ(me["chat_id"], 5);
    EXPECT_EQ(me["name"], "\xEF\xBF\xBD");
    // nlohmann's dump() throws on invalid UTF-8 by default, so this shows that the bad byte was
    // replaced in the stored value too.
    EXPECT_NO_THROW((void)me.dump());
}

TEST_F(ClientTest, LogoutNeverFails) {
    // Capturing starts before the first sign-out, so the single record expected at the end covers
    // both calls.
    LogCapture log;
    server.set_route("POST", "/api/auth/logout", Response::text("oops", 500));
    EXPECT_NO_THROW(ServiceClient(base, token).logout_auth());
    EXPECT_FALSE(log.contains("logout request failed"));  // the status is not judged

    const std::string secret = "secret-token-4711";
    const int closed_port = [] {
        StandinServer gone;
        const int port = gone.port();
        gone.stop();
        return port;
    }();
    EXPECT_NO_THROW(ServiceClient("http://127.0.0.1:" + std::to_string(closed_port), secret)
                        .logout_auth(Seconds(2.0)));
    const auto records = log.records();
    // Must hold before records[0] is read; it also shows that the failed connection is logged
    // once.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Debug);
    EXPECT_EQ(records[0].logger, "api_client");
    EXPECT_EQ(records[0].message, "logout request failed");
    EXPECT_NE(records[0].details, "");
    // The failure's details are logged, but the token must not appear among them.
    EXPECT_FALSE(log.contains(secret));
}

}  // namespace
}  // namespace hintwell::test
