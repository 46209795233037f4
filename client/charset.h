// Turning the bytes of an answer into UTF-8 text: the charset named in the
// Content-Type header when it is one we know, UTF-8 otherwise. Bytes that do
// not decode become U+FFFD, so the result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace hintwell {

enum class Charset { Utf8, Ascii, Latin1, Windows1251, Windows1252, Koi8R };

// The `charset` parameter of a Content-Type value; UTF-8 when it is missing
// or names a charset we do not decode.
Charset charset_from_content_type(std::string_view content_type);

std::string decode_text(std::string_view bytes, Charset charset);

// decode_text(bytes, charset_from_content_type(content_type)).
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace hintwell
