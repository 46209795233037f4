// State files nested far deeper than any real one overflowed the stack when
// read (printing the chat id, copying the roles list): Hintwell crashed at
// every start until the file was removed. They now read as unusable files.
#include <gtest/gtest.h>

#include <string>

#include "state/roles_store.h"
#include "state/session_store.h"
#include "state/state_files.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

std::string nested_array(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct DeepFile {
    const char* name;
    std::string (*content)(int depth);
};

// Where each file could plausibly hold a nested value.
const DeepFile DEEP_FILES[] = {
    {"session.json",
     [](int depth) {
         return "{\"api_base\": \"https://saved.example\", \"chat_id\": " + nested_array(depth) +
                "}";
     }},
    {"prefs.json",
     [](int depth) {
         return "{\"roles_storage\": \"api\", \"window\": " + nested_array(depth) + "}";
     }},
    {"roles.json",
     [](int depth) {
         return "{\"roles\": [{\"id\": \"local:1\", \"title\": \"QA\", \"prompt\": \"p\", "
                "\"extra\": " +
                nested_array(depth) + "}]}";
     }},
    {"roles.json", [](int depth) { return "{\"roles\": " + nested_array(depth) + "}"; }},
};

TEST(StateFileNesting, DeeplyNestedFilesReadAsUnusable) {
    for (const DeepFile& file : DEEP_FILES) {
        SCOPED_TRACE(file.name);
        test::TempHome home;
        test::LogCapture log;
        // 200 000 levels: far past any thread's stack when recursed.
        test::write_text(home.state_dir() / file.name, file.content(200000));

        const SessionFile session = load_session();
        EXPECT_FALSE(session.api_base);
        EXPECT_FALSE(session.chat_id);
        const StartupConfig config = resolve_startup_config();
        EXPECT_EQ(config.api_base, DEFAULT_API_BASE);

        EXPECT_EQ(load_prefs(), nlohmann::ordered_json::object());
        EXPECT_EQ(get_roles_storage_pref(), "desktop");
        EXPECT_TRUE(load_local_roles().empty());

        if (std::string(file.name) != "prefs.json") {
            EXPECT_TRUE(log.contains("nested more than 256 levels deep")) << log.text();
        }
    }
}

TEST(StateFileNesting, NestingUpToTheLimitStillReads) {
    test::TempHome home;
    // The outer object and its list take two of the levels.
    test::write_text(home.state_dir() / "roles.json",
                     DEEP_FILES[2].content(STATE_JSON_MAX_DEPTH - 3));
    test::write_text(home.state_dir() / "session.json",
                     DEEP_FILES[0].content(STATE_JSON_MAX_DEPTH - 1));

    ASSERT_EQ(load_local_roles().size(), 1u);
    EXPECT_EQ(load_local_roles()[0].title, "QA");
    const SessionFile session = load_session();
    EXPECT_EQ(session.api_base, "https://saved.example");
    ASSERT_TRUE(session.chat_id);
    EXPECT_TRUE(session.chat_id->is_array());

    test::write_text(home.state_dir() / "roles.json",
                     DEEP_FILES[2].content(STATE_JSON_MAX_DEPTH - 2));
    EXPECT_TRUE(load_local_roles().empty());
}

}  // namespace
}  // namespace hintwell
