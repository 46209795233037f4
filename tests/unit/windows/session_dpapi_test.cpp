// The saved sign-in through DPAPI: the file never holds the token, the blob is
// plain CryptProtectData output, and a blob this account cannot open (another
// user, another computer, damage) means "not signed in" with one warning.
#include <gtest/gtest.h>

#include <windows.h>
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include <iostream>
#include <random>

#include "common/base64.h"
#include "state/session_store.h"
#include "support/test_support.h"
#include "win_test_support.h"

namespace hintwell {
namespace {

using nlohmann::json;

// Encrypts for the current user with no description and no extra entropy. On failure it marks the
// test failed but still returns, with an empty string, so a caller that indexes into the blob has
// to check its size first.
std::string dpapi_protect(const std::string& bytes) {
    DATA_BLOB in{static_cast<DWORD>(bytes.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        ADD_FAILURE() << "CryptProtectData failed: " << GetLastError();
        return {};
    }
    // DPAPI allocates the output buffer, so the bytes are copied out before LocalFree. The
    // explicit length matters because a blob is binary and may contain zero bytes.
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
}

// Reverses dpapi_protect. A refused blob gives nullopt without failing the test, so the caller's
// comparison decides. Since no entropy is passed, a blob protected with some would not open here.
std::optional<std::string> dpapi_unprotect(const std::string& blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        return std::nullopt;
    }
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

// Writes the session file by hand, bypassing save_session, so a test controls the blob exactly.
// `token_protected` must already be Base64. The other two fields are valid, so when a load drops
// them the blob is the cause.
void write_session_with(const test::TempHome& home, const std::string& token_protected) {
    test::write_text(home.state_dir() / "session.json", json{{"api_base", "https://saved.example"},
                                                             {"token_protected", token_protected},
                                                             {"chat_id", 5}}
                                                            .dump());
}

TEST(SessionDpapi, SavedAndLoadedWithoutTheTokenInTheClear) {
    const test::TempHome home;
    const test::LogCapture log;
    // The ASCII prefix can be searched for even if the JSON writer escapes the Cyrillic part,
    // which would hide the whole token from a plain text search.
    const std::string token = "hw-5f1c-токен-" + std::string(40, 'q');

    // The trailing slash, the spaces and the line break must be gone after loading: the
    // expectations below compare with the bare address and the bare token.
    save_session("https://api.example.test/", "  " + token + "\r\n", 77);
    const std::string text = test::read_text(home.state_dir() / "session.json");
    test::expect_crlf_json_file(home.state_dir() / "session.json");
    // The Base64 form catches a token that was merely encoded, not encrypted.
    for (const std::string& clear : {token, std::string("hw-5f1c"), base64_encode(token)}) {
        EXPECT_EQ(text.find(clear), std::string::npos) << "found in the file: " << clear;
    }

    const json stored = json::parse(text);
    const auto blob = base64_decode(stored.at("token_protected").get<std::string>());
    ASSERT_TRUE(blob.has_value()) << "token_protected is not standard Base64";
    EXPECT_EQ(blob->find("hw-5f1c"), std::string::npos);
    // The stored form is CryptProtectData's own output over the UTF-8 bytes.
    EXPECT_EQ(dpapi_unprotect(*blob), token);

    const SessionFile loaded = load_session();
    EXPECT_EQ(loaded.api_base, "https://api.example.test");
    EXPECT_EQ(loaded.token, token);
    EXPECT_EQ(loaded.chat_id, json(77));
    // The arguments differ from the saved values, so the result shows which source won.
    const StartupConfig config = resolve_startup_config("https://env.example", "env-token");
    EXPECT_TRUE(config.from_saved_session);
    EXPECT_EQ(config.token, token);
    EXPECT_EQ(config.chat_id, 77);

    EXPECT_TRUE(log.records().empty()) << log.text();
}

TEST(SessionDpapi, ReadsABlobMadeByCryptProtectDataDirectly) {
    const test::TempHome home;
    write_session_with(home, base64_encode(dpapi_protect("hw-made-elsewhere-42")));
    EXPECT_EQ(load_session().token, "hw-made-elsewhere-42");
}

TEST(SessionDpapi, ForeignOrDamagedBlobGivesAWarningAndNoSignIn) {
    const std::string secret = "hw-foreign-secret-31";
    const std::string good = dpapi_protect(secret);
    // Fatal, because the edits below touch bytes 24 to 39, the middle and the last byte, which an
    // empty or short blob would not have.
    ASSERT_GT(good.size(), 64u);
    // The fixed seed gives the same noise and key bytes on every run.
    std::mt19937 random(20240611);
    std::string noise(good.size(), '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xFF);
    // The master-key GUID of another account or computer.
    std::string other_key = good;
    for (std::size_t i = 24; i < 40; ++i)
        other_key[i] = static_cast<char>(random() & 0xFF);
    std::string mac_flipped = good;
    // XOR with a nonzero value always changes the byte, whereas a random replacement could equal
    // the original.
    mac_flipped.back() = static_cast<char>(mac_flipped.back() ^ 0x5A);
    std::string data_flipped = good;
    data_flipped[good.size() / 2] = static_cast<char>(data_flipped[good.size() / 2] ^ 0x01);

    const struct {
        const char* name;
        std::string blob;
        bool wine_checks;  // Wine's DPAPI has no master keys to miss
    } cases[] = {
        {"random bytes", noise, true},
        {"another master key", other_key, false},
        {"damaged signature", mac_flipped, true},
        {"damaged data", data_flipped, true},
        {"cut short", good.substr(0, good.size() / 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out just this case; GTEST_SKIP would return from the whole test and lose the
        // remaining ones.
        if (!c.wine_checks && test::running_under_wine()) {
            std::cout << "[ SKIPPED  ] case \"" << c.name
                      << "\": Wine's DPAPI ignores master keys\n";
            continue;
        }
        // A new home for each case, so no session file carries over from the previous one.
        const test::TempHome home;
        write_session_with(home, base64_encode(c.blob));
        const test::LogCapture log;

        const SessionFile loaded = load_session();
        EXPECT_FALSE(loaded.api_base || loaded.token || loaded.chat_id);
        const auto records = log.records();
        // Fatal, since `records[0]` is read next. The records were copied before
        // resolve_startup_config runs, so anything it logs does not affect this count.
        ASSERT_EQ(records.size(), 1u) << log.text();
        EXPECT_EQ(records[0].level, LogLevel::Warning);
        EXPECT_EQ(records[0].logger, "session_store");
        const std::string prefix = "Не удалось прочитать сессию: ";
        EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
        EXPECT_GT(records[0].message.size(), prefix.size()) << "the reason is missing";
        EXPECT_FALSE(log.contains(secret));

        // Start-up falls back to the environment, as with no saved sign-in.
        const StartupConfig config = resolve_startup_config("https://env.example", "env-token");
        EXPECT_FALSE(config.from_saved_session);
        EXPECT_EQ(config.token, "env-token");
        EXPECT_EQ(config.api_base, "https://env.example");
    }
}

}  // namespace
}  // namespace hintwell
