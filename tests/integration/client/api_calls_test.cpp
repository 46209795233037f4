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
    server.set_route("PUT", "/api/hintwell/roles/a/b c", Response::json(roles_answer));
    server.set_route("DELETE", "/api/hintwell/roles/a/b c", Response::json(roles_answer));

    const std::vector<WireCase> cases = {
        {"models", [](auto& b, auto& t) { return fetch_hintwell_models(b, t); }, "GET",
         "/api/hintwell/models", true, "", "*/*", ""},
        {"settings", [](auto& b, auto& t) { return fetch_hintwell_settings(b, t); }, "GET",
         "/api/hintwell/settings", true, "", "*/*", ""},
        {"save settings",
         [](auto& b, auto& t) {
             return save_hintwell_settings(
                 b, t, {.output_mode = "no_memory", .targets = DeliveryTargets{true, false, true}});
         },
         "PUT", "/api/hintwell/settings", true, "application/json", "*/*",
         R"({"output_mode":"no_memory","targets":{"desktop":true,"web":false,"telegram":true}})"},
        {"reset prompt",
         [](auto& b, auto& t) {
             return save_hintwell_settings(
                 b, t,
                 {.output_mode = "append_memory", .system_prompt = "x", .reset_prompt = true});
         },
         "PUT", "/api/hintwell/settings", true, "application/json", "*/*",
         R"({"output_mode":"append_memory","reset_prompt":true})"},
        {"roles", [](auto& b, auto& t) { return fetch_hintwell_roles(b, t); }, "GET",
         "/api/hintwell/roles", true, "", "*/*", ""},
        {"create role",
         [](auto& b, auto& t) { return create_hintwell_role(b, t, "QA", "Тестировщик"); }, "POST",
         "/api/hintwell/roles", true, "application/json", "*/*",
         R"({"title":"QA","prompt":"Тестировщик"})"},
        {"create role without prompt",
         [](auto& b, auto& t) { return create_hintwell_role(b, t, "DevOps"); }, "POST",
         "/api/hintwell/roles", true, "application/json", "*/*", R"({"title":"DevOps"})"},
        {"update role",
         [](auto& b, auto& t) {
             return update_hintwell_role(b, t, "a/b c", std::nullopt, "новый");
         },
         "PUT", "/api/hintwell/roles/a%2Fb%20c", true, "application/json", "*/*",
         R"({"prompt":"новый"})"},
        {"delete role", [](auto& b, auto& t) { return delete_hintwell_role(b, t, "a/b c"); },
         "DELETE", "/api/hintwell/roles/a%2Fb%20c", true, "", "*/*", ""},
        {"clear", [](auto& b, auto& t) { return clear_hintwell_dialog(b, t); }, "POST",
         "/api/hintwell/clear", true, "", "*/*", ""},
        {"verify", [](auto& b, auto&) { return verify_auth_code(b, " 12 34-56 "); }, "POST",
         "/api/auth/verify", false, "application/json", "application/json", R"({"code":"123456"})"},
        {"me", [](auto& b, auto& t) { return fetch_auth_me(b, t); }, "GET", "/api/auth/me", true,
         "", "application/json", ""},
        {"logout",
         [](auto& b, auto& t) {
             logout_auth(b, t);
             return json::object();
         },
         "POST", "/api/auth/logout", true, "", "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_EQ(r.has_header("Content-Type"), *c.content_type != '\0');
        EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_EQ(r.header("Accept"), c.accept);
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(r.has_header("Expect"));
    }
}

TEST_F(ClientTest, TokenGoesOutUnchangedAndTrailingSlashesDoNotMatter) {
    server.set_route("GET", "/api/hintwell/models",
                     Response::json(json{{"models", json::array()}}));
    fetch_hintwell_models(base + "//", "any token: with spaces");
    fetch_hintwell_models(base, "any token: with spaces");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/hintwell/models");
    EXPECT_EQ(requests[1].target, requests[0].target);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer any token: with spaces");
}

TEST_F(ClientTest, TokenThatWouldAddHeadersIsRefusedUnsent) {
    for (const std::string& bad :
         std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nX: 1", std::string("tok\0x", 5)}) {
        try {
            fetch_auth_me(base, bad);
            ADD_FAILURE() << "sent";
        } catch (const HintwellApiError& error) {
            EXPECT_STREQ(error.what(), BAD_TOKEN_MESSAGE);
            EXPECT_FALSE(error.code.has_value());
            EXPECT_EQ(std::string(error.what()).find("tok"), std::string::npos);
        }
    }
    EXPECT_EQ(server.hit_count(), 0u);
}

TEST_F(ClientTest, HintwellCallsFailWithStatusAndBodyStart) {
    std::string thousand;
    for (int i = 0; i < 1000; ++i)
        thousand.push_back(static_cast<char>('a' + i % 26));
    std::string cyrillic;
    for (int i = 0; i < 400; ++i)
        cyrillic += "щ";
    struct Case {
        Response response;
        std::string message;
    };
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
        server.set_route("GET", "/api/hintwell/settings", c.response);
        try {
            fetch_hintwell_settings(base, token);
            ADD_FAILURE() << "no failure for status " << c.response.status;
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.code, c.response.status);
        }
    }
}

TEST_F(ClientTest, EveryHintwellJsonCallUsesTheStatusTemplate) {
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"GET /api/hintwell/models", [&] { fetch_hintwell_models(base, token); }},
        {"PUT /api/hintwell/settings", [&] { save_hintwell_settings(base, token, {}); }},
        {"GET /api/hintwell/roles", [&] { fetch_hintwell_roles(base, token); }},
        {"POST /api/hintwell/roles", [&] { create_hintwell_role(base, token, "t"); }},
        {"PUT /api/hintwell/roles/r1", [&] { update_hintwell_role(base, token, "r1", "t"); }},
        {"DELETE /api/hintwell/roles/r1", [&] { delete_hintwell_role(base, token, "r1"); }},
        {"POST /api/hintwell/clear", [&] { clear_hintwell_dialog(base, token); }},
    };
    for (const auto& [route, call] : calls) {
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
        for (int which = 0; which < 2; ++which) {
            try {
                which == 0 ? verify_auth_code(base, "123456") : fetch_auth_me(base, token);
                ADD_FAILURE() << c.message;
            } catch (const HintwellApiError& error) {
                EXPECT_EQ(error.what(), c.message);
                EXPECT_EQ(error.code, c.response.status);
            }
        }
    }
}

TEST_F(ClientTest, MalformedCodeIsRefusedWithoutARequest) {
    for (const char* code : {"12345", "1234567", "", "abcdef", "12 34 5"}) {
        try {
            verify_auth_code(base, code);
            ADD_FAILURE() << code;
        } catch (const HintwellApiError& error) {
            EXPECT_STREQ(error.what(), "Код должен быть из 6 цифр");
            EXPECT_EQ(error.code, 400);
        }
    }
    EXPECT_EQ(server.hit_count(), 0u);
}

TEST_F(ClientTest, SuccessThatIsNotAJsonObjectIsADecodingError) {
    for (const Response& response :
         {Response::text("<html>maintenance</html>", 200, "text/html"),
          Response::text("{\"models\": [", 200, "application/json"),
          Response::json(json::array({1, 2})), Response::json(json("text")),
          Response::text("", 200, "application/json"),
          Response::text(std::string(5000, '[') + std::string(5000, ']'), 200)}) {
        server.set_route("GET", "/api/hintwell/models", response);
        try {
            fetch_hintwell_models(base, token);
            ADD_FAILURE() << response.body.substr(0, 40);
        } catch (const HintwellApiError&) {
            ADD_FAILURE() << "a decoding error is not a service error";
        } catch (const HintwellDecodeError& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
            EXPECT_TRUE(utf8_is_valid(error.what()));
        }
    }
}

TEST_F(ClientTest, SuccessWithBadBytesStillDecodes) {
    server.set_route(
        "GET", "/api/auth/me",
        Response::text("{\"chat_id\": 5, \"name\": \"\xFF\"}", 200, "application/json"));
    const json me = fetch_auth_me(base, token);
    EXPECT_EQ(me["chat_id"], 5);
    EXPECT_EQ(me["name"], "\xEF\xBF\xBD");
    EXPECT_NO_THROW((void)me.dump());
}

TEST_F(ClientTest, LogoutNeverFails) {
    LogCapture log;
    server.set_route("POST", "/api/auth/logout", Response::text("oops", 500));
    EXPECT_NO_THROW(logout_auth(base, token));
    EXPECT_FALSE(log.contains("logout request failed"));  // the status is not judged

    const std::string secret = "secret-token-4711";
    const int closed_port = [] {
        StandinServer gone;
        const int port = gone.port();
        gone.stop();
        return port;
    }();
    EXPECT_NO_THROW(
        logout_auth("http://127.0.0.1:" + std::to_string(closed_port), secret, Seconds(2.0)));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Debug);
    EXPECT_EQ(records[0].logger, "api_client");
    EXPECT_EQ(records[0].message, "logout request failed");
    EXPECT_NE(records[0].details, "");
    EXPECT_FALSE(log.contains(secret));
}

}  // namespace
}  // namespace hintwell::test
