/*
 * Turns service bytes into plain structs and user-facing messages, filling in a default wherever a
 * member is missing or has the wrong type. Text is scanned for nesting depth before it reaches the
 * parser, and a failure at either step yields a discarded value instead of an exception. The
 * readers then look members up through helpers that answer null for anything absent, so lookups
 * can be chained without checks. Failed answers follow a parallel path, from decoded body to a
 * message of bounded length.
 */
#include "client/answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "client/charset.h"
#include "common/text.h"
#include "common/utf8.h"

namespace hintwell {
namespace {

using json = nlohmann::json;

// The static lives until the process ends, so json_member can return a reference to it for any
// missing member.
const json& null_json() {
    static const json value;
    return value;
}

// Text of a member when it is a non-empty string.
std::optional<std::string> nonempty_string(const json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        return value.get<std::string>();
    }
    return std::nullopt;
}

// Prints on one line. Invalid UTF-8 inside strings is replaced; the library's default handler
// would throw on it.
std::string dump_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Shared by both JSON flavours, so the depth limit cannot differ between them.
template <class Json>
Json parse_checked(std::string_view text) {
    // This must come before the parse and any later copy or dump, which would otherwise meet
    // nesting of any depth.
    if (!json_depth_within(text))
        return Json(nlohmann::detail::value_t::discarded);
    // The null pointer means no parser callback, and false turns exceptions off: bad text comes
    // back as a discarded value.
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

// ---- JSON helpers --------------------------------------------------------

const json& json_member(const json& object, std::string_view key) {
    // Scalars, arrays and discarded values all take this exit. On success the result points into
    // `object`, so the caller must keep that object alive while using it.
    if (!object.is_object())
        return null_json();
    const auto it = object.find(key);
    return it == object.end() ? null_json() : *it;
}

// Values failing the truth test count as absent, which lets callers put a default behind value_or.
// A plain true passes that test but still gives nothing, being neither string nor number.
std::optional<std::string> json_text(const json& value) {
    if (!json_truthy(value))
        return std::nullopt;
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number())
        return dump_text(value);
    return std::nullopt;
}

std::optional<std::int64_t> json_to_integer(const json& value) {
    if (value.is_number())
        return json_number_to_int64(value);
    if (value.is_string()) {
        std::string text = trim(value.get_ref<const std::string&>());
        // A view into `text`, which must stay in scope until the conversion is done.
        std::string_view digits = text;
        // from_chars does not accept a leading plus, so it is dropped here. The check for a minus
        // after it keeps "+-5" from being read as -5.
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
            if (!digits.empty() && digits.front() == '-')
                return std::nullopt;
        }
        if (digits.empty())
            return std::nullopt;
        std::int64_t result = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // The whole text must be consumed: " +42 " gives 42, while "12.5" stops at the point and
        // gives nothing. A value outside the 64-bit range sets ec and is refused too.
        if (ec != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return result;
    }
    return std::nullopt;
}

std::optional<double> json_to_number(const json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        std::string text = trim(value.get_ref<const std::string&>());
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
            if (!digits.empty() && digits.front() == '-')
                return std::nullopt;
        }
        if (digits.empty())
            return std::nullopt;
        double result = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // from_chars also reads "inf" and "nan" as valid doubles, hence the extra finiteness test.
        // Exponents are accepted, so "1e3" gives 1000.
        if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(result)) {
            return std::nullopt;
        }
        return result;
    }
    return std::nullopt;
}

bool json_depth_within(std::string_view text, int max_depth) {
    // Each level needs at least one opening byte, so a text no longer than the limit cannot exceed
    // it and needs no scan.
    if (text.size() <= static_cast<std::size_t>(std::max(max_depth, 0)))
        return true;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // An escaped quote does not end the string, so brackets after it are still text and
            // are not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[]]" peaks at 2 and passes, while "[[[" reaches 3 and fails.
            // Bracket kinds are not matched; malformed text that passes is left to the parser.
            if (++depth > max_depth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

json parse_service_json(std::string_view text) {
    return parse_checked<json>(text);
}

// Keeps members in the order they were sent, which matters when a detail object is printed back as
// text.
nlohmann::ordered_json parse_service_json_ordered(std::string_view text) {
    return parse_checked<nlohmann::ordered_json>(text);
}

// ---- delivery channels ---------------------------------------------------

std::optional<DeliveryTargets> read_delivery_targets(const json& value) {
    DeliveryTargets targets;
    // A discarded value, the result of a failed parse, counts as missing here and keeps all the
    // defaults.
    if (value.is_null() || value.is_discarded())
        return targets;
    if (!value.is_object())
        return std::nullopt;
    // Writes only when the key exists, so the struct's own default survives a missing one.
    const auto flag = [&](const char* key, bool& out) {
        const auto it = value.find(key);
        if (it != value.end())
            out = json_truthy(*it);
    };
    flag("desktop", targets.desktop);
    flag("web", targets.web);
    flag("telegram", targets.telegram);
    return targets;
}

nlohmann::ordered_json to_json(const DeliveryTargets& targets) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["desktop"] = targets.desktop;
    out["web"] = targets.web;
    out["telegram"] = targets.telegram;
    return out;
}

// ---- failed answers ------------------------------------------------------

std::string HttpAnswer::text() const {
    return decode_body_text(body, content_type);
}

std::string error_body_excerpt(const HttpAnswer& answer) {
    return utf8_cut(answer.text(), ERROR_BODY_MAX_CHARS);
}

std::string _detail_message(const HttpAnswer& response) {
    const std::string text = response.text();
    const auto parsed = parse_service_json_ordered(text);
    const auto excerpt = [&] { return utf8_cut(text, ERROR_BODY_MAX_CHARS); };
    if (!parsed.is_object())
        return excerpt();
    const auto it = parsed.find("detail");
    if (it == parsed.end())
        return excerpt();
    const auto& detail = *it;
    // A long detail would flood the status line; messages stay at 400 code points.
    if (detail.is_string())
        return utf8_cut(detail.get<std::string>(), ERROR_BODY_MAX_CHARS);
    if (detail.is_object()) {
        const auto message = detail.find("message");
        // Without a usable message the whole object is shown: a detail of {"code":7} becomes that
        // same text.
        if (message != detail.end() && json_truthy(*message)) {
            const std::string text_form =
                message->is_string()
                    ? message->get<std::string>()
                    : message->dump(-1, ' ', false, json::error_handler_t::replace);
            return utf8_cut(text_form, ERROR_BODY_MAX_CHARS);
        }
        return utf8_cut(detail.dump(-1, ' ', false, json::error_handler_t::replace),
                        ERROR_BODY_MAX_CHARS);
    }
    // Reached when detail is neither string nor object, such as an array or a number; the body
    // text is shown instead.
    return excerpt();
}

std::string credits_refusal_message(const HttpAnswer& response) {
    const std::string fallback(CREDITS_REFUSED_MESSAGE);
    // A prefix test, so a type followed by parameters such as a charset still matches.
    if (!starts_with(response.content_type, "application/json"))
        return fallback;
    // Must be a named local, because `detail` below refers into it.
    const json parsed = parse_service_json(response.text());
    const json& detail = json_member(parsed, "detail");
    if (!detail.is_object())
        return fallback;
    // Numbers skip the truth test of json_text, so a remaining balance of 0 is shown as 0 and not
    // as unknown.
    const auto shown = [&](const char* key) {
        const json& value = json_member(detail, key);
        if (value.is_number())
            return dump_text(value);
        if (value.is_string())
            return value.get<std::string>();
        return std::string("?");
    };
    std::string message = nonempty_string(json_member(detail, "message")).value_or(fallback);
    // The message and the two amounts are cut separately, so a long message cannot push the
    // amounts off the end.
    message = utf8_cut(message, ERROR_BODY_MAX_CHARS);
    return message + " (нужно " + utf8_cut(shown("required"), 40) + ", осталось " +
           utf8_cut(shown("remaining_tokens"), 40) + ")";
}

// ---- readers -------------------------------------------------------------

ModelsAnswer read_models_answer(const json& answer) {
    ModelsAnswer out;
    const json& models = json_member(answer, "models");
    if (models.is_array()) {
        for (const json& entry : models) {
            const auto key = json_text(json_member(entry, "key"));
            // Entries that are not objects also end here, since json_member gives null for them.
            if (!key)
                continue;
            std::string label = json_text(json_member(entry, "display_name")).value_or(*key);
            // Key "m1" with name "Mini" and type "chat" is labelled "Mini (chat)"; without the
            // name it is "m1 (chat)".
            if (const auto api_type = json_text(json_member(entry, "api_type"))) {
                label += " (" + *api_type + ")";
            }
            out.models.push_back({*key, std::move(label)});
        }
    }
    out.preferred_model_key = json_text(json_member(answer, "preferred_model_key"))
                                  .value_or(json_text(json_member(answer, "default_model_key"))
                                                .value_or(std::string(DEFAULT_MODEL_KEY)));
    return out;
}

RolesBlock read_roles_block(const json& block) {
    RolesBlock out;
    const json& custom = json_member(block, "custom");
    if (custom.is_array()) {
        for (const json& role : custom) {
            // Records are copied whole, so fields unknown to this code are kept.
            if (role.is_object())
                out.custom.push_back(role);
        }
    }
    out.new_role_default_prompt = json_text(json_member(block, "new_role_default_prompt"));
    out.roles_storage = json_text(json_member(block, "roles_storage"));
    return out;
}

std::string normalize_roles_storage(std::string_view value) {
    // Compared as sent: " api" is not "api".
    return to_lower(value) == "api" ? "api" : "desktop";
}

SettingsAnswer read_settings_answer(const json& answer, std::string_view builtin_default_prompt) {
    SettingsAnswer out;
    const json& modes = json_member(answer, "modes");
    if (modes.is_array()) {
        for (const json& entry : modes) {
            const auto key = json_text(json_member(entry, "key"));
            if (!key)
                continue;
            out.modes.push_back({*key, json_text(json_member(entry, "label")).value_or(*key)});
        }
    }
    out.output_mode =
        json_text(json_member(answer, "output_mode")).value_or(std::string(DEFAULT_OUTPUT_MODE));
    out.default_prompt = json_text(json_member(answer, "default_prompt"))
                             .value_or(std::string(builtin_default_prompt));
    // Needs default_prompt to be filled in first, since it falls back to it.
    out.system_prompt =
        json_text(json_member(answer, "system_prompt")).value_or(out.default_prompt);
    out.is_custom_prompt = json_truthy(json_member(answer, "is_custom_prompt"));
    const json& max_len = json_member(answer, "prompt_max_len");
    if (json_truthy(max_len)) {
        const auto value = json_to_integer(max_len);
        // A value can be truthy and still convert to zero: 0.4 truncates to 0 and is ignored.
        if (value && *value != 0)
            out.prompt_max_len = value;
    }
    out.targets = read_delivery_targets(json_member(answer, "targets"));
    out.roles = read_roles_block(json_member(answer, "roles"));
    const auto storage = json_text(json_member(answer, "roles_storage"));
    // The top-level value wins over the one inside the roles block; with neither, the result is
    // "desktop".
    out.roles_storage =
        normalize_roles_storage(storage ? *storage : out.roles.roles_storage.value_or(""));
    return out;
}

RoleAnswer read_role_answer(const json& answer) {
    RoleAnswer out;
    const json& role = json_member(answer, "role");
    if (role.is_object()) {
        out.role = role;
        // A numeric id is turned into text, so 17 becomes "17".
        out.role_id = json_text(json_member(role, "id")).value_or("");
    }
    out.roles = read_roles_block(json_member(answer, "roles"));
    return out;
}

VerifyAnswer read_verify_answer(const json& answer) {
    VerifyAnswer out;
    const json& token = json_member(answer, "token");
    // Only a string is accepted; a numeric token leaves the field empty.
    if (token.is_string())
        out.token = trim(token.get_ref<const std::string&>());
    const json& chat_id = json_member(answer, "chat_id");
    if (!chat_id.is_null())
        out.chat_id = chat_id;
    return out;
}

AccountAnswer read_account_answer(const json& answer) {
    AccountAnswer out;
    const json& chat_id = json_member(answer, "chat_id");
    if (!chat_id.is_null())
        out.chat_id = chat_id;
    const json& remaining = json_member(answer, "remaining_tokens");
    // Tested against null only, so a balance of 0 stays distinct from an unknown one.
    if (!remaining.is_null())
        out.remaining_tokens = remaining;
    return out;
}

TranscriptionAnswer read_transcription(const json& answer) {
    TranscriptionAnswer out;
    out.text = trim(json_text(json_member(answer, "text")).value_or(""));
    const auto number = [&](const char* key) -> std::optional<double> {
        const json& value = json_member(answer, key);
        // Text holding a number is not converted here, unlike in json_to_number.
        if (value.is_number() && json_truthy(value))
            return value.get<double>();
        return std::nullopt;
    };
    out.charged_credits = number("charged_credits");
    out.duration_seconds = number("duration_seconds");
    return out;
}

}  // namespace hintwell
