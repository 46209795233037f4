/*
 * Turns doubles into text with std::to_chars, which ignores the locale. fixed_text() and
 * general_text() clamp the precision and share one helper; decimal_text() shortens what
 * fixed_text() returns.
 */
#include "common/number_text.h"

#include <algorithm>
#include <charconv>

namespace hintwell {
namespace {

// Room for any double in fixed notation with the places asked for here.
constexpr int MAX_DECIMALS = 17;
// The longest case is a sign, 309 digits, a point and 17 places: 328 characters.
constexpr std::size_t BUFFER_SIZE = 400;

std::string chars_text(double value, std::chars_format format, int precision) {
    char buffer[BUFFER_SIZE];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string fixed_text(double value, int decimals) {
    return chars_text(value, std::chars_format::fixed, std::clamp(decimals, 0, MAX_DECIMALS));
}

std::string decimal_text(double value, int max_decimals) {
    std::string text = fixed_text(value, max_decimals);
    // Without a point the zeros count: 100 must not become 1.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

std::string general_text(double value, int precision) {
    return chars_text(value, std::chars_format::general, std::clamp(precision, 1, MAX_DECIMALS));
}

}  // namespace hintwell
