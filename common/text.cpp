/*
 * Trims, splits, lower-cases and fills in UTF-8 text. The functions that look for white space or
 * change case step through the text with utf8_next(), so they cut only between code points, and an
 * invalid sequence counts as U+FFFD, which is not white space. The other helpers work on plain
 * bytes.
 */
#include "common/text.h"

#include "common/utf8.h"

namespace hintwell {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
    // These start values mean that nothing but white space was seen yet, and the test after the
    // loop turns them into an empty result. For " a b " begin becomes 1 and end finishes at 4,
    // giving "a b".
    std::size_t begin = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (!is_space(utf8_next(text, pos))) {
            if (begin == text.size())
                begin = start;
            end = pos;
        }
    }
    if (begin >= end)
        return {};
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> parts;
    // npos means the scan is between words. In "a  bc" the first word is stored at the space at 1,
    // and the next one starts at 3.
    std::size_t word_start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const bool space = is_space(utf8_next(text, pos));
        if (space && word_start != std::string_view::npos) {
            parts.emplace_back(text.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // The last word has no white space after it to close it.
    if (word_start != std::string_view::npos)
        parts.emplace_back(text.substr(word_start));
    return parts;
}

char32_t to_lower(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;             // Latin-1
    if (c >= 0x100 && c <= 0x17F) {  // Latin Extended-A
        if (c == 0x130)
            return 0x69;  // İ → i
        if (c == 0x178)
            return 0xFF;  // Ÿ → ÿ
        // In these two ranges the capitals are the odd values (0x139 becomes 0x13A); in the rest
        // of the block they are the even ones.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c % 2 == 1) ? c + 1 : c;
        }
        // Letters outside the pairing. 0x138 is even and would otherwise turn into 0x139, a
        // different letter.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x370 && c <= 0x3FF) {  // Greek
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
            return c + 0x20;
        if (c == 0x386)
            return 0x3AC;
        // The accented capitals lie at other distances from their small letters: 0x388 + 37 is
        // 0x3AD, and below 0x38E + 63 is 0x3CD.
        if (c >= 0x388 && c <= 0x38A)
            return c + 37;
        if (c == 0x38C)
            return 0x3CC;
        if (c == 0x38E || c == 0x38F)
            return c + 63;
        if (c >= 0x3D8 && c <= 0x3EF)
            return (c % 2 == 0) ? c + 1 : c;
        return c;
    }
    if (c >= 0x400 && c <= 0x52F) {  // Cyrillic and Cyrillic Supplement
        if (c <= 0x40F)
            return c + 0x50;
        if (c <= 0x42F)
            return c + 0x20;
        if (c < 0x460)
            return c;
        // This capital's small letter sits at the end of the run, which shifts the pairs between
        // them to odd capitals.
        if (c == 0x4C0)
            return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE)
            return (c % 2 == 1) ? c + 1 : c;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0)) {
            return (c % 2 == 0) ? c + 1 : c;
        }
        return c;
    }
    return c;
}

// The result can differ in byte length, as İ takes two bytes and i one, so offsets into one text
// do not fit the other.
std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        utf8_append(out, to_lower(utf8_next(text, pos)));
    return out;
}

std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a shorter text, which then compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

std::string format_s(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Only the template is scanned, so a "%s" inside an argument stays as it is. Once the
        // arguments run out, further "%s" are copied literally; surplus arguments are ignored.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' &&
            arg != args.end()) {
            out.append(*arg++);
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

}  // namespace hintwell
