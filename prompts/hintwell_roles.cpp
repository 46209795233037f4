/*
 * Builds the built-in roles from a fixed table, checks the name and prompt of a user's own role,
 * and converts roles to and from JSON. Nothing here changes at run time: listing and lookup both
 * make fresh Role values through make_builtin, so a caller may alter what it gets. The validators
 * return cleaned text, and their limits hold for that text rather than for the raw argument, so
 * the returned string is the one to keep. Reading JSON applies none of these checks.
 */
#include "prompts/hintwell_roles.h"

#include <array>

#include "common/text.h"
#include "common/utf8.h"
#include "prompts/hintwell_default_prompt.h"

namespace hintwell {
namespace {

// The views refer to string literals, so entries can be constexpr and copying one never leaves a
// view dangling.
struct BuiltinDef {
    std::string_view id;
    std::string_view title;
    std::string_view context;  // empty: the title stands in (the programmer role uses the addendum)
};

// The order is the order of the role list the user sees.
// clang-format off
constexpr std::array<BuiltinDef, 25> BUILTIN_DEFS{{
    {"builtin:programmer", "Программист / схемотехник", ""},
    {"builtin:product_manager", "Product Manager", "product manager / менеджер продукта"},
    {"builtin:project_manager", "Project Manager", "project manager / руководитель проектов"},
    {"builtin:analyst", "Бизнес-аналитик", "бизнес-аналитик / systems analyst"},
    {"builtin:qa", "QA / тестировщик", "QA engineer / тестировщик ПО"},
    {"builtin:devops", "DevOps / SRE", "DevOps / SRE / инфраструктура"},
    {"builtin:data_scientist", "Data Scientist", "data scientist / ML engineer"},
    {"builtin:designer", "UI/UX дизайнер", "UI/UX дизайнер / product designer"},
    {"builtin:frontend", "Frontend-разработчик", "frontend developer (JS/TS, React и т.п.)"},
    {"builtin:backend", "Backend-разработчик", "backend developer (API, БД, сервисы)"},
    {"builtin:mobile", "Mobile-разработчик", "mobile developer (iOS/Android)"},
    {"builtin:security", "InfoSec / Security", "информационная безопасность"},
    {"builtin:sales", "Sales / продажи", "менеджер по продажам / account executive"},
    {"builtin:marketing", "Маркетолог", "маркетолог / performance / brand"},
    {"builtin:hr", "HR / рекрутер", "HR / рекрутер (со стороны кандидата или HR)"},
    {"builtin:lawyer", "Юрист", "юрист / legal counsel"},
    {"builtin:accountant", "Бухгалтер / финансист", "бухгалтер / финансовый специалист"},
    {"builtin:doctor", "Врач / медработник", "врач / медицинский специалист"},
    {"builtin:teacher", "Преподаватель", "преподаватель / учитель"},
    {"builtin:support", "Клиентский support", "customer support / клиентский сервис"},
    {"builtin:ops", "Операционный менеджер", "operations manager"},
    {"builtin:ceo", "Руководитель / CEO", "руководитель / CEO / founder"},
    {"builtin:pr", "PR / коммуникации", "PR / коммуникации / press"},
    {"builtin:logistics", "Логист", "логистика / supply chain"},
    {"builtin:architect", "Системный архитектор", "solution / system architect"},
}};
// clang-format on

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        // The blank goes in before a word, not after it, so the result has none at its end; no
        // words give an empty string.
        if (!out.empty())
            out.push_back(' ');
        out += w;
    }
    return out;
}

// The id decides the prompt, not the empty context: the default role takes the addendum verbatim
// and the others are composed by build_role_prompt. The timestamps stay unset.
Role make_builtin(const BuiltinDef& def) {
    Role role;
    role.id = def.id;
    role.title = def.title;
    if (def.id == DEFAULT_BUILTIN_ROLE_ID) {
        role.prompt = HINTWELL_ADDENDUM;
    } else {
        // An entry with an empty context must pass its title, because build_role_prompt answers
        // blank text with the base template, which names no profession.
        role.prompt = build_role_prompt(def.context.empty() ? def.title : def.context);
    }
    role.builtin = true;
    role.is_default = def.id == DEFAULT_BUILTIN_ROLE_ID;
    return role;
}

// Text of a member of a role record: strings as they are, numbers in decimal
// form (ids may come as numbers), anything else empty.
std::string member_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    // dump() writes the number as JSON text, so 42 becomes "42" and 1.5 becomes "1.5".
    if (it->is_number())
        return it->dump();
    return {};
}

}  // namespace

std::size_t count_words(std::string_view text) {
    return split_ws(text).size();
}

// Splitting and rejoining drops outer white space and folds inner runs to one blank: "  QA   lead
// " becomes "QA lead". A name of white space alone ends up empty and is refused.
std::string validate_role_name(std::string_view name) {
    const std::string cleaned = utf8_sanitize(join_words(split_ws(name)));
    if (cleaned.empty())
        throw RoleValidationError("Название роли не может быть пустым.");
    // The limit is in characters, not bytes: 40 Cyrillic letters take 80 bytes and still pass,
    // while 41 are refused.
    if (utf8_length(cleaned) > static_cast<std::size_t>(HINTWELL_ROLE_NAME_MAX)) {
        throw RoleValidationError("Название слишком длинное (макс. " +
                                  std::to_string(HINTWELL_ROLE_NAME_MAX) + " символов).");
    }
    return cleaned;
}

// Unlike a name, a prompt is trimmed only at its ends, so its line breaks and inner spacing
// survive.
std::string validate_role_prompt(std::string_view prompt) {
    const std::string cleaned = utf8_sanitize(trim(prompt));
    if (cleaned.empty())
        throw RoleValidationError("Промпт не может быть пустым.");
    // Characters first: a prompt over both limits gets the character message.
    if (utf8_length(cleaned) > static_cast<std::size_t>(HINTWELL_ROLE_PROMPT_MAX_CHARS)) {
        throw RoleValidationError("Промпт слишком длинный (макс. " +
                                  std::to_string(HINTWELL_ROLE_PROMPT_MAX_CHARS) + " символов).");
    }
    // Counted on the cleaned text and kept in a variable because the message also reports it.
    // Exactly 800 words pass; 801 throw.
    const std::size_t words = count_words(cleaned);
    if (words > static_cast<std::size_t>(HINTWELL_ROLE_PROMPT_MAX_WORDS)) {
        throw RoleValidationError("Промпт слишком длинный (макс. " +
                                  std::to_string(HINTWELL_ROLE_PROMPT_MAX_WORDS) +
                                  " слов, сейчас " + std::to_string(words) + ").");
    }
    return cleaned;
}

std::vector<Role> list_builtin_roles() {
    std::vector<Role> roles;
    roles.reserve(BUILTIN_DEFS.size());
    for (const auto& def : BUILTIN_DEFS)
        roles.push_back(make_builtin(def));
    return roles;
}

// Ids are compared exactly, case included, and only the matching entry has its prompt built. Any
// id outside the table, such as that of an own role, gives nullopt.
std::optional<Role> get_builtin_role(std::string_view role_id) {
    for (const auto& def : BUILTIN_DEFS) {
        if (def.id == role_id)
            return make_builtin(def);
    }
    return std::nullopt;
}

std::string default_new_role_prompt() {
    return std::string(HINTWELL_BASE_TEMPLATE);
}

// Uses the same constants as the validators, so the reported name and prompt limits match the
// enforced ones. ordered_json keeps the members in the order of insertion, where plain json would
// sort them by key.
nlohmann::ordered_json roles_limits_payload() {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["custom_roles_max"] = HINTWELL_CUSTOM_ROLES_MAX;
    payload["role_name_max"] = HINTWELL_ROLE_NAME_MAX;
    payload["role_prompt_max_words"] = HINTWELL_ROLE_PROMPT_MAX_WORDS;
    payload["role_prompt_max_chars"] = HINTWELL_ROLE_PROMPT_MAX_CHARS;
    payload["default_builtin_role_id"] = DEFAULT_BUILTIN_ROLE_ID;
    payload["base_template"] = HINTWELL_BASE_TEMPLATE;
    return payload;
}

nlohmann::ordered_json role_to_json(const Role& role) {
    // An unset time is written as null instead of being left out, so the object has the same
    // members for built-in and own roles; role_from_json turns the null back into an unset time.
    const auto stamp = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = role.id;
    out["title"] = role.title;
    out["prompt"] = role.prompt;
    out["builtin"] = role.builtin;
    out["is_default"] = role.is_default;
    out["created_at"] = stamp(role.created_at);
    out["updated_at"] = stamp(role.updated_at);
    return out;
}

// Lenient by design of its checks: each type is tested before get<>, which would throw on a
// mismatch. Something other than an object gives a blank Role, and a member of the wrong type
// leaves just that field at its default.
Role role_from_json(const nlohmann::json& object) {
    Role role;
    if (!object.is_object())
        return role;
    const auto flag = [&](const char* key) {
        const auto it = object.find(key);
        // The end test must come first, since the iterator cannot be dereferenced there. Only a
        // JSON true counts; 1 or "true" reads as false.
        return it != object.end() && it->is_boolean() && it->get<bool>();
    };
    const auto stamp = [&](const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        // Missing, null and numeric times all read as unset, but an empty string stays a set,
        // empty value.
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    role.id = member_text(object, "id");
    role.title = member_text(object, "title");
    role.prompt = member_text(object, "prompt");
    role.builtin = flag("builtin");
    role.is_default = flag("is_default");
    role.created_at = stamp("created_at");
    role.updated_at = stamp("updated_at");
    return role;
}

}  // namespace hintwell
