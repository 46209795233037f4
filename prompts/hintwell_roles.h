// The catalogue of built-in roles, the limits for own roles and the
// validation of a role's name and prompt.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hintwell {

inline constexpr int HINTWELL_CUSTOM_ROLES_MAX = 5;
inline constexpr int HINTWELL_ROLE_NAME_MAX = 40;
inline constexpr int HINTWELL_ROLE_PROMPT_MAX_WORDS = 800;
inline constexpr int HINTWELL_ROLE_PROMPT_MAX_CHARS = 5000;
inline constexpr std::string_view DEFAULT_BUILTIN_ROLE_ID = "builtin:programmer";

// One prompt preset. Own roles carry UTC timestamps "%Y-%m-%dT%H:%M:%SZ";
// built-in roles carry none.
struct Role {
    std::string id;
    std::string title;
    std::string prompt;
    bool builtin = false;
    bool is_default = false;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    bool operator==(const Role&) const = default;
};

// A role's name or prompt was refused; what() is the Russian message for the user.
class RoleValidationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::size_t count_words(std::string_view text);
std::string validate_role_name(std::string_view name);      // throws RoleValidationError
std::string validate_role_prompt(std::string_view prompt);  // throws RoleValidationError

std::vector<Role> list_builtin_roles();
std::optional<Role> get_builtin_role(std::string_view role_id);
std::string default_new_role_prompt();
nlohmann::ordered_json roles_limits_payload();

// A role as a JSON object with the seven members in their order, and back
// (a text field that the object lacks reads as empty, a boolean as false;
// a numeric id reads in decimal form).
nlohmann::ordered_json role_to_json(const Role& role);
Role role_from_json(const nlohmann::json& object);

}  // namespace hintwell
