/*
 * Checks UTF-8 handling and the text helpers built for several scripts. Lengths and cuts go by
 * code point, broken input is repaired with U+FFFD, and trimming, splitting and lower-casing reach
 * beyond ASCII. Each test compares results with literal strings, written as raw bytes where the
 * text is invalid or invisible.
 */
#include <gtest/gtest.h>

#include "common/text.h"
#include "common/utf8.h"

namespace hintwell {
namespace {

TEST(Utf8, LengthAndCutCountCodePointsNotBytes) {
    const std::string cyrillic = "Привет";  // 6 letters, 12 bytes
    EXPECT_EQ(cyrillic.size(), 12u);
    EXPECT_EQ(utf8_length(cyrillic), 6u);
    EXPECT_EQ(utf8_cut(cyrillic, 3), "При");
    // The emoji takes four bytes but counts as one, so the cut at 2 falls after it and not inside
    // it.
    EXPECT_EQ(utf8_cut("a🗣b", 2), "a🗣");
    EXPECT_EQ(utf8_cut("abc", 10), "abc");
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
    // E2 82 could begin a three-byte character, so the pair yields one replacement and the x
    // survives. ED cannot be followed by A0, so ED A0 80 yields three, one for each byte.
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"ok", "ok"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},                                // truncated two-byte sequence
        {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // maximal subpart replaced once
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not a subpart
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD is valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_sanitize(c.input), c.expected) << c.input;
        EXPECT_TRUE(utf8_is_valid(utf8_sanitize(c.input)));
        EXPECT_EQ(utf8_length(c.input), utf8_decode(c.input).size());
    }
    EXPECT_FALSE(utf8_is_valid("\xFF"));
    EXPECT_EQ(utf8_encode(utf8_decode("Ёлка «x» 🗣")), "Ёлка «x» 🗣");
}

TEST(Text, TrimAndSplitUseTheWhiteSpaceSet) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", line_sep = "\xE2\x80\xA8";
    EXPECT_EQ(trim(nbsp + " \t QA \n" + ideographic), "QA");
    EXPECT_EQ(trim(line_sep + "a  b" + "\x1C"), "a  b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    // U+200B (zero width space) is not white space here.
    EXPECT_EQ(trim("\xE2\x80\x8B"), "\xE2\x80\x8B");
    // The double space makes no empty part, and the no-break space separates as well, hence four.
    const auto parts = split_ws("one  two\nthree" + nbsp + "четыре");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3], "четыре");
    EXPECT_TRUE(split_ws(" \n\t").empty());
}

TEST(Text, LowerCasingCoversLatinGreekAndCyrillic) {
    EXPECT_EQ(to_lower("Stereo MIX"), "stereo mix");
    EXPECT_EQ(to_lower("СТЕРЕО МИКШЕР Ёж"), "стерео микшер ёж");
    // The multiplication sign U+00D7 lies among the capitals; adding 32 to it as to them would
    // give the division sign.
    EXPECT_EQ(to_lower("ÀÉÖØÞ×"), "àéöøþ×");
    EXPECT_EQ(to_lower("ΑΒΓ Ώ"), "αβγ ώ");
    // Ÿ is U+0178 but ÿ is U+00FF, so it follows neither a fixed offset nor the next-code-point
    // pattern of Ł and Ź.
    EXPECT_EQ(to_lower("ŁŹŸ"), "łźÿ");
    EXPECT_EQ(to_lower("ЄІЇ Ґ"), "єії ґ");
}

TEST(Text, FormatSAndSlashes) {
    EXPECT_EQ(format_s("Не открыли %s: %s", {"in:3", "boom"}), "Не открыли in:3: boom");
    EXPECT_EQ(format_s("rate=%s extra %s", {"1"}), "rate=1 extra %s");
    EXPECT_EQ(strip_trailing_slashes("https://x.y///"), "https://x.y");
    EXPECT_EQ(strip_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace hintwell
