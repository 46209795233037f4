/*
 * Pins what saving and clearing a session do when tokens cannot be protected: the failure comes
 * back as text and as one log record, nothing reaches the disk, and a session already there stays
 * until it is cleared.
 */
#include <gtest/gtest.h>

#include "platform/token_protection.h"
#include "state/session_store.h"
#include "state_test_support.h"

namespace hintwell {
namespace {

// DPAPI needs no service, so Windows has no such failure to provoke.
#if defined(_WIN32)
#define HINTWELL_SKIP_ON_WINDOWS() \
    GTEST_SKIP() << "Windows protects tokens with DPAPI; no Secret Service to miss"
#else
// An empty statement, so the call still takes its semicolon.
#define HINTWELL_SKIP_ON_WINDOWS() (void)0
#endif

TEST(NoSecretService, SaveSessionLogsAndWritesNothing) {
    HINTWELL_SKIP_ON_WINDOWS();
    const test::TempHome home;
    const test::LogCapture log;
    // Shows first that protection does fail here; otherwise the checks below would prove nothing
    // about that path.
    EXPECT_THROW(protect_token("x"), TokenProtectionError);

    const auto not_saved = save_session("https://x.example", "hw-token-never-in-clear", 5);
    ASSERT_TRUE(not_saved) << "a session that was not saved is reported to the caller";
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "session.json"));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.text();
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].logger, "session_store");
    EXPECT_EQ(records[0].message, "Не удалось сохранить сессию: " + *not_saved);
    EXPECT_FALSE(log.contains("hw-token-never-in-clear"));
}

TEST(NoSecretService, AnExistingSessionIsKeptWhenTheNewOneCannotBeProtected) {
    HINTWELL_SKIP_ON_WINDOWS();
    const test::TempHome home;
    const std::string old = R"({"api_base": "https://x", "token": "older"})";
    test::write_text(home.state_dir() / "session.json", old);
    // The new token cannot be protected, so the old text must survive byte for byte, not in a
    // rewritten form.
    save_session("https://y.example", "newer", std::nullopt);
    EXPECT_EQ(test::read_text(home.state_dir() / "session.json"), old);
    // Signing out without a keyring still removes the file.
    clear_session();
    EXPECT_FALSE(std::filesystem::exists(home.state_dir() / "session.json"));
}

}  // namespace
}  // namespace hintwell
