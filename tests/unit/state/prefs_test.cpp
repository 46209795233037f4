/*
 * Checks how preferences are stored in prefs.json and read back. Each test works in a TempHome,
 * plants file content or calls a setter, then compares the raw text or what the getters give.
 * Saves merge into the JSON object on disk, keep its key order and hold up under concurrent
 * callers. A file that is no usable object counts as empty without a log record, so the getters
 * fall back to "desktop" and true.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "state/roles_store.h"
#include "state/state_files.h"
#include "state_test_support.h"

namespace hintwell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void write_prefs(const test::TempHome& home, const std::string& content) {
    test::write_text(home.state_dir() / "prefs.json", content);
}

std::string prefs_text(const test::TempHome& home) {
    return test::read_text(home.state_dir() / "prefs.json");
}

TEST(SavePrefs, MergesInPlaceAndKeepsUnknownKeys) {
    const test::TempHome home;
    write_prefs(home, R"({"zeta": 1, "roles_storage": "api", "extra": {"x": [1, "я"]}})");
    // Only the given key is set; the three others survive, nested values and non-ASCII text
    // included. The one-line input comes back indented by two spaces, with the new key last.
    save_prefs({{"exclude_from_capture", false}});
    EXPECT_EQ(prefs_text(home), test::native_lines("{\n"
                                                   "  \"zeta\": 1,\n"
                                                   "  \"roles_storage\": \"api\",\n"
                                                   "  \"extra\": {\n"
                                                   "    \"x\": [\n"
                                                   "      1,\n"
                                                   "      \"я\"\n"
                                                   "    ]\n"
                                                   "  },\n"
                                                   "  \"exclude_from_capture\": false\n"
                                                   "}"));
    // An existing key keeps its place.
    EXPECT_EQ(set_roles_storage_pref("desktop"), "desktop");
    const auto prefs = load_prefs();
    std::vector<std::string> keys;
    for (const auto& item : prefs.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"zeta", "roles_storage", "extra", "exclude_from_capture"}));
    EXPECT_EQ(prefs["roles_storage"], "desktop");
}

TEST(SavePrefs, WindowsLayoutUsesCrlf) {
    const test::TempHome home;
    // Sets the layout explicitly, so the expected text can spell out CRLF instead of going through
    // native_lines.
    const test::LayoutGuard layout(StateFileLayout::Windows);
    save_prefs({{"exclude_from_capture", true}, {"note", "Скрыть окно"}});
    EXPECT_EQ(prefs_text(home),
              "{\r\n  \"exclude_from_capture\": true,\r\n  \"note\": \"Скрыть окно\"\r\n}");
    // A file with CRLF line ends reads back the same.
    EXPECT_TRUE(get_exclude_from_capture_pref());
    EXPECT_EQ(load_prefs()["note"], "Скрыть окно");
}

TEST(SavePrefs, DamagedFileIsReplacedSilently) {
    // The last one is valid JSON, but larger than a state file may be.
    const std::string oversized =
        "{\"roles_storage\": \"" + std::string(STATE_FILE_MAX_BYTES, 'x') + "\"}";
    for (const std::string& content :
         {std::string("{broken"), std::string("[1, 2]"), std::string("\"text\""),
          std::string("\xEF\xBB\xBF{\"a\": 1}"), oversized}) {
        const test::TempHome home;
        write_prefs(home, content);
        const test::LogCapture log;
        // A text, an array or a byte-order mark makes the file unusable as much as broken JSON
        // does, and all of them load as an empty object.
        EXPECT_EQ(load_prefs(), ordered_json::object());
        EXPECT_TRUE(get_exclude_from_capture_pref());
        save_prefs({{"roles_storage", "api"}});
        // The save starts from that empty object, so nothing of the damaged content is carried
        // over.
        EXPECT_EQ(prefs_text(home), test::native_lines("{\n  \"roles_storage\": \"api\"\n}"));
        EXPECT_TRUE(log.records().empty()) << log.text();
    }
}

// The verdict the window shows in its log pane: the file is there, but its
// preferences take their defaults.
TEST(PrefsFileDamaged, WhenTheFileExistsButCannotBeUsed) {
    // Damage needs a file that exists: a missing one is fine, an empty one is not. An object
    // without keys is usable too.
    const struct {
        const char* name;
        std::optional<std::string> content;  // absent: no file
        bool damaged;
    } cases[] = {
        {"no file", std::nullopt, false},
        {"object", R"({"exclude_from_capture": false})", false},
        {"empty object", "{}", false},
        {"not JSON", "{ not json", true},
        {"array", "[1, 2]", true},
        {"text", "\"text\"", true},
        {"empty file", "", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", true},
        {"not UTF-8", "{\"a\": \"\xFF\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempHome home;
        if (c.content)
            write_prefs(home, *c.content);
        EXPECT_EQ(prefs_file_damaged(), c.damaged);
    }
    // A folder in the file's place is no file at all.
    const test::TempHome home;
    fs::create_directories(home.state_dir() / "prefs.json");
    EXPECT_FALSE(prefs_file_damaged());
}

TEST(SavePrefs, ConcurrentSavesLoseNoKey) {
    const test::TempHome home;
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int round = 0; round < kRounds; ++round) {
                // Each thread writes its own key. A load, merge and write that is not one step
                // would let two threads start from the same object, and the later write would drop
                // the other's key.
                save_prefs({{"key" + std::to_string(t), round}});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const auto prefs = load_prefs();
    ASSERT_EQ(prefs.size(), static_cast<std::size_t>(kThreads)) << prefs.dump();
    // Rounds run from 0 to 24, so the last save of each thread leaves 24.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(prefs["key" + std::to_string(t)], kRounds - 1);
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home.state_dir()))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST(RolesStoragePref, ReadsApiOnlyForTheTextApi) {
    // Text is trimmed and compared without case, so " API " and "aPi\n" give api, while the blank
    // inside "a pi" stays and gives the default. Other JSON types give the default too, even an
    // array that holds "api".
    const struct {
        const char* stored;  // JSON text of the value, nullptr: absent
        const char* expected;
    } cases[] = {
        {nullptr, "desktop"},      {R"(" API ")", "api"},       {R"("aPi\n")", "api"},
        {R"("api")", "api"},       {R"("Desktop")", "desktop"}, {"5", "desktop"},
        {"true", "desktop"},       {"null", "desktop"},         {R"("")", "desktop"},
        {R"(["api"])", "desktop"}, {R"("a pi")", "desktop"},
    };
    for (const auto& c : cases) {
        const test::TempHome home;
        if (c.stored)
            write_prefs(home, std::string(R"({"roles_storage": )") + c.stored + "}");
        EXPECT_EQ(get_roles_storage_pref(), c.expected) << (c.stored ? c.stored : "absent");
    }
}

TEST(RolesStoragePref, SetNormalisesAndStores) {
    const test::TempHome home;
    // U+3000 is a blank outside ASCII, and it is trimmed as well. Unknown modes and an empty one
    // are stored as desktop rather than refused.
    const struct {
        std::string_view mode;
        const char* expected;
    } cases[] = {{" Api ", "api"},
                 {"", "desktop"},
                 {"cloud", "desktop"},
                 {"\u3000API\n", "api"},
                 {"DESKTOP", "desktop"}};
    for (const auto& c : cases) {
        EXPECT_EQ(set_roles_storage_pref(c.mode), c.expected) << c.mode;
        EXPECT_EQ(load_prefs()["roles_storage"], c.expected);
        EXPECT_EQ(get_roles_storage_pref(), c.expected);
    }
}

TEST(ExcludeFromCapturePref, TruthValueWithTrueWhenAbsent) {
    // Follows truthiness, not meaning: null, zero and empty values are false, and a non-empty text
    // is true even when it says "no" or "false". A null that is present gives false, while an
    // absent key gives true.
    const struct {
        const char* stored;
        bool expected;
    } cases[] = {
        {nullptr, true}, {"null", false}, {"0", false},         {"0.0", false},    {R"("")", false},
        {"[]", false},   {"{}", false},   {"false", false},     {R"("no")", true}, {"1", true},
        {"[0]", true},   {"true", true},  {R"("false")", true},
    };
    for (const auto& c : cases) {
        const test::TempHome home;
        if (c.stored)
            write_prefs(home, std::string(R"({"exclude_from_capture": )") + c.stored + "}");
        EXPECT_EQ(get_exclude_from_capture_pref(), c.expected) << (c.stored ? c.stored : "absent");
    }
}

}  // namespace
}  // namespace hintwell
