/*
 * Compares the built-in prompt texts with reference files and checks how a context is put into the
 * role template. The byte comparison catches any edit to a text, while the checks on line ends,
 * dashes and quotes would also catch a reference file damaged in the same way.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/utf8.h"
#include "prompts/hintwell_default_prompt.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

std::string fixture(const std::string& name) {
    return test::read_text(std::filesystem::path(HINTWELL_SOURCE_DIR) / "tests/unit/prompts/data" /
                           name);
}

TEST(PromptTexts, MatchTheReferenceTextsByteForByte) {
    const struct {
        std::string_view text;
        const char* file;
    } cases[] = {
        {HINTWELL_ADDENDUM, "addendum.txt"},
        {HINTWELL_BASE_TEMPLATE, "base_template.txt"},
        {HINTWELL_ROLE_TEMPLATE, "role_template.txt"},
    };
    for (const auto& c : cases) {
        const std::string expected = fixture(c.file);
        // Two empty strings would compare equal, so an empty reference must stop the test first.
        ASSERT_FALSE(expected.empty()) << c.file;
        EXPECT_EQ(std::string(c.text), expected) << c.file;
        EXPECT_TRUE(utf8_is_valid(c.text)) << c.file;
        EXPECT_NE(c.text.back(), '\n') << c.file;
        EXPECT_EQ(c.text.find('\r'), std::string_view::npos) << c.file;
        // "2–4" with an en dash, and em dashes elsewhere.
        EXPECT_NE(c.text.find("2\u20134"), std::string_view::npos) << c.file;
        EXPECT_NE(c.text.find(" \u2014 "), std::string_view::npos) << c.file;
        EXPECT_NE(c.text.find("\u00AB\u00BB"), std::string_view::npos) << c.file;
    }
}

TEST(PromptTexts, AddendumEndsWithLiteralBackslashNAndBackticks) {
    const std::string_view last_line = HINTWELL_ADDENDUM.substr(HINTWELL_ADDENDUM.rfind('\n') + 1);
    // Looks for a backslash followed by the letter n, not for a line break: these two characters
    // are part of the prompt.
    EXPECT_NE(last_line.find("```язык\\n...\\n```"), std::string_view::npos);
    EXPECT_EQ(std::count(HINTWELL_ADDENDUM.begin(), HINTWELL_ADDENDUM.end(), '\n'), 8);
    EXPECT_NE(HINTWELL_ADDENDUM.find("Пример:"), std::string_view::npos);
    EXPECT_EQ(HINTWELL_ROLE_TEMPLATE.find("Пример:"), std::string_view::npos);
}

TEST(BuildRolePrompt, EmptyContextGivesTheBaseTemplate) {
    // The last sample is made of a no-break space, an ideographic space and a line separator, so
    // trimming has to know Unicode white space and not just ASCII.
    for (const std::string_view context : {"", "   ", "\t\n ", "\u00A0\u3000\u2028"}) {
        EXPECT_EQ(build_role_prompt(context), HINTWELL_BASE_TEMPLATE) << context;
    }
}

TEST(BuildRolePrompt, InsertsTheTrimmedContextOnce) {
    const std::string prompt = build_role_prompt("  QA  ");
    const std::size_t at = HINTWELL_ROLE_TEMPLATE.find("{context}");
    ASSERT_NE(at, std::string_view::npos);
    // The template may hold the placeholder only once, since the expected text below replaces a
    // single place.
    EXPECT_EQ(HINTWELL_ROLE_TEMPLATE.find("{context}", at + 1), std::string_view::npos);
    std::string expected(HINTWELL_ROLE_TEMPLATE);
    // 9 is the length of "{context}".
    expected.replace(at, 9, "QA");
    EXPECT_EQ(prompt, expected);
    EXPECT_NE(prompt.find("вакансии: QA. Подсказки"), std::string::npos);

    // Inner white space and braces in the context stay as they are.
    const std::string inner = build_role_prompt("\u3000a  {context}\nb ");
    EXPECT_NE(inner.find("вакансии: a  {context}\nb. Подсказки"), std::string::npos);
}

}  // namespace
}  // namespace hintwell
