// The readers of every service answer, and the messages built from failed
// answers, on arbitrary bytes.
//
// Input: one byte choosing the Content-Type (a fixed list, or with the top
// bit set a Content-Type taken from the input: a length byte and that many
// bytes), then the body. The body goes through every reader as JSON and
// through the failed-answer messages as an HTTP answer with status 402.
// Messages must be valid UTF-8 and as short as promised.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "client/answers.h"
#include "client/charset.h"
#include "common/utf8.h"
#include "fuzz_input.h"

namespace {

using namespace hintwell;
using hintwell::fuzz::FuzzInput;

constexpr std::string_view CONTENT_TYPES[] = {
    "",
    "application/json",
    "application/json; charset=utf-8",
    "application/json; charset=windows-1251",
    "application/json;charset=\"koi8-r\"",
    "application/json; charset=iso-8859-1",
    "text/plain; charset=us-ascii",
    "text/html; charset=windows-1252",
};

void check_text(std::string_view text) {
    FUZZ_CHECK(utf8_is_valid(text), text);
}

void check_message(std::string_view message, std::size_t max_chars) {
    check_text(message);
    FUZZ_CHECK(utf8_length(message) <= max_chars, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    HttpAnswer answer;
    answer.status = 402;
    const std::uint8_t choice = input.byte();
    if (choice & 0x80) {
        answer.content_type = std::string(input.bytes(input.byte()));
    } else {
        answer.content_type = std::string(CONTENT_TYPES[choice % std::size(CONTENT_TYPES)]);
    }
    answer.body = std::string(input.rest());

    // Failed answers.
    const std::string text = answer.text();
    check_text(text);
    check_text(decode_text(answer.body, charset_from_content_type(answer.content_type)));
    check_message(error_body_excerpt(answer), ERROR_BODY_MAX_CHARS);
    check_message(_detail_message(answer), ERROR_BODY_MAX_CHARS);
    // The message, then " (нужно X, осталось Y)" with X and Y at most 40 each.
    check_message(credits_refusal_message(answer), ERROR_BODY_MAX_CHARS + 100);

    // Successful answers: the body as JSON, also when the service sent junk.
    const nlohmann::json json = parse_service_json(answer.body);
    (void)parse_service_json_ordered(answer.body);
    (void)json_truthy(json);

    const ModelsAnswer models = read_models_answer(json);
    for (const ModelChoice& model : models.models) {
        FUZZ_CHECK(!model.key.empty() && !model.label.empty());
    }
    FUZZ_CHECK(!models.preferred_model_key.empty());

    const SettingsAnswer settings = read_settings_answer(json, "built-in prompt");
    for (const ModeChoice& mode : settings.modes)
        FUZZ_CHECK(!mode.key.empty() && !mode.label.empty());
    FUZZ_CHECK(!settings.output_mode.empty());
    FUZZ_CHECK(settings.roles_storage == "api" || settings.roles_storage == "desktop");
    if (settings.prompt_max_len)
        FUZZ_CHECK(*settings.prompt_max_len != 0);
    for (const nlohmann::json& role : settings.roles.custom)
        FUZZ_CHECK(role.is_object());
    (void)read_delivery_targets(json_member(json, "targets"));
    (void)read_roles_block(json);

    const RoleAnswer role = read_role_answer(json);
    if (role.role)
        FUZZ_CHECK(role.role->is_object());

    const VerifyAnswer verify = read_verify_answer(json);
    if (verify.chat_id)
        FUZZ_CHECK(!verify.chat_id->is_null());
    const AccountAnswer account = read_account_answer(json);
    if (account.remaining_tokens)
        FUZZ_CHECK(!account.remaining_tokens->is_null());

    const TranscriptionAnswer transcription = read_transcription(json);
    check_text(transcription.text);
    if (transcription.charged_credits)
        FUZZ_CHECK(*transcription.charged_credits != 0.0);
    if (transcription.duration_seconds)
        FUZZ_CHECK(*transcription.duration_seconds != 0.0);

    // Every scalar the readers convert, wherever it sits in the answer.
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            (void)json_text(value);
            (void)json_to_integer(value);
            (void)json_to_number(value);
            (void)key;
        }
    }
    return 0;
}
