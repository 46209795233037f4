/*
 * Checks the rules for roles: word counting, the limits on names and prompts, the built-in
 * catalogue, the limits payload and the JSON form. The validators return the cleaned text or
 * throw, and outcome turns both into one string so that a table can list them side by side. The
 * catalogue is compared with a tab-separated reference file, and its prompts are rebuilt with
 * build_role_prompt, so a change to a built-in role has to be made in both places.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/text.h"
#include "common/utf8.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The message of the validation error, or "ok:<result>" when it passes.
template <typename F>
std::string outcome(F&& validate, std::string_view input) {
    try {
        // The prefix keeps a returned text apart from an error message. An exception of another
        // type is not caught and fails the test.
        return "ok:" + validate(input);
    } catch (const RoleValidationError& e) {
        return e.what();
    }
}

TEST(CountWords, CountsRunsOfNonWhiteSpace) {
    const struct {
        std::string_view text;
        std::size_t words;
    } cases[] = {
        {"", 0},
        {" \t\n\u3000", 0},
        {"one", 1},
        {"a  b\nc", 3},
        {"\u00A0слово\u2003ещё\u202Fи\u205Fещё ", 4},
        {"a\u200Bb", 1},     // a zero-width space is not white space
        {"x\x1Fy\x85z", 2},  // U+001F splits; a lone 0x85 byte is not U+0085
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

TEST(ValidateRoleName, CleansAndChecksLength) {
    // These letters take two bytes each in UTF-8, so 40 of them are 80 bytes: the limit must count
    // characters and not bytes.
    const std::string forty_cyrillic = repeat("ж", 40);
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"  Тимлид  ", "ok:Тимлид"},
        {"Senior\n\tBackend   dev", "ok:Senior Backend dev"},
        {"", "Название роли не может быть пустым."},
        {" \n\u3000 ", "Название роли не может быть пустым."},
        {forty_cyrillic, "ok:" + forty_cyrillic},
        {forty_cyrillic + "ж", "Название слишком длинное (макс. 40 символов)."},
        {repeat("a", 41), "Название слишком длинное (макс. 40 символов)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(validate_role_name, c.input), c.expected) << c.input;
    }
}

TEST(ValidateRoleName, FortyCharactersAfterCollapsingPass) {
    // The raw text has 62 characters, so the limit can only be applied after runs of white space
    // are collapsed and the ends trimmed.
    const std::string raw = "  " + repeat("abc   ", 9) + "abcd  ";  // 9*4 + 4 = 40 after cleaning
    EXPECT_EQ(validate_role_name(raw), repeat("abc ", 9) + "abcd");
    // The two spaces at the end of raw become one inner space before the "e", which makes 42
    // characters.
    EXPECT_EQ(outcome(validate_role_name, raw + "e"),
              "Название слишком длинное (макс. 40 символов).");
}

TEST(ValidateRolePrompt, LimitsAndMessages) {
    const std::string words_800 = trim(repeat("да ", 800));  // 2399 characters
    // Only 2402 characters long, so the word limit alone is broken here.
    const std::string words_801 = trim(repeat("да ", 801));
    const std::string chars_5000 = repeat("щ", 5000);                    // 10000 bytes, one word
    const std::string chars_5001_many_words = trim(repeat("я ", 2501));  // 5001 characters
    // Guards the row that breaks both limits: if either stopped being broken, that row would no
    // longer show which message wins.
    ASSERT_EQ(utf8_length(chars_5001_many_words), 5001u);
    ASSERT_GT(count_words(chars_5001_many_words), 800u);

    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"  \n Пиши кратко.\n\nБез воды. \t", "ok:Пиши кратко.\n\nБез воды."},
        {"", "Промпт не может быть пустым."},
        {"\u2028 \u00A0", "Промпт не может быть пустым."},
        {words_800, "ok:" + words_800},
        {words_801, "Промпт слишком длинный (макс. 800 слов, сейчас 801)."},
        {chars_5000, "ok:" + chars_5000},
        {chars_5000 + "щ", "Промпт слишком длинный (макс. 5000 символов)."},
        // Both limits broken: the character limit is reported.
        {chars_5001_many_words, "Промпт слишком длинный (макс. 5000 символов)."},
        // Trimming happens before counting.
        {"   " + chars_5000 + "\n\n", "ok:" + chars_5000},
    };
    for (const auto& c : cases) {
        // Only the first part of the input goes into the message, as some inputs have thousands of
        // characters.
        EXPECT_EQ(outcome(validate_role_prompt, c.input), c.expected)
            << utf8_cut(c.input, 40) << "…";
    }
}

// One line of the reference file. The context is kept apart from the title because prompts are
// built from it, and the two may differ.
struct BuiltinRow {
    std::string id, title, context;
};

std::vector<BuiltinRow> reference_table() {
    std::istringstream in(test::read_text(std::filesystem::path(HINTWELL_SOURCE_DIR) /
                                          "tests/unit/prompts/data/builtin_roles.tsv"));
    std::vector<BuiltinRow> rows;
    for (std::string line; std::getline(in, line);) {
        // The second search starts just after the first tab. For "x\ty\tz" the tabs are at 1 and
        // 3, so the title is the one character from position 2, and the context is everything
        // after position 3.
        const auto a = line.find('\t'), b = line.find('\t', a + 1);
        rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return rows;
}

TEST(BuiltinRoles, TwentyFiveInTableOrder) {
    const auto rows = reference_table();
    const auto roles = list_builtin_roles();
    // Both sizes must stop the test when wrong, because the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), 25u);
    ASSERT_EQ(roles.size(), 25u);
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const Role& r = roles[i];
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.id, rows[i].id);
        EXPECT_EQ(r.title, rows[i].title);
        EXPECT_TRUE(r.builtin);
        // Exactly one role is the default, and it is the first.
        EXPECT_EQ(r.is_default, i == 0);
        EXPECT_FALSE(r.created_at.has_value());
        EXPECT_FALSE(r.updated_at.has_value());
        if (i == 0) {
            EXPECT_EQ(r.id, DEFAULT_BUILTIN_ROLE_ID);
            // The default role uses the addendum as it stands; every other built-in role gets its
            // context put into the role template.
            EXPECT_EQ(r.prompt, HINTWELL_ADDENDUM);
            EXPECT_NE(r.prompt, build_role_prompt(r.title));
        } else {
            EXPECT_EQ(r.prompt, build_role_prompt(rows[i].context));
        }
    }
    // Spelled out here without the reference file, so a mistake made in both the file and the
    // catalogue would still show for this role.
    EXPECT_EQ(get_builtin_role("builtin:qa")->prompt,
              build_role_prompt("QA engineer / тестировщик ПО"));
}

TEST(BuiltinRoles, LookupIsExactAndReturnsFreshCopies) {
    EXPECT_EQ(get_builtin_role("builtin:architect")->title, "Системный архитектор");
    // Each id misses for its own reason: letter case after or before the colon, a trailing space,
    // a custom role's id, and no id at all.
    for (const std::string_view id :
         {"builtin:QA", "Builtin:qa", "builtin:qa ", "local:0123456789ab", ""}) {
        EXPECT_FALSE(get_builtin_role(id).has_value()) << id;
    }
    auto first = list_builtin_roles();
    // Changes the caller's copy; the next list must still have the original title, so callers
    // cannot alter the catalogue for each other.
    first[0].title = "changed";
    EXPECT_EQ(list_builtin_roles()[0].title, "Программист / схемотехник");
    EXPECT_EQ(default_new_role_prompt(), HINTWELL_BASE_TEMPLATE);
}

TEST(RolesLimits, PayloadKeysInOrder) {
    const auto payload = roles_limits_payload();
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so the payload must be a JSON type that keeps
    // insertion order; the plain nlohmann::json would put base_template first.
    for (const auto& item : payload.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"custom_roles_max", "role_name_max",
                                              "role_prompt_max_words", "role_prompt_max_chars",
                                              "default_builtin_role_id", "base_template"}));
    EXPECT_EQ(payload["custom_roles_max"], 5);
    EXPECT_EQ(payload["role_name_max"], 40);
    EXPECT_EQ(payload["role_prompt_max_words"], 800);
    EXPECT_EQ(payload["role_prompt_max_chars"], 5000);
    EXPECT_EQ(payload["default_builtin_role_id"], "builtin:programmer");
    EXPECT_EQ(payload["base_template"], std::string(HINTWELL_BASE_TEMPLATE));
}

TEST(RoleJson, SevenMembersInOrderAndLenientReading) {
    Role role{"local:0123456789ab",   "Тимлид",    "Промпт", false, false,
              "2026-01-02T03:04:05Z", std::nullopt};
    const auto json = role_to_json(role);
    // The dump is compared as text, which fixes the order of the members and shows that a missing
    // time is written as null and not left out.
    EXPECT_EQ(json.dump(),
              R"({"id":"local:0123456789ab","title":"Тимлид","prompt":"Промпт","builtin":false,)"
              R"("is_default":false,"created_at":"2026-01-02T03:04:05Z","updated_at":null})");
    // Parsing into the plain json type sorts the keys, so the reader has to find members by name
    // and not by position.
    EXPECT_EQ(role_from_json(nlohmann::json::parse(json.dump())), role);

    // A wrong type does not throw: the number 17 is read as the text "17", while "yes" does not
    // count as true. Absent members keep their empty or false values.
    const Role sparse = role_from_json(nlohmann::json{{"id", 17}, {"builtin", "yes"}});
    EXPECT_EQ(sparse.id, "17");
    EXPECT_EQ(sparse.title, "");
    EXPECT_EQ(sparse.prompt, "");
    EXPECT_FALSE(sparse.builtin);
    EXPECT_FALSE(sparse.is_default);
    EXPECT_FALSE(sparse.created_at.has_value());
    // Input that is not an object gives an empty role, again without an error.
    EXPECT_EQ(role_from_json(nlohmann::json::array()), Role{});
}

}  // namespace
}  // namespace hintwell
