// The fixed prompt texts. They go to the service unchanged, so every
// character matters.
#pragma once

#include <string>
#include <string_view>

namespace hintwell {

extern const std::string_view HINTWELL_ADDENDUM;       // the default (programmer) prompt
extern const std::string_view HINTWELL_BASE_TEMPLATE;  // base prompt without a profession
extern const std::string_view HINTWELL_ROLE_TEMPLATE;  // holds one "{context}" marker

// The role template with the trimmed context, or the base template when the
// context is empty after trimming.
std::string build_role_prompt(std::string_view role_context);

}  // namespace hintwell
