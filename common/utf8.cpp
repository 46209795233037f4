/*
 * Decodes and encodes UTF-8. utf8_next() holds the decoding rules, and the loops that decode,
 * check, clean, count and cut text all run on it, so they agree on where a code point ends;
 * utf8_append() does the writing. Each step moves at least one byte forward, which ends those
 * loops, but the first byte is read unchecked: callers must make sure that the position is inside
 * the text.
 */
#include "common/utf8.h"

namespace hintwell {

char32_t utf8_next(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall to the last branch, as
    // do stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // The narrower second byte refuses overlong forms, here of values below 0x800 and under
        // 0xF0 of those below 0x10000. The limit under 0xF4 stops at U+10FFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    std::size_t i = pos + 1;
    for (int k = 0; k < need; ++k, ++i) {
        // A sequence cut off by the end of the text gives one U+FFFD for all its bytes.
        if (i >= s.size()) {
            pos = i;
            return REPLACEMENT_CHARACTER;
        }
        const unsigned char b = byte(i);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // For E2 82 41 this yields one U+FFFD, and 41 is then read as "A".
        if (b < min || b > max) {
            pos = i;  // the offending byte starts the next sequence
            return REPLACEMENT_CHARACTER;
        }
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    // Enough for any input, since a code point uses at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(utf8_next(text, pos));
    return out;
}

void utf8_append(std::string& out, char32_t cp) {
    // Replaced here so that what is appended is always valid UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = REPLACEMENT_CHARACTER;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
        utf8_append(out, cp);
    return out;
}

bool utf8_is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(text, pos);
        // The decoder returns the same value for bad input and for a real U+FFFD, so the bytes
        // decide. Length alone would not do: a cut-off F0 90 80 is three bytes too.
        if (cp == REPLACEMENT_CHARACTER) {
            // A genuine U+FFFD is three bytes EF BF BD.
            if (pos - start != 3 || text.substr(start, 3) != "\xEF\xBF\xBD")
                return false;
        }
    }
    return true;
}

std::string utf8_sanitize(std::string_view text) {
    if (utf8_is_valid(text))
        return std::string(text);
    std::string out;
    // A single bad byte grows to three, so this leaves room for four of them before the string may
    // have to reallocate.
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();)
        utf8_append(out, utf8_next(text, pos));
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n)
        utf8_next(text, pos);
    return n;
}

std::string utf8_cut(std::string_view text, std::size_t max_code_points) {
    std::string out;
    std::size_t pos = 0;
    // The limit counts code points after replacement, so the result can hold more bytes than the
    // limit; a limit of 0 gives an empty string.
    for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) {
        utf8_append(out, utf8_next(text, pos));
    }
    return out;
}

}  // namespace hintwell
