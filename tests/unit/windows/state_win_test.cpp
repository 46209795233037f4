// The state directory and its files as Windows sees them: under %APPDATA%
// (or the profile), with CRLF line ends, in folders with non-ASCII names.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "state/roles_store.h"
#include "state/session_store.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace hintwell {
namespace {

namespace fs = std::filesystem;

// The match is by extension and covers this one folder, not those below it. directory_iterator
// throws when the folder does not exist, so the tests call this after something was saved there.
std::vector<std::string> leftover_temporary_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp")
            found.push_back(path_text(entry.path()));
    }
    return found;
}

TEST(StateFilesWin, WrittenWithCrlfUnderAppData) {
    const test::TempHome home;
    // A profile whose name the ANSI code page may not hold.
    const fs::path appdata = home.path() / u8"Профиль Ёжика" / "AppData" / "Roaming";
    set_env("APPDATA", path_text(appdata));
    const fs::path expected_dir = appdata / "Hintwell";

    EXPECT_EQ(session_dir(), expected_dir);
    // The folders under the temporary home are named by this test alone, so session_dir() itself
    // has to create the whole chain, before anything is saved.
    ASSERT_TRUE(fs::is_directory(expected_dir));

    // The address goes in with a trailing slash and is expected back without one below.
    save_session("https://api.example.test/", "", 5);
    save_prefs({{"exclude_from_capture", false}, {"note", "Скрывать окно"}});
    const Role role = create_local_role("Юрист", "Проверяй «риски».");

    for (const char* name : {"session.json", "prefs.json", "roles.json"}) {
        test::expect_crlf_json_file(expected_dir / name);
    }
    EXPECT_TRUE(leftover_temporary_files(expected_dir).empty());
    EXPECT_FALSE(fs::exists(home.path() / "Hintwell"));

    // Everything reads back through the same paths.
    EXPECT_EQ(load_session().api_base, "https://api.example.test");
    EXPECT_EQ(load_prefs()["note"], "Скрывать окно");
    EXPECT_FALSE(get_exclude_from_capture_pref());
    ASSERT_EQ(load_local_roles().size(), 1u);
    EXPECT_EQ(load_local_roles()[0].title, "Юрист");

    // Rewriting replaces the existing files in place.
    save_prefs({{"exclude_from_capture", true}});
    EXPECT_TRUE(delete_local_role(role.id));
    EXPECT_TRUE(get_exclude_from_capture_pref());
    EXPECT_TRUE(load_local_roles().empty());
    test::expect_crlf_json_file(expected_dir / "prefs.json");
    test::expect_crlf_json_file(expected_dir / "roles.json");
}

TEST(StateFilesWin, ProfileDirectoryWhenAppDataIsEmptyOrUnset) {
    for (const bool unset : {false, true}) {
        SCOPED_TRACE(unset ? "APPDATA unset" : "APPDATA empty");
        const test::TempHome home;
        const fs::path profile = home.path() / u8"Иван Петров";
        set_env("USERPROFILE", path_text(profile));
        if (unset) {
            unset_env("APPDATA");
        } else {
            set_env("APPDATA", "");
        }

        // Empty has to count as unset. Joined literally, an empty APPDATA would give the relative
        // path "Hintwell", which lands in whatever folder the test runs in.
        EXPECT_EQ(session_dir(), profile / "Hintwell");
        save_prefs({{"roles_storage", "api"}});
        save_session("", "", std::nullopt);
        test::expect_crlf_json_file(profile / "Hintwell" / "prefs.json");
        test::expect_crlf_json_file(profile / "Hintwell" / "session.json");
        EXPECT_EQ(get_roles_storage_pref(), "api");
        EXPECT_FALSE(fs::exists(home.path() / "AppData"));
    }
}

TEST(StateFilesWin, ReplacesAFileThatAnotherProgramHoldsForAMoment) {
    const test::TempHome home;
    save_prefs({{"a", 1}});
    test::FileHold hold(_prefs_file());
    ASSERT_TRUE(hold.held());
    // save_prefs keeps the test's own thread busy, so a second thread has to let go of the file.
    // It refers to hold, so it is joined before hold goes. An ASSERT between its start and the
    // join would return with a joinable std::thread, whose destructor ends the process.
    std::thread release([&hold] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        hold.release();
    });
    const test::LogCapture log;
    save_prefs({{"b", 2}});
    release.join();
    EXPECT_TRUE(log.records().empty()) << log.text();
    // The second save adds to the stored object rather than replacing it: "a" from the first save
    // stands beside "b".
    EXPECT_EQ(load_prefs().dump(), R"({"a":1,"b":2})");
    EXPECT_TRUE(leftover_temporary_files(home.state_dir()).empty());
}

TEST(StateFilesWin, AFileHeldThroughoutKeepsItsContentAndTheFailureIsLogged) {
    const test::TempHome home;
    save_prefs({{"a", 1}});
    const std::string before = test::read_text(_prefs_file());
    const test::FileHold hold(_prefs_file());
    ASSERT_TRUE(hold.held());
    const test::LogCapture log;
    save_prefs({{"b", 2}});
    const auto records = log.records();
    // No record means that the save went through in spite of the hold. Under Wine that skips the
    // test; elsewhere the empty list falls through to the ASSERT and fails there.
    if (records.empty() && test::running_under_wine()) {
        GTEST_SKIP() << "this Wine lets a rename replace a file opened without FILE_SHARE_DELETE";
    }
    ASSERT_EQ(records.size(), 1u) << log.text();
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_TRUE(records[0].message.starts_with("prefs save failed: ")) << records[0].message;
    // The hold is still in place here, so it has to let others read. The file must match, byte for
    // byte, what stood in it before the failed save.
    EXPECT_EQ(test::read_text(_prefs_file()), before);
    EXPECT_TRUE(leftover_temporary_files(home.state_dir()).empty());
}

}  // namespace
}  // namespace hintwell
