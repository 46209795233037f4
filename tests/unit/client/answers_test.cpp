/*
 * Passes literal service answers to the client's readers and compares the results with what the
 * rest of the client would get. The readers tolerate missing or mistyped fields: they drop
 * unusable list entries and fall back to defaults, and the tables fix which values count as
 * missing. Refused requests take another path, where the body is decoded by its declared charset,
 * searched for a message and cut to a limit. The conversions, the decoder and the JSON nesting
 * guard beneath these readers are also tested alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/answers.h"
#include "client/charset.h"

namespace hintwell {
namespace {

using nlohmann::json;

// The piece may be a multi-byte UTF-8 letter; times counts pieces, not bytes. Zero or less gives
// an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A missing key means the target is on, while a key that is present is judged by truthiness: null,
// 0, empty strings and empty containers turn it off, and "no" or [0] turn it on. A missing or null
// object turns all three on; another non-object gives no targets at all, so the caller can tell it
// from a choice.
TEST(DeliveryTargets, ReadingRule) {
    struct Case {
        const char* wire;
        std::optional<DeliveryTargets> expected;
    };
    const std::vector<Case> cases = {
        {"null", DeliveryTargets{true, true, true}},
        {"{}", DeliveryTargets{true, true, true}},
        {R"({"web":false})", DeliveryTargets{true, false, true}},
        {R"({"desktop":null,"web":0,"telegram":""})", DeliveryTargets{false, false, false}},
        {R"({"desktop":1,"web":"no","telegram":[0]})", DeliveryTargets{true, true, true}},
        {R"({"desktop":[],"web":{},"telegram":0.0})", DeliveryTargets{false, false, false}},
        {"false", std::nullopt},
        {"[]", std::nullopt},
        {"\"all\"", std::nullopt},
        {"0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_delivery_targets(json::parse(c.wire)), c.expected) << c.wire;
    // The comparison covers key order too: an alphabetically sorted object would print telegram
    // before web.
    EXPECT_EQ(to_json(DeliveryTargets{true, false, true}).dump(),
              R"({"desktop":true,"web":false,"telegram":true})");
}

// Entries that are not objects or have no non-empty key are skipped, so seven entries yield four
// choices in their original order. The label is the display name, or else the key, followed by the
// api_type in brackets if that is not empty.
TEST(Answers, ModelsWithLabelsAndPreferredFallbacks) {
    const auto answer = read_models_answer(json::parse(R"({
        "models": [
            {"key": "gpt_54", "display_name": "GPT-5.4", "api_type": "openai"},
            {"key": "plain"},
            {"display_name": "no key"},
            {"key": "", "display_name": "empty key"},
            {"key": "typed", "api_type": "local"},
            "not an object",
            {"key": "named", "display_name": "Named", "api_type": ""}
        ],
        "preferred_model_key": "",
        "default_model_key": "plain"})"));
    const std::vector<ModelChoice> expected = {{"gpt_54", "GPT-5.4 (openai)"},
                                               {"plain", "plain"},
                                               {"typed", "typed (local)"},
                                               {"named", "Named"}};
    EXPECT_EQ(answer.models, expected);
    // An empty preferred key counts as missing and gives way to the default key.
    EXPECT_EQ(answer.preferred_model_key, "plain");

    EXPECT_EQ(
        read_models_answer(json::parse(R"({"preferred_model_key":"x","default_model_key":"y"})"))
            .preferred_model_key,
        "x");
    // An object in place of the list is not read as a single model. With neither key present, the
    // reader's own constant is used, even though no model in the list carries it.
    const auto empty = read_models_answer(json::parse(R"({"models": {"key": "x"}})"));
    EXPECT_TRUE(empty.models.empty());
    EXPECT_EQ(empty.preferred_model_key, "gpt_54");
}

// An empty object is a valid answer. The second argument stands in for the service's default
// prompt, and the system prompt in turn falls back to that default, so both become BUILTIN.
TEST(Answers, SettingsDefaults) {
    const auto s = read_settings_answer(json::object(), "BUILTIN");
    EXPECT_TRUE(s.modes.empty());
    EXPECT_EQ(s.output_mode, "replace_memory");
    EXPECT_EQ(s.default_prompt, "BUILTIN");
    EXPECT_EQ(s.system_prompt, "BUILTIN");
    EXPECT_FALSE(s.is_custom_prompt);
    EXPECT_FALSE(s.prompt_max_len.has_value());
    // Missing targets read as all on, unlike a value of the wrong type, which leaves the optional
    // empty.
    EXPECT_EQ(s.targets, (DeliveryTargets{true, true, true}));
    EXPECT_TRUE(s.roles.custom.empty());
    EXPECT_FALSE(s.roles.new_role_default_prompt.has_value());
    EXPECT_EQ(s.roles_storage, "desktop");
}

TEST(Answers, SettingsFullAnswer) {
    const auto s = read_settings_answer(json::parse(R"({
        "modes": [{"key": "append_memory", "label": "Дополнять"}, {"key": "no_memory"}, {"label": "x"}],
        "output_mode": "no_memory",
        "system_prompt": "",
        "default_prompt": "service default",
        "is_custom_prompt": 1,
        "prompt_max_len": "12000",
        "targets": {"telegram": false},
        "roles": {"custom": [{"id": "r1", "title": "QA"}, 5], "new_role_default_prompt": "new",
                  "roles_storage": "desktop"},
        "roles_storage": "API"})"),
                                        "BUILTIN");
    // A mode without a label shows its key, and a mode without a key is dropped because it could
    // not be sent back.
    EXPECT_EQ(s.modes, (std::vector<ModeChoice>{{"append_memory", "Дополнять"},
                                                {"no_memory", "no_memory"}}));
    EXPECT_EQ(s.output_mode, "no_memory");
    EXPECT_EQ(s.system_prompt, "service default");  // an empty prompt falls back
    EXPECT_EQ(s.default_prompt, "service default");
    EXPECT_TRUE(s.is_custom_prompt);
    // The limit is accepted as a numeric string, and is_custom_prompt as the number 1.
    EXPECT_EQ(s.prompt_max_len, 12000);
    EXPECT_EQ(s.targets, (DeliveryTargets{true, true, false}));
    // Custom roles are kept as raw JSON objects; the bare 5 is dropped.
    ASSERT_EQ(s.roles.custom.size(), 1u);
    EXPECT_EQ(s.roles.custom[0]["id"], "r1");
    EXPECT_EQ(s.roles.new_role_default_prompt, "new");
    // The top-level value wins over the one inside roles, and its case is folded: "API" becomes
    // "api".
    EXPECT_EQ(s.roles_storage, "api");
}

// Storage is "api" only on an exact match after lowercasing; other values end as "desktop". The
// nested value is consulted when the top-level one is missing or empty, so a top-level "desktop"
// hides a nested "api".
TEST(Answers, SettingsRolesStorageAndLimitEdgeCases) {
    const auto storage = [](const char* wire) {
        return read_settings_answer(json::parse(wire), "").roles_storage;
    };
    EXPECT_EQ(storage(R"({"roles": {"roles_storage": "Api"}})"), "api");
    // Compared without trimming: a leading blank means desktop.
    EXPECT_EQ(storage(R"({"roles_storage": " api"})"), "desktop");
    EXPECT_EQ(storage(R"({"roles": {"roles_storage": "api "}})"), "desktop");
    EXPECT_EQ(storage(R"({"roles_storage": "", "roles": {"roles_storage": "api"}})"), "api");
    EXPECT_EQ(storage(R"({"roles_storage": "desktop", "roles": {"roles_storage": "api"}})"),
              "desktop");
    EXPECT_EQ(storage(R"({"roles_storage": true})"), "desktop");

    // An absent limit means the service gave no usable one, and zero is treated that way rather
    // than as a ban on text. Fractions are truncated, and blanks around a numeric string are
    // ignored.
    const auto limit = [](const char* wire) {
        return read_settings_answer(json::parse(wire), "").prompt_max_len;
    };
    EXPECT_EQ(limit(R"({"prompt_max_len": 9000.7})"), 9000);
    EXPECT_EQ(limit(R"({"prompt_max_len": " 9000 "})"), 9000);
    EXPECT_EQ(limit(R"({"prompt_max_len": 0})"), std::nullopt);
    EXPECT_EQ(limit(R"({"prompt_max_len": null})"), std::nullopt);
    EXPECT_EQ(limit(R"({"prompt_max_len": "letters"})"), std::nullopt);
    EXPECT_EQ(limit(R"({"prompt_max_len": [9000]})"), std::nullopt);
    EXPECT_EQ(limit(R"({"targets": "web"})"), std::nullopt);
    // Targets of the wrong type stay absent here instead of turning into all on.
    EXPECT_FALSE(
        read_settings_answer(json::parse(R"({"targets": "web"})"), "").targets.has_value());
}

TEST(Answers, RoleAndAuthAndTranscription) {
    const auto role = read_role_answer(json::parse(
        R"({"role": {"id": "custom:1", "title": "QA"}, "roles": {"custom": [{"id": "custom:1"}]}})"));
    ASSERT_TRUE(role.role.has_value());
    EXPECT_EQ(role.role_id, "custom:1");
    EXPECT_EQ(role.roles.custom.size(), 1u);
    // Without a role object the optional is empty, but the answer as a whole is still read.
    EXPECT_FALSE(read_role_answer(json::parse(R"({"roles": {}})")).role.has_value());

    const auto verify = read_verify_answer(json::parse(R"({"token": "  tok \n", "chat_id": 0})"));
    EXPECT_EQ(verify.token, "tok");
    ASSERT_TRUE(verify.chat_id.has_value());  // zero is a value
    EXPECT_EQ(*verify.chat_id, 0);
    // A null token becomes an empty string, so callers test for emptiness, whereas chat_id keeps
    // null and zero apart.
    const auto no_token = read_verify_answer(json::parse(R"({"token": null, "chat_id": null})"));
    EXPECT_EQ(no_token.token, "");
    EXPECT_FALSE(no_token.chat_id.has_value());

    const auto me = read_account_answer(json::parse(R"({"chat_id": 42, "remaining_tokens": 0})"));
    EXPECT_EQ(me.chat_id, json(42));
    // The balance stays raw JSON so that a zero balance differs from an unknown one, which is
    // null.
    EXPECT_EQ(me.remaining_tokens, json(0));
    EXPECT_FALSE(
        read_account_answer(json::parse(R"({"remaining_tokens": null})")).remaining_tokens);

    const auto stt = read_transcription(json::parse(
        R"({"text": "  Расскажите о себе \n", "charged_credits": 2, "duration_seconds": 1.5})"));
    EXPECT_EQ(stt.text, "Расскажите о себе");
    EXPECT_EQ(stt.charged_credits, 2.0);
    EXPECT_EQ(stt.duration_seconds, 1.5);
    const auto quiet = read_transcription(json::parse(R"({"text": null, "charged_credits": 0})"));
    EXPECT_EQ(quiet.text, "");
    // Zero charged credits read as absent, in contrast to the balance above, where zero is kept.
    EXPECT_FALSE(quiet.charged_credits.has_value());
    EXPECT_FALSE(quiet.duration_seconds.has_value());
}

// Numbers are truncated towards zero for the integer (-7.9 gives -7), but a string must be a whole
// integer with at most one sign, so "1.5" converts only to a number. Booleans are not taken as 0
// or 1. Values outside the int64 range give no integer rather than a wrapped one:
// 18446744073709551615 is above 9223372036854775807.
TEST(Answers, JsonConversions) {
    struct Case {
        const char* wire;
        std::optional<std::int64_t> integer;
        std::optional<double> number;
    };
    const std::vector<Case> cases = {
        {"42", 42, 42.0},
        {"-7.9", -7, -7.9},
        {"\" 12 \"", 12, 12.0},
        {"\"+5\"", 5, 5.0},
        {"\"-5\"", -5, -5.0},
        {"\"+-5\"", std::nullopt, std::nullopt},
        {"\"1.5\"", std::nullopt, 1.5},
        {"\"abc\"", std::nullopt, std::nullopt},
        {"\"\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
        {"1e300", std::nullopt, 1e300},
        {"18446744073709551615", std::nullopt, 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_to_integer(json::parse(c.wire)), c.integer) << c.wire;
        EXPECT_EQ(json_to_number(json::parse(c.wire)), c.number) << c.wire;
    }
}

// The text comes from detail if it is a string, or from its message if that is truthy. With an
// empty or false message, the whole detail object is printed compactly in its original key order,
// b before a. If detail is neither a string nor an object, the body is returned as received,
// spaces included. The 400-character limit applies to the raw body and to the extracted detail
// alike.
TEST(DetailMessage, Table) {
    const std::string long_text = repeat("z", 1000);
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"detail": "Неверный код"})", "Неверный код"},
        {R"({"detail": {"message": "Код истёк", "x": 1}})", "Код истёк"},
        {R"({"detail": {"message": 7}})", "7"},
        {R"({"detail": {"message": "", "b": 1, "a": "ё"}})", R"({"message":"","b":1,"a":"ё"})"},
        {R"({"detail": {"message": false}})", R"({"message":false})"},
        {R"({"detail": null, "more": 1})", R"({"detail": null, "more": 1})"},
        {R"({"detail": 5})", R"({"detail": 5})"},
        {R"({"detail": ["a"]})", R"({"detail": ["a"]})"},
        {R"({"other": 1})", R"({"other": 1})"},
        {R"(["detail"])", R"(["detail"])"},
        {"Unauthorized", "Unauthorized"},
        {"", ""},
        {long_text, long_text.substr(0, 400)},
        {"{\"detail\": \"" + long_text + "\"}", long_text.substr(0, 400)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_detail_message(HttpAnswer{401, "application/json", c.body}), c.expected)
            << c.body;
    }
}

TEST(DetailMessage, BodyTextUsesDeclaredCharsetAndReplacesBadBytes) {
    // "Ошибка" in windows-1251.
    const std::string cp1251 = "\xCE\xF8\xE8\xE1\xEA\xE0";
    EXPECT_EQ(_detail_message({500, "text/plain; charset=windows-1251", cp1251}), "Ошибка");
    // With no charset declared the bytes are read as UTF-8, where none of the six forms a valid
    // sequence, so each becomes its own U+FFFD.
    EXPECT_EQ(_detail_message({500, "text/plain", cp1251}), repeat("\xEF\xBF\xBD", 6));
    EXPECT_EQ(_detail_message({500, "text/plain; charset=latin1", "caf\xE9"}), "café");
}

// The amounts are added only when detail is an object, with "?" for a missing one, and are printed
// as the service wrote them: 2.0 stays 2.0 and 0 stays 0. The content type must name JSON in lower
// case, parameters allowed; otherwise the body is not parsed and the fixed text is used.
TEST(CreditsRefusal, MessageRules) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string expected;
    };
    const std::string fallback = "Недостаточно токенов для STT";
    const std::vector<Case> cases = {
        {"application/json",
         R"({"detail": {"message": "Мало кредитов", "required": 3, "remaining_tokens": 1.5}})",
         "Мало кредитов (нужно 3, осталось 1.5)"},
        {"application/json; charset=utf-8",
         R"({"detail": {"required": 2.0, "remaining_tokens": 0}})",
         fallback + " (нужно 2.0, осталось 0)"},
        {"application/json", R"({"detail": {"message": ""}})", fallback + " (нужно ?, осталось ?)"},
        {"application/json", R"({"detail": "no credits"})", fallback},
        {"application/json", R"({"error": 1})", fallback},
        {"application/json", "[1]", fallback},
        {"application/json", "not json", fallback},
        {"Application/JSON", R"({"detail": {"message": "m"}})", fallback},
        {"text/plain", R"({"detail": {"message": "m"}})", fallback},
        {"", R"({"detail": {"message": "m"}})", fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(credits_refusal_message({402, c.content_type, c.body}), c.expected)
            << c.content_type << " " << c.body;
    }
}

// The Cyrillic text is 400 letters but 800 bytes, so a byte limit would cut it in half and could
// split a letter. The exclamation mark is code point 401 and goes. A lead byte with nothing after
// it turns into U+FFFD.
TEST(ErrorBody, CutCountsCodePoints) {
    const std::string cyrillic = repeat("я", 400);
    EXPECT_EQ(error_body_excerpt({500, "", cyrillic}), cyrillic);
    EXPECT_EQ(error_body_excerpt({500, "", cyrillic + "!"}), cyrillic);
    EXPECT_EQ(error_body_excerpt({500, "", "ok\xC3"}), "ok\xEF\xBF\xBD");
}

// The parameter name and the charset name ignore case, and quotes and surrounding blanks are
// stripped. A missing or unsupported charset falls back to UTF-8, so the decoder always has a
// table to use.
TEST(Charset, FromContentTypeAndDecoding) {
    struct Case {
        const char* content_type;
        Charset expected;
    };
    const std::vector<Case> cases = {
        {"", Charset::Utf8},
        {"text/plain", Charset::Utf8},
        {"text/plain; charset=UTF-8", Charset::Utf8},
        {"text/plain;charset=\"windows-1251\"", Charset::Windows1251},
        {"text/html; q=1; CHARSET = koi8-r ", Charset::Koi8R},
        {"text/plain; charset=ISO-8859-1", Charset::Latin1},
        {"text/plain; charset=cp1252", Charset::Windows1252},
        {"text/plain; charset=us-ascii", Charset::Ascii},
        {"text/plain; charset=shift_jis", Charset::Utf8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charset_from_content_type(c.content_type), c.expected) << c.content_type;

    EXPECT_EQ(decode_text("\xF0\xD2\xC9\xD7\xC5\xD4", Charset::Koi8R), "Привет");
    // Byte 0x81 is unassigned in windows-1252 and is replaced, while its neighbours decode. ASCII
    // likewise replaces bytes above 0x7F.
    EXPECT_EQ(decode_text("\x80\x81\x98", Charset::Windows1252), "€\xEF\xBF\xBD˜");
    EXPECT_EQ(decode_text("a\xE9", Charset::Ascii), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_text("\xB8\xA8", Charset::Windows1251), "ёЁ");
}

TEST(Json, DepthGuard) {
    // Brackets inside strings do not count, so the depth is 4, from two objects and two arrays,
    // and the limit itself is allowed.
    EXPECT_TRUE(json_depth_within(R"({"a":[[{"b":"[[[[["}]]]})", 4));
    // The guard scans text without needing valid JSON: five open brackets fail even though none is
    // closed.
    EXPECT_FALSE(json_depth_within("[[[[[", 4));
    // An escaped quote must not end the string, or the brackets after it would be counted.
    EXPECT_TRUE(json_depth_within(R"(["\"[[[[[["])", 1));
    // Parsing allows 256 levels. Deeper or malformed text comes back as a discarded value, not an
    // exception, so callers must check is_discarded before using the result.
    EXPECT_TRUE(parse_service_json(repeat("[", 256) + repeat("]", 256)).is_array());
    EXPECT_TRUE(parse_service_json(repeat("[", 257) + repeat("]", 257)).is_discarded());
    EXPECT_TRUE(parse_service_json("{bad").is_discarded());
}

}  // namespace
}  // namespace hintwell
