// UTF-8 text helpers. Every length and cut in Hintwell counts Unicode code
// points, never bytes; invalid input bytes become U+FFFD instead of failing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hintwell {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes UTF-8; every maximal invalid subsequence becomes one U+FFFD
// (the W3C/Unicode "substitution of maximal subparts" practice).
std::u32string utf8_decode(std::string_view text);

// Encodes code points; surrogates and values above U+10FFFF become U+FFFD.
std::string utf8_encode(std::u32string_view text);
void utf8_append(std::string& out, char32_t cp);

bool utf8_is_valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD (unchanged when valid).
std::string utf8_sanitize(std::string_view text);

// Number of code points (an invalid sequence counts as one, as after sanitizing).
std::size_t utf8_length(std::string_view text);

// The first `max_code_points` code points of the sanitized text.
std::string utf8_cut(std::string_view text, std::size_t max_code_points);

// Decodes one code point at `pos`, advancing it; invalid input yields U+FFFD
// and advances past the maximal invalid subpart.
char32_t utf8_next(std::string_view text, std::size_t& pos);

}  // namespace hintwell
