// Text helpers on UTF-8 strings: the white-space set used for roles and
// prompts, trimming, splitting and Unicode lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hintwell {

// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);

// Removes white space (the set above) at both ends; inner white space stays.
std::string trim(std::string_view text);
// Runs of non-white-space, in order.
std::vector<std::string> split_ws(std::string_view text);

// Lower-cases with Unicode simple case mapping for Basic Latin, Latin-1,
// Latin Extended-A, Greek and Cyrillic; other characters pass unchanged.
char32_t to_lower(char32_t cp);
std::string to_lower(std::string_view text);

// The text without every trailing '/' (nothing else is touched).
std::string strip_trailing_slashes(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view needle);

// Replaces each "%s" in `format`, in order, with the next argument; used for
// log lines so the message templates stay readable at the call site.
std::string format_s(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace hintwell
