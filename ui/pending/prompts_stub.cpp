// TEMPORARY: stands in for prompts/ until that component is merged. Removed then.
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"

namespace hintwell {
const std::string_view HINTWELL_ADDENDUM = "(default prompt)";
std::string default_new_role_prompt() { return "(new role prompt)"; }
}  // namespace hintwell
