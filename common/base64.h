#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hintwell {

// Standard Base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);
// Absent when the text is not valid standard Base64 (surrounding blanks ignored).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace hintwell
