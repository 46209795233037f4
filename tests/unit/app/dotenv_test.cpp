/*
 * Checks the .env reader at two levels: the parser, which turns text into ordered key and value
 * pairs plus the numbers of the lines it could not use, and the loader, which puts such pairs from
 * two folders into the process environment. The loader tests change real environment variables, so
 * their fixture clears the ones they use before and after a test.
 */
#include <gtest/gtest.h>

#include "app/dotenv.h"
#include "common/env.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvParse, AcceptedSyntax) {
    struct Case {
        const char* text;
        Entries expected;
    };
    // A "#" starts a comment only after a space: "x # note" gives "x", but "x#not-a-comment" stays
    // whole. Backslash escapes are resolved in double quotes and kept in single ones. A repeated
    // key yields two entries, in file order, so the parser does not pick a winner.
    const Case cases[] = {
        {"A=1", {{"A", "1"}}},
        {"  A = spaced value  ", {{"A", "spaced value"}}},
        {"export A=1", {{"A", "1"}}},
        {"export\tB = x", {{"B", "x"}}},
        {"A=", {{"A", ""}}},
        {"A=x # note", {{"A", "x"}}},
        {"A=x#not-a-comment", {{"A", "x#not-a-comment"}}},
        {"A='single # kept \\n'", {{"A", "single # kept \\n"}}},
        {"A=\"dq \\\"q\\\" \\\\ \\n end\"  # c", {{"A", "dq \"q\" \\ \n end"}}},
        {"A=https://x.example/api?q=1&r=2", {{"A", "https://x.example/api?q=1&r=2"}}},
        {"A=Привет мир", {{"A", "Привет мир"}}},
        {"\xEF\xBB\xBF"
         "A=bom",
         {{"A", "bom"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"# comment\n\n   # indented comment\nA=1\n", {{"A", "1"}}},
        {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_dotenv(c.text);
        EXPECT_EQ(parsed.entries, c.expected) << c.text;
        EXPECT_TRUE(parsed.bad_lines.empty()) << c.text;
    }
}

TEST(DotenvParse, JunkLinesAreSkippedAndReportedByNumber) {
    const auto parsed = parse_dotenv(
        "GOOD=1\n"
        "just some words\n"
        "=no key\n"
        "1BAD=x\n"
        "BAD KEY=x\n"
        "OPEN=\"never closed\n"
        "TRAIL='x' junk\n"
        "ALSO_GOOD = 2\n");
    // Lines count from 1: the good ones are 1 and 8, and the six between them are reported without
    // stopping the parse.
    EXPECT_EQ(parsed.entries, (Entries{{"GOOD", "1"}, {"ALSO_GOOD", "2"}}));
    EXPECT_EQ(parsed.bad_lines, (std::vector<int>{2, 3, 4, 5, 6, 7}));
}

class DotenvFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = test::make_temp_dir("hintwell-dotenv");
        program_dir_ = root_ / "bin";
        std::filesystem::create_directories(program_dir_);
        // The loader keeps variables that are already set, so a leftover value would hide what a
        // file gives.
        for (const char* key : kKeys)
            unset_env(key);
    }
    void TearDown() override {
        for (const char* key : kKeys)
            unset_env(key);
        std::filesystem::remove_all(root_);
    }
    static constexpr const char* kKeys[] = {"HW_DOTENV_BOTH", "HW_DOTENV_PARENT", "HW_DOTENV_SET",
                                            "HW_DOTENV_EMPTY_SET", "HW_DOTENV_OWN"};
    std::filesystem::path root_;
    std::filesystem::path program_dir_;
};

// The real environment wins over the program folder's file, which wins over the one in its parent.
// A variable set to an empty string counts as set, so "file" does not replace it.
TEST_F(DotenvFiles, ProgramDirectoryWinsAndSetVariablesAreKept) {
    test::write_text(program_dir_ / ".env",
                     "HW_DOTENV_BOTH=program\nHW_DOTENV_OWN=own\nHW_DOTENV_SET=file\n"
                     "HW_DOTENV_EMPTY_SET=file\n");
    test::write_text(root_ / ".env", "HW_DOTENV_BOTH=parent\nHW_DOTENV_PARENT=parent\n");
    set_env("HW_DOTENV_SET", "real");
    set_env("HW_DOTENV_EMPTY_SET", "");

    const auto reports = load_dotenv_files(program_dir_);

    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(get_env("HW_DOTENV_BOTH"), "program");
    EXPECT_EQ(get_env("HW_DOTENV_OWN"), "own");
    EXPECT_EQ(get_env("HW_DOTENV_PARENT"), "parent");
    EXPECT_EQ(get_env("HW_DOTENV_SET"), "real");
    EXPECT_EQ(get_env("HW_DOTENV_EMPTY_SET"), "");
}

TEST_F(DotenvFiles, MissingOrUnusableFilesAreSkipped) {
    // No file at all, then a directory where the parent's file would be.
    EXPECT_TRUE(load_dotenv_files(program_dir_).empty());
    // The path exists but cannot be read as a file; this must neither be reported nor keep the
    // program folder's own file from loading.
    std::filesystem::create_directories(root_ / ".env");
    test::write_text(program_dir_ / ".env", "HW_DOTENV_OWN=1\n");
    EXPECT_TRUE(load_dotenv_files(program_dir_).empty());
    EXPECT_EQ(get_env("HW_DOTENV_OWN"), "1");
}

TEST_F(DotenvFiles, JunkLinesAreReportedWithTheirFile) {
    test::write_text(root_ / ".env", "oops\nHW_DOTENV_PARENT=ok\n");
    const auto reports = load_dotenv_files(program_dir_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].path, root_ / ".env");
    EXPECT_EQ(reports[0].bad_lines, (std::vector<int>{1}));
    EXPECT_EQ(get_env("HW_DOTENV_PARENT"), "ok");
}

}  // namespace
}  // namespace hintwell
