// What the service's answers mean to the rest of Hintwell, in one place and
// without any network code: the delivery flags, the readers of every answer
// the window uses (with their defaults), the messages built from failed
// answers, and safe JSON decoding of service bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_values.h"

namespace hintwell {

inline constexpr std::size_t ERROR_BODY_MAX_CHARS = 400;  // code points of a body in a message
inline constexpr std::size_t BAD_SSE_LINE_MAX_CHARS = 200;
// What one answer may bring in: a 200 answer's body, or the text one hint
// stream accumulates; and one line of a stream.
inline constexpr std::size_t ANSWER_MAX_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t SSE_LINE_MAX_BYTES = std::size_t{1} << 20;
inline constexpr const char* ANSWER_TOO_LARGE_MESSAGE =
    "Ответ сервиса слишком большой (больше 16 МБ)";
inline constexpr const char* SSE_LINE_TOO_LONG_MESSAGE =
    "Строка потока ответа слишком длинная (больше 1 МБ)";
inline constexpr std::string_view DEFAULT_MODEL_KEY = "gpt_54";
inline constexpr std::string_view DEFAULT_OUTPUT_MODE = "replace_memory";
inline constexpr std::string_view CREDITS_REFUSED_MESSAGE = "Недостаточно токенов для STT";
// Deeper JSON than this is refused: copying or printing it recurses once per level.
inline constexpr int JSON_MAX_DEPTH = 256;

// ---- JSON helpers --------------------------------------------------------

// A member of an object, or null when `object` is not an object or lacks it.
const nlohmann::json& json_member(const nlohmann::json& object, std::string_view key);

// The text form of a scalar: a string as it is, a number in decimal; absent
// for anything else and for values that are not truthy.
std::optional<std::string> json_text(const nlohmann::json& value);

// An integer: an integer as it is, a number with a fraction truncated toward
// zero, a text holding a decimal integer (optionally signed, blanks around it).
std::optional<std::int64_t> json_to_integer(const nlohmann::json& value);
// A number, or a text holding one.
std::optional<double> json_to_number(const nlohmann::json& value);

// Whether the text nests arrays and objects at most `max_depth` deep.
bool json_depth_within(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// Parses UTF-8 text from the service; a discarded value when it is not JSON
// or is nested too deeply. Never throws.
nlohmann::json parse_service_json(std::string_view text);
nlohmann::ordered_json parse_service_json_ordered(std::string_view text);

// ---- delivery channels ---------------------------------------------------

struct DeliveryTargets {
    bool desktop = true;
    bool web = true;
    bool telegram = true;

    bool operator==(const DeliveryTargets&) const = default;
};

// A missing, null or empty object gives all three true; in an object a
// missing key is true and a present one is its truth value. Any other JSON
// type gives nothing: the caller keeps the flags it has.
std::optional<DeliveryTargets> read_delivery_targets(const nlohmann::json& value);
// {"desktop": .., "web": .., "telegram": ..} in this order.
nlohmann::ordered_json to_json(const DeliveryTargets& targets);

// ---- a finished HTTP exchange -------------------------------------------

struct HttpAnswer {
    int status = 0;
    std::string content_type;  // the Content-Type header, empty when none
    std::string body;          // raw bytes (a failed answer's body may be cut short)

    // The body decoded with its declared charset (UTF-8 otherwise), undecodable
    // bytes replaced.
    std::string text() const;
};

// The first 400 code points of the answer's body text.
std::string error_body_excerpt(const HttpAnswer& answer);

// Message of a failed sign-in or account call: the `detail` string, the
// `detail` object's `message` (or the object as JSON text), or else the start
// of the body text. Always valid UTF-8, at most 400 code points.
std::string _detail_message(const HttpAnswer& response);

// Message of a transcription refused for credits (status 402).
std::string credits_refusal_message(const HttpAnswer& response);

// ---- readers of the answers ---------------------------------------------

struct ModelChoice {
    std::string key;
    std::string label;  // "{display_name} ({api_type})", the display name, or the key
    bool operator==(const ModelChoice&) const = default;
};

struct ModelsAnswer {
    std::vector<ModelChoice> models;
    std::string preferred_model_key;  // preferred, else default, else "gpt_54"
};
ModelsAnswer read_models_answer(const nlohmann::json& answer);

struct ModeChoice {
    std::string key;
    std::string label;  // the key when the entry has none
    bool operator==(const ModeChoice&) const = default;
};

// The roles block of the settings answer and of the role answers.
struct RolesBlock {
    std::vector<nlohmann::json> custom;                  // role records (objects only)
    std::optional<std::string> new_role_default_prompt;  // absent: the local default
    std::optional<std::string> roles_storage;            // raw text, when present
};
RolesBlock read_roles_block(const nlohmann::json& block);

struct SettingsAnswer {
    std::vector<ModeChoice> modes;
    std::string output_mode;     // default "replace_memory"
    std::string system_prompt;   // default: default_prompt
    std::string default_prompt;  // default: the built-in prompt the caller passes
    bool is_custom_prompt = false;
    // Present only when the answer's value is truthy and converts to a
    // non-zero integer; otherwise the window keeps its limit.
    std::optional<std::int64_t> prompt_max_len;
    // Absent when `targets` has a type other than object or null (keep the flags).
    std::optional<DeliveryTargets> targets;
    RolesBlock roles;
    std::string roles_storage;  // "api" or "desktop"
};
SettingsAnswer read_settings_answer(const nlohmann::json& answer,
                                    std::string_view builtin_default_prompt);

// "api" when the text, trimmed and lower-cased, is "api"; otherwise "desktop".
std::string normalize_roles_storage(std::string_view value);

struct RoleAnswer {
    std::optional<nlohmann::json> role;  // the created role (create only)
    std::string role_id;                 // its `id` as text, empty when none
    RolesBlock roles;
};
RoleAnswer read_role_answer(const nlohmann::json& answer);

struct VerifyAnswer {
    std::string token;                      // trimmed; empty when missing
    std::optional<nlohmann::json> chat_id;  // absent only when missing or null
};
VerifyAnswer read_verify_answer(const nlohmann::json& answer);

struct AccountAnswer {
    std::optional<nlohmann::json> chat_id;           // absent only when missing or null
    std::optional<nlohmann::json> remaining_tokens;  // absent only when missing or null
};
AccountAnswer read_account_answer(const nlohmann::json& answer);

struct TranscriptionAnswer {
    std::string text;                        // trimmed, empty when missing
    std::optional<double> charged_credits;   // a non-zero number
    std::optional<double> duration_seconds;  // a non-zero number
};
TranscriptionAnswer read_transcription(const nlohmann::json& answer);

}  // namespace hintwell
