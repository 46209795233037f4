/*
 * Follows a sign-in from save_session through session.json back to load_session, clear_session and
 * resolve_startup_config. The token is protected before it is written, and outside Windows the
 * file holds only a reference to a keyring item that saving again or clearing removes. Files that
 * cannot be used load as an empty sign-in, with a warning when the text or the token is broken. At
 * start-up saved values win over the environment, and the built-in address comes last. The final
 * tests cover a state directory that is blocked or has been removed.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/env.h"
#include "platform/token_protection.h"
#include "state/roles_store.h"
#include "state/session_store.h"
#include "state_test_support.h"

namespace hintwell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_session(const test::TempHome& home, const std::string& content) {
    test::write_text(home.state_dir() / "session.json", content);
}

json read_session_json(const test::TempHome& home) {
    return json::parse(test::read_text(home.state_dir() / "session.json"));
}

bool is_empty(const SessionFile& s) {
    return !s.api_base && !s.token && !s.chat_id;
}

TEST(SessionDir, IsHintwellUnderConfigAndIsCreated) {
    const test::TempHome home;
    // The directory must be missing before the next call, or its creation would not be shown.
    ASSERT_FALSE(fs::exists(home.state_dir()));
    EXPECT_EQ(session_dir(), home.state_dir());
    EXPECT_TRUE(fs::is_directory(home.state_dir()));
    EXPECT_EQ(session_file(), home.state_dir() / "session.json");
    EXPECT_EQ(_prefs_file(), home.state_dir() / "prefs.json");
    EXPECT_EQ(_roles_file(), home.state_dir() / "roles.json");
}

#if defined(_WIN32)
TEST(SessionDir, WindowsFallsBackToTheHomeDirectoryWithoutAppData) {
    const test::TempHome home;
    EXPECT_EQ(session_dir(), home.state_dir());  // under APPDATA
    // An empty APPDATA counts the same as an unset one. The fallback leads straight to the home
    // directory.
    for (const bool set_empty : {true, false}) {
        if (set_empty) {
            set_env("APPDATA", "");
        } else {
            unset_env("APPDATA");
        }
        EXPECT_EQ(session_dir(), home.path() / "Hintwell");
    }
}
#endif

TEST(SessionStore, SavedThroughTheKeyringAndReadBack) {
    HINTWELL_REQUIRE_KEYRING();
    const test::TempHome home;
    const test::LogCapture log;
    const std::string token = "hw-secret-token-5f1c";

    // nullopt means saved; a failure would give its text. The address loses its trailing slashes,
    // and the token the blanks and line break around it.
    EXPECT_EQ(save_session("https://api.example.test//", "  " + token + "\n", 4242), std::nullopt);
    const std::string text = test::read_text(session_file());
    EXPECT_EQ(text.find(token), std::string::npos) << "the token is in the file in the clear";
    const json stored = json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : stored.items())
        keys.push_back(item.key());
    // nlohmann::json sorts keys; check the order on the text itself.
    EXPECT_LT(text.find("\"api_base\""), text.find("\"token_protected\""));
    EXPECT_LT(text.find("\"token_protected\""), text.find("\"chat_id\""));
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(stored["api_base"], "https://api.example.test");
    EXPECT_EQ(stored["chat_id"], 4242);
    // Kept for later: after the second save it must no longer lead to a token.
    const std::string first_reference = stored["token_protected"];
    EXPECT_TRUE(base64_decode(first_reference).has_value());

    const SessionFile loaded = load_session();
    EXPECT_EQ(loaded.api_base, "https://api.example.test");
    EXPECT_EQ(loaded.token, token);
    EXPECT_EQ(loaded.chat_id, json(4242));

    // A new sign-in replaces the keyring item instead of adding one more.
    save_session("https://api.example.test", "second-token-77", std::nullopt);
    EXPECT_EQ(load_session().token, "second-token-77");
    EXPECT_EQ(read_session_json(home)["chat_id"], nullptr);
#if !defined(_WIN32)  // a DPAPI blob lives only in the file; nothing else to remove
    // The first item is gone, so its reference, still valid base64, no longer resolves.
    EXPECT_THROW(unprotect_token(first_reference), TokenProtectionError);
#endif

    // Signing out removes the file and the keyring item.
    const std::string second_reference = read_session_json(home)["token_protected"];
    clear_session();
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_TRUE(is_empty(load_session()));
#if !defined(_WIN32)
    EXPECT_THROW(unprotect_token(second_reference), TokenProtectionError);
#endif

    // Neither saving, loading nor clearing may put a token in the log.
    EXPECT_FALSE(log.contains(token));
    EXPECT_FALSE(log.contains("second-token-77"));
}

TEST(SessionStore, OldPlainTokenIsReadAndDroppedByTheNextSave) {
    HINTWELL_REQUIRE_KEYRING();
    const test::TempHome home;
    write_session(
        home, R"({"api_base": "https://old.example", "token": "plain-old-token", "chat_id": 7})");
    // Without token_protected the plain token field is used, so a file in the old form still signs
    // in.
    const SessionFile old = load_session();
    EXPECT_EQ(old.token, "plain-old-token");
    EXPECT_EQ(old.api_base, "https://old.example");

    // Saving what was loaded moves the token to its protected form; the file is written anew,
    // without the token key.
    save_session(*old.api_base, *old.token, 7);
    const std::string text = test::read_text(session_file());
    EXPECT_EQ(text.find("plain-old-token"), std::string::npos);
    EXPECT_FALSE(read_session_json(home).contains("token"));
    EXPECT_EQ(load_session().token, "plain-old-token");
    // Takes the keyring item away, which would otherwise outlive the temporary home.
    clear_session();
}

TEST(SessionStore, EmptyTokenAndAddressDefaults) {
    const test::TempHome home;
    // A token of blanks is trimmed to nothing, so the file gets an empty token_protected, and this
    // test needs no keyring.
    save_session("", "   ", std::nullopt);
    EXPECT_EQ(test::read_text(session_file()),
              test::native_lines("{\n  \"api_base\": \"" + DEFAULT_API_BASE +
                                 "\",\n  \"token_protected\": \"\",\n  \"chat_id\": null\n}"));
    const SessionFile loaded = load_session();
    EXPECT_EQ(loaded.api_base, DEFAULT_API_BASE);
    EXPECT_FALSE(loaded.token.has_value());
    EXPECT_EQ(loaded.chat_id, json(nullptr));

    // Blanks are not trimmed from the address, only trailing slashes go.
    save_session(" http://127.0.0.1:8080/// ", "", -5);
    // The last character is a blank, so none of the slashes is trailing and the address is stored
    // unchanged.
    EXPECT_EQ(read_session_json(home)["api_base"], " http://127.0.0.1:8080/// ");
    save_session("http://127.0.0.1:8080///", "", -5);
    EXPECT_EQ(read_session_json(home)["api_base"], "http://127.0.0.1:8080");
    EXPECT_EQ(read_session_json(home)["chat_id"], -5);
}

TEST(SessionStore, UnusableFilesGiveAnEmptySignIn) {
    const std::string foreign_blob(178, '\x5A');  // what another user's DPAPI blob looks like here
    // Valid JSON that is not an object is silent; text that cannot be parsed, or a token that
    // cannot be recovered, warns once. In the last three cases the address is readable, yet it is
    // dropped along with the token.
    const struct {
        const char* name;
        std::string content;
        bool warns;
    } cases[] = {
        {"array", "[1, 2, 3]", false},
        {"string", "\"session\"", false},
        {"truncated", R"({"api_base": "https://x", "token": "leaky-secret-9)", true},
        {"not json", "api_base=https://x", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"api_base\": \"https://x\"}", true},
        {"not utf-8", "{\"api_base\": \"https://\xFF\"}", true},
        {"protected junk", R"({"api_base": "https://x", "token_protected": "!!not base64!!"})",
         true},
        {"other protection",
         R"({"api_base": "https://x", "token_protected": ")" + base64_encode(foreign_blob) + "\"}",
         true},
        {"missing keyring item",
         R"({"api_base": "https://x", "token_protected": ")" +
             base64_encode("hintwell-secret-service:0123456789abcdef0123456789abcdef") + "\"}",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempHome home;
        write_session(home, c.content);
        const test::LogCapture log;
        EXPECT_TRUE(is_empty(load_session()));
        // The records are taken before resolve_startup_config, which reads the file again and may
        // warn a second time.
        const auto records = log.records();
        if (c.warns) {
            ASSERT_EQ(records.size(), 1u) << log.text();
            EXPECT_EQ(records[0].level, LogLevel::Warning);
            EXPECT_EQ(records[0].logger, "session_store");
            EXPECT_TRUE(records[0].message.starts_with("Не удалось прочитать сессию: "))
                << records[0].message;
        } else {
            EXPECT_TRUE(records.empty()) << log.text();
        }
        // A parse error can quote the text it stopped at, and the truncated case stops inside a
        // token.
        EXPECT_FALSE(log.contains("leaky-secret")) << log.text();
        // The start-up still resolves to something usable.
        const StartupConfig config = resolve_startup_config();
        EXPECT_EQ(config.api_base, DEFAULT_API_BASE);
        EXPECT_FALSE(config.from_saved_session);
    }
}

TEST(SessionStore, FieldsOfTheWrongTypeCountAsAbsent) {
    const test::TempHome home;
    write_session(
        home,
        R"({"api_base": 5, "token_protected": 7, "token": "plain", "chat_id": "12", "x": 1})");
    const SessionFile s = load_session();
    EXPECT_FALSE(s.api_base.has_value());
    EXPECT_EQ(s.token, "plain");  // a non-text token_protected is absent, so token is read
    // The chat id is not checked on loading; turning it into a number is left to
    // chat_id_from_json.
    EXPECT_EQ(s.chat_id, json("12"));

    write_session(home, R"({"api_base": "https://x", "token_protected": "", "token": "plain"})");
    // An empty text is still present, so it wins over the plain token, and the sign-in has none.
    // Compare the number 7 above, which let the plain token through.
    const SessionFile empty_protected = load_session();
    EXPECT_EQ(empty_protected.api_base, "https://x");
    EXPECT_FALSE(empty_protected.token.has_value());
}

TEST(ClearSession, MissingFileIsFineAndADirectoryIsLeftAlone) {
    const test::TempHome home;
    const test::LogCapture log;
    clear_session();
    fs::create_directories(home.state_dir() / "session.json");
    clear_session();
    EXPECT_TRUE(fs::is_directory(home.state_dir() / "session.json"));
    EXPECT_TRUE(is_empty(load_session()));
    EXPECT_TRUE(log.records().empty()) << log.text();
}

TEST(ChatId, ConversionTable) {
    // Fractions are cut towards zero: 42.9 gives 42 and -42.9 gives -42. Text may have blanks
    // around it and a sign, but must be a whole number, so "42.0" gives nothing.
    // 9223372036854775808 is one above the largest 64-bit signed value, and 1e19 is beyond it too;
    // both are refused, not wrapped or clamped. true is not read as 1.
    const struct {
        json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {42, 42},
        {-42, -42},
        {42.9, 42},
        {-42.9, -42},
        {"42", 42},
        {" +42\t", 42},
        {"\n-7 ", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {json(UINT64_MAX), std::nullopt},
        {1e19, std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"4 2", std::nullopt},
        {"42.0", std::nullopt},
        {"+", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {json::array({42}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat_id_from_json(c.value), c.expected) << c.value.dump();
}

TEST(ResolveStartupConfig, Table) {
    // Address and token are chosen apart. The saved value is taken if something is left after
    // trimming, then the environment, then the default address or an empty token. With a saved
    // address and an empty saved token, the address stays and env-tok is used. from_saved_session
    // follows the token alone: "t" with a blank address gives true, a chat id or an address alone
    // gives false. "///" trims to nothing, so the default is used.
    const struct {
        const char* name;
        std::optional<std::string> session;  // session.json content, absent: no file
        std::string env_api_base, env_token;
        std::string api_base, token;
        std::optional<std::int64_t> chat_id;
        bool from_saved_session;
    } cases[] = {
        {"nothing at all", std::nullopt, "", "", DEFAULT_API_BASE, "", std::nullopt, false},
        {"blank environment address", std::nullopt, "   ", "", DEFAULT_API_BASE, "", std::nullopt,
         false},
        {"environment only", std::nullopt, "  https://env.example//  ", "  env-tok ",
         "https://env.example", "env-tok", std::nullopt, false},
        {"saved wins",
         R"({"api_base": "https://saved.example/", "token": " saved-tok ", "chat_id": 9})",
         "https://env.example", "env-tok", "https://saved.example", "saved-tok", 9, true},
        {"saved address without token", R"({"api_base": "https://saved.example", "token": ""})",
         "https://env.example", "env-tok", "https://saved.example", "env-tok", std::nullopt, false},
        {"blank saved address", R"({"api_base": "  ", "token": "t"})", "https://env.example", "",
         "https://env.example", "t", std::nullopt, true},
        {"many slashes", R"({"api_base": "https://a.example////"})", "", "", "https://a.example",
         "", std::nullopt, false},
        {"only slashes", R"({"api_base": "///"})", "", "", DEFAULT_API_BASE, "", std::nullopt,
         false},
        {"chat id text", R"({"chat_id": "42"})", "", "", DEFAULT_API_BASE, "", 42, false},
        {"chat id fraction", R"({"chat_id": 42.9})", "", "", DEFAULT_API_BASE, "", 42, false},
        {"chat id junk", R"({"chat_id": "x"})", "", "", DEFAULT_API_BASE, "", std::nullopt, false},
        {"non-text fields", R"({"api_base": 1, "token": 2})", "", "e", DEFAULT_API_BASE, "e",
         std::nullopt, false},
        {"array file", "[]", "https://env.example", "", "https://env.example", "", std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempHome home;
        if (c.session)
            write_session(home, *c.session);
        const StartupConfig config = resolve_startup_config(c.env_api_base, c.env_token);
        EXPECT_EQ(config.api_base, c.api_base);
        EXPECT_EQ(config.token, c.token);
        EXPECT_EQ(config.chat_id, c.chat_id);
        EXPECT_EQ(config.from_saved_session, c.from_saved_session);
    }
}

TEST(DefaultApiBase, IsAnHttpsOrigin) {
    EXPECT_TRUE(DEFAULT_API_BASE.starts_with("https://"));
    EXPECT_EQ(DEFAULT_API_BASE.find('/', 8), std::string::npos);
}

TEST(BlockedStateDir, ReadsAreEmptyAndWritesOnlyLog) {
    const test::TempHome home;
    // A file where the state directory should be.
    test::write_text(home.state_dir(), "not a directory");
    const test::LogCapture log;

    EXPECT_NO_THROW(session_dir());
    EXPECT_TRUE(is_empty(load_session()));
    EXPECT_TRUE(load_prefs().empty());
    EXPECT_TRUE(get_exclude_from_capture_pref());
    EXPECT_EQ(get_roles_storage_pref(), "desktop");
    EXPECT_TRUE(load_local_roles().empty());
    // Checked before the writes, so the three records below come from them alone.
    EXPECT_TRUE(log.records().empty()) << log.text();

    // The token is empty, so no keyring is involved and the failure is that of the file.
    save_session("https://x.example", "", 1);
    save_prefs({{"exclude_from_capture", false}});
    // Gives the normalised mode even though it could not be stored.
    EXPECT_EQ(set_roles_storage_pref("api"), "api");
    clear_session();
    EXPECT_EQ(resolve_startup_config().api_base, DEFAULT_API_BASE);
    // Roles are the exception: their failed write is thrown and leaves no record.
    EXPECT_THROW(create_local_role("Роль"), RolesFileError);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u) << log.text();
    EXPECT_EQ(records[0].logger, "session_store");
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_TRUE(records[0].message.starts_with("Не удалось сохранить сессию: "))
        << records[0].message;
    // One record from save_prefs, one from set_roles_storage_pref.
    for (int i : {1, 2}) {
        EXPECT_EQ(records[i].logger, "roles_store");
        EXPECT_EQ(records[i].level, LogLevel::Error);
        EXPECT_TRUE(records[i].message.starts_with("prefs save failed: ")) << records[i].message;
    }
    EXPECT_EQ(test::read_text(home.state_dir()), "not a directory");
}

TEST(BlockedStateDir, RemovedDirectoryIsCreatedAgainByTheNextSave) {
    const test::TempHome home;
    save_prefs({{"a", 1}});
    fs::remove_all(home.state_dir());
    save_session("https://x.example", "", std::nullopt);
    save_prefs({{"b", 2}});
    EXPECT_TRUE(fs::is_regular_file(home.state_dir() / "session.json"));
    // Only b is there: preferences come from the disk, and nothing of a is kept in memory.
    EXPECT_EQ(load_prefs().dump(), R"({"b":2})");
}

}  // namespace
}  // namespace hintwell
