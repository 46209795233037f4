/*
 * Checks the pure helpers that shape what the client sends: JSON bodies, route paths, full URLs,
 * cleaned login codes, and the test for plain HTTP to another machine. Nothing here opens a
 * connection; each case hands values to a function and compares what comes back. Bodies are
 * compared as dumped text, so key order and left-out keys count as well as values. The cases share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/api_client.h"
#include "client/routes.h"

namespace hintwell {
namespace {

TEST(Requests, SettingsBodyHoldsOnlyWhatIsGivenInOrder) {
    struct Case {
        SettingsUpdate update;
        const char* body;
    };
    // An unset field leaves no key, while a field set to an empty string is still sent. A reset
    // wins over a prompt given with it: "P" never reaches the body once reset_prompt is true.
    // DeliveryTargets{} turns all three targets on.
    const std::vector<Case> cases = {
        {{}, "{}"},
        {{.output_mode = ""}, R"({"output_mode":""})"},
        {{.output_mode = "no_memory", .system_prompt = "P", .reset_prompt = true},
         R"({"output_mode":"no_memory","reset_prompt":true})"},
        {{.system_prompt = ""}, R"({"system_prompt":""})"},
        {{.output_mode = "m", .system_prompt = "Ты — интервьюер"},
         R"({"output_mode":"m","system_prompt":"Ты — интервьюер"})"},
        {{.output_mode = "m", .targets = DeliveryTargets{true, false, true}},
         R"({"output_mode":"m","targets":{"desktop":true,"web":false,"telegram":true}})"},
        {{.reset_prompt = true, .targets = DeliveryTargets{}, .roles_storage = "api"},
         R"({"reset_prompt":true,"targets":{"desktop":true,"web":true,"telegram":true},"roles_storage":"api"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings_update_body(c.update).dump(), c.body);
}

TEST(Requests, HintBody) {
    // A model that is null or empty becomes "gpt_54", so model_key is present either way. An empty
    // output_mode is left out, unlike in the settings body, where an empty one is sent.
    EXPECT_EQ(hint_request_body("Вопрос", "sid", std::nullopt, std::nullopt).dump(),
              R"({"transcript":"Вопрос","session_id":"sid","model_key":"gpt_54"})");
    EXPECT_EQ(hint_request_body("q", "s", "", "").dump(),
              R"({"transcript":"q","session_id":"s","model_key":"gpt_54"})");
    EXPECT_EQ(
        hint_request_body("q", "s", "claude", "no_memory").dump(),
        R"({"transcript":"q","session_id":"s","model_key":"claude","output_mode":"no_memory"})");
}

// The one place the paths are written out: everything else names the routes.
TEST(Requests, ServiceRoutes) {
    const struct {
        const char* route;
        const char* path;
    } cases[] = {
        {routes::AUTH_VERIFY, "/api/auth/verify"},
        {routes::AUTH_ME, "/api/auth/me"},
        {routes::AUTH_LOGOUT, "/api/auth/logout"},
        {routes::MODELS, "/api/hintwell/models"},
        {routes::SETTINGS, "/api/hintwell/settings"},
        {routes::ROLES, "/api/hintwell/roles"},
        {routes::CLEAR, "/api/hintwell/clear"},
        {routes::TRANSCRIBE, "/api/hintwell/transcribe"},
        {routes::STREAM, "/api/hintwell/stream"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.route, c.path);
    EXPECT_EQ(routes::role("custom:1"), "/api/hintwell/roles/custom%3A1");
    EXPECT_EQ(routes::role("a/b c"), "/api/hintwell/roles/a%2Fb%20c") << "one segment";
}

TEST(Requests, UrlsCodesAndSegments) {
    // Slashes at the end of the base are all dropped before the path is added, and a base with its
    // own path keeps it. An empty base gives the bare path back.
    EXPECT_EQ(build_api_url("https://h.example//", "/api/x"), "https://h.example/api/x");
    EXPECT_EQ(build_api_url("https://h.example", "/api/x"), "https://h.example/api/x");
    EXPECT_EQ(build_api_url("https://h.example/base/", "/api/x"), "https://h.example/base/api/x");
    EXPECT_EQ(build_api_url("", "/api/x"), "/api/x");

    // Letters, digits and "-._~" stay as they are; other bytes become %XX with upper-case digits.
    // Encoding works on UTF-8 bytes, so the one letter below gives two escapes.
    EXPECT_EQ(percent_encode_path_segment("custom:abc-1._~"), "custom%3Aabc-1._~");
    EXPECT_EQ(percent_encode_path_segment("a/b c?#%"), "a%2Fb%20c%3F%23%25");
    EXPECT_EQ(percent_encode_path_segment(".."), "..");
    EXPECT_EQ(percent_encode_path_segment("ё"), "%D1%91");

    // Only digits survive, and the count isn't checked here: seven digits come out as seven.
    EXPECT_EQ(auth_code_digits("12 34 56"), "123456");
    EXPECT_EQ(auth_code_digits("12-34-56\n"), "123456");
    EXPECT_EQ(auth_code_digits("код: 1234567"), "1234567");
    EXPECT_EQ(auth_code_digits(""), "");
}

TEST(Requests, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool insecure;
    };
    const std::vector<Case> cases = {
        {"https://hintwell.example/api/auth/me", false},
        {"HTTPS://hintwell.example", false},
        {"http://127.0.0.1:8000/api", false},
        {"http://127.9.8.7/api", false},
        {"http://localhost:8000/api", false},
        {"HTTP://LOCALHOST/api", false},
        {"http://[::1]:8000/api", false},
        {"http://user@127.0.0.1/api", false},
        {"http://2130706433/api", false},  // 127.0.0.1 written as one number
        {"http://hintwell.example/api", true},
        {"http://10.1.2.3/api", true},
        {"http://128.0.0.1/api", true},
        {"http://127.0.0.1.evil.example/api", true},
        {"http://localhost.evil.example/api", true},
        {"http://127.0.0.1@evil.example/api", true},
        {"http://[::2]/api", true},
        {"hintwell.example/api", true},  // no scheme: curl would use http://
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_insecure_address(c.url), c.insecure) << c.url;

    // The whole 127.x.x.x range counts, as does an IPv6 address with or without brackets and an
    // IPv4 one mapped into IPv6.
    for (const char* host :
         {"127.0.0.1", "127.255.255.254", "localhost", "[::1]", "::1", "[::ffff:127.0.0.1]"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"", "127.0.0", "127.0.0.1.2", "127.0.0.256", "1127.0.0.1", "0.0.0.0",
                             "localhost.", "::"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

}  // namespace
}  // namespace hintwell
