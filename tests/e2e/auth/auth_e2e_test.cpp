// The real hintwell executable, started with a token, against a stand-in
// service process: the session is checked at start and the account line shows
// who is signed in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "state/session_store.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* TOKEN = "e2e-standin-token-3b9d";

fs::path artifacts_dir() {
    // Sits beside the build directory, not in it: a binary directory of /x/build gives
    // /x/artifacts. An existing directory is no error, so repeated calls are fine.
    const fs::path dir = fs::path(HINTWELL_BINARY_DIR).parent_path() / "artifacts";
    fs::create_directories(dir);
    return dir;
}

using Child = ChildProcess;

// Polls every 20 ms on the calling thread and returns as soon as the condition holds. The limit is
// checked only between calls, so a slow condition can overrun it.
template <class F>
bool eventually(F condition, Clock::duration limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline: it catches a condition that came true during the final
    // sleep, and means that even a zero limit tests the condition once.
    return condition();
}

class AuthE2E : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so no process is started without a
    // display. Only the variable's presence is checked; an unreachable display still fails later.
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (run inside scripts/test-env.sh)";
    }
    // GoogleTest builds a new fixture for each test, so no test sees another's home. As a member
    // it also outlives the Child objects, which are locals of the test bodies.
    TempHome home_;
};

TEST_F(AuthE2E, TokenFromTheEnvironmentIsCheckedAndTheAccountLineShowsCredits) {
    Child service({HINTWELL_STANDIN_EXE, "--port", "0", "--token", TOKEN});
    ASSERT_TRUE(eventually([&] { return !service.out_lines().empty(); }))
        << "the stand-in did not print its address";
    const std::string url = service.out_lines().front();
    ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << url;

    // QT_LINUX_ACCESSIBILITY_ALWAYS_ON makes Qt expose its widgets on the accessibility bus even
    // when no assistive tool is running.
    Child program({HINTWELL_EXE}, {{"QT_QPA_PLATFORM", "xcb"},
                                   {"HINTWELL_API_BASE", url},
                                   {"API_BASE", std::nullopt},
                                   {"HINTWELL_BEARER_TOKEN", TOKEN},
                                   {"WEB_SESSION_TOKEN", std::nullopt},
                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});

    // The account, the models and the settings, each once. The stand-in logs
    // a request after its response is written, on the connection's own
    // thread, so its log does not keep the order in which they came.
    ASSERT_TRUE(eventually([&] { return service.err_contains("GET /api/hintwell/settings 200"); }))
        << "the window never loaded its settings";
    // Seeing the settings line does not mean the models line has been logged yet, so it gets a
    // wait of its own before the list is taken.
    ASSERT_TRUE(eventually([&] { return service.err_contains("GET /api/hintwell/models 200"); }));
    std::vector<std::string> calls;
    for (const auto& line : service.err_lines()) {
        // rfind with position 0 tests for a prefix only, so lines that are not GET requests stay
        // out of the comparison.
        if (line.rfind("GET ", 0) == 0)
            calls.push_back(line);
    }
    // Sorting removes the arrival order but keeps duplicates, so a request made twice still fails
    // the comparison, as does one with a status other than 200.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"GET /api/auth/me 200", "GET /api/hintwell/models 200",
                                        "GET /api/hintwell/settings 200"}));

    // The line reads "Вход: сессия активна" until the restored account reaches
    // the GUI thread, so wait for the chat id rather than the first "Вход:".
    const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
    // The pair holds the helper's output and its exit status. The status has to be checked first:
    // the text means something only when it is 0.
    const auto [account, found] =
        command_output("/usr/bin/python3 '" + dir + "auth/read_label.py' " +
                       std::to_string(program.pid()) + " 'Вход: ID' 30");
    ASSERT_EQ(found, 0) << "no account line";
    EXPECT_EQ(account, "Вход: ID 100200300 · 150 кред.");

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it paint
    const fs::path shot = artifacts_dir() / "signed_in.png";
    // The artifacts directory outlives a run. Without this removal an old picture would satisfy
    // the check below even if import had failed, since its own result is not looked at.
    fs::remove(shot);
    command_output("import -window root -crop 520x580+30+70 +repage '" + shot.string() + "'");
    EXPECT_TRUE(fs::exists(shot));

    // Leaves through the program's own button instead of killing it, so that the exit code below
    // is the one it chose.
    ASSERT_EQ(command_output("/usr/bin/python3 '" + dir + "app/press_button.py' " +
                             std::to_string(program.pid()) + " 'Выход' 20")
                  .second,
              0);
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(5)));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_FALSE(program.err_contains(TOKEN)) << "the token reached the process log";
    // A failed ASSERT has already returned from the test, so this prints the program's log for
    // failed EXPECTs.
    if (HasFailure()) {
        for (const auto& line : program.err_lines())
            std::fprintf(stderr, "  hintwell| %s\n", line.c_str());
    }
}

// Signing in with a code leaves neither the code nor the token in the log
// file, which holds just what standard error got.
TEST_F(AuthE2E, SignInWithACodeKeepsTheCodeAndTheTokenOutOfTheLogFile) {
    constexpr const char* CODE = "864209";
    Child service({HINTWELL_STANDIN_EXE, "--port", "0", "--token", TOKEN, "--code", CODE});
    ASSERT_TRUE(eventually([&] { return !service.out_lines().empty(); }));
    const std::string url = service.out_lines().front();

    // No token is given here, so the account line can only come from the code entered below.
    Child program({HINTWELL_EXE}, {{"QT_QPA_PLATFORM", "xcb"},
                                   {"HINTWELL_API_BASE", url},
                                   {"API_BASE", std::nullopt},
                                   {"HINTWELL_BEARER_TOKEN", std::nullopt},
                                   {"WEB_SESSION_TOKEN", std::nullopt},
                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
    const std::string pid = std::to_string(program.pid());
    ASSERT_EQ(command_output("/usr/bin/python3 '" + dir + "auth/enter_text.py' " + pid +
                             " 'Код из бота (6 цифр)' " + CODE + " 30")
                  .second,
              0);
    ASSERT_EQ(
        command_output("/usr/bin/python3 '" + dir + "app/press_button.py' " + pid + " 'Войти' 20")
            .second,
        0);
    // Waiting for the service's side first tells a code that was never sent or was refused from an
    // account line that was not updated.
    ASSERT_TRUE(eventually([&] { return service.err_contains("POST /api/auth/verify 200"); }))
        << "the code never reached the stand-in";
    const auto [account, found] = command_output("/usr/bin/python3 '" + dir +
                                                 "auth/read_label.py' " + pid + " 'Вход: ID' 30");
    ASSERT_EQ(found, 0) << "not signed in";
    ASSERT_EQ(
        command_output("/usr/bin/python3 '" + dir + "app/press_button.py' " + pid + " 'Выход' 20")
            .second,
        0);
    // Both the file and standard error are compared whole below, so the program must have stopped
    // writing to them.
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(5)));

    const fs::path log = home_.path() / ".local/state/hintwell/hintwell.log";
    ASSERT_TRUE(fs::exists(log));
    std::vector<std::string> file_lines;
    // getline drops the line ends and adds no empty entry after a final one: "a\nb\n" gives two
    // lines, the form needed to compare with err_lines().
    std::istringstream text(read_text(log));
    for (std::string line; std::getline(text, line);)
        file_lines.push_back(line);
    EXPECT_EQ(file_lines, program.err_lines());
    // Two empty logs would pass the comparison above, and front() below needs at least one line.
    ASSERT_FALSE(file_lines.empty());
    EXPECT_NE(file_lines.front().find("Hintwell start api_base=" + url), std::string::npos);
    // Searches the file's whole text as well as the captured lines, so a secret is found wherever
    // in a line it stands.
    for (const std::string& secret : {std::string(TOKEN), std::string(CODE)}) {
        EXPECT_EQ(read_text(log).find(secret), std::string::npos) << secret << " in the log file";
        EXPECT_FALSE(program.err_contains(secret)) << secret << " on standard error";
    }
}

// A session saved in the keyring: read while Qt starts, from a thread of its
// own, or once Qt is up when it changes the environment as it starts (a
// launcher's startup id). Either way the log opens with the start line and
// the account shown is the one the service confirmed.
TEST_F(AuthE2E, ASessionSavedInTheKeyringIsRestoredAndTheLogOpensWithTheStartLine) {
    Child service({HINTWELL_STANDIN_EXE, "--port", "0", "--token", TOKEN});
    ASSERT_TRUE(eventually([&] { return !service.out_lines().empty(); }));
    const std::string url = service.out_lines().front();
    // A returned value means the save failed. The 4242 saved here differs from the 100200300
    // awaited below, so that label can only show the service's answer, not the saved id.
    ASSERT_FALSE(save_session(url, TOKEN, 4242).has_value()) << "no keyring to save into";

    // The session is saved once and serves both passes, so the first start must leave it in place
    // for the second.
    for (const std::optional<std::string>& startup_id :
         {std::optional<std::string>(), std::optional<std::string>("e2e-launcher_TIME1")}) {
        SCOPED_TRACE(startup_id.value_or("no startup id"));
        const std::size_t checks_before = [&] {
            std::size_t n = 0;
            for (const auto& line : service.err_lines())
                n += line == "GET /api/auth/me 200";
            return n;
        }();
        Child program({HINTWELL_EXE}, {{"QT_QPA_PLATFORM", "xcb"},
                                       {"HINTWELL_API_BASE", "http://127.0.0.1:9"},
                                       {"API_BASE", std::nullopt},
                                       {"HINTWELL_BEARER_TOKEN", std::nullopt},
                                       {"WEB_SESSION_TOKEN", std::nullopt},
                                       {"DESKTOP_STARTUP_ID", startup_id},
                                       {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
        // The saved chat id shows until the service has confirmed the account.
        const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
        const auto [account, found] =
            command_output("/usr/bin/python3 '" + dir + "auth/read_label.py' " +
                           std::to_string(program.pid()) + " 'Вход: ID 100200300' 30");
        ASSERT_EQ(found, 0) << "no account line";
        EXPECT_EQ(account, "Вход: ID 100200300 · 150 кред.");
        std::size_t checks = 0;
        for (const auto& line : service.err_lines())
            checks += line == "GET /api/auth/me 200";
        EXPECT_EQ(checks, checks_before + 1);

        ASSERT_FALSE(program.err_lines().empty());
        // Looking at the first line alone also proves that nothing was logged ahead of it, such as
        // a message from the thread that reads the keyring.
        EXPECT_NE(program.err_lines().front().find("[INFO] root: Hintwell start api_base=" + url +
                                                   " saved_session=True"),
                  std::string::npos)
            << program.err_lines().front();
        EXPECT_FALSE(program.err_contains(TOKEN)) << "the token reached the process log";
        // The next pass needs this program gone: a start that finds another one running hands over
        // and exits.
        program.stop();
    }
}

// A saved session whose keyring item is gone counts as none, said before the
// start line as ever; the environment's address and token serve.
TEST_F(AuthE2E, ASavedSessionTheKeyringLostIsReportedBeforeTheStartLine) {
    Child service({HINTWELL_STANDIN_EXE, "--port", "0", "--token", TOKEN});
    ASSERT_TRUE(eventually([&] { return !service.out_lines().empty(); }));
    const std::string url = service.out_lines().front();
    fs::create_directories(home_.state_dir());
    // The token field holds base64 of a reference to a keyring item, not a token. The address and
    // chat id differ from what the environment and the service give, so a value wrongly taken from
    // this file would show in the checks below. The first raw string ends with the quote that
    // opens the field's value.
    write_text(home_.state_dir() / "session.json",
               R"({"api_base": "http://127.0.0.1:9", "token_protected": ")" +
                   base64_encode("hintwell-secret-service:0123456789abcdef0123456789abcdef") +
                   R"(", "chat_id": 1})");

    Child program({HINTWELL_EXE}, {{"QT_QPA_PLATFORM", "xcb"},
                                   {"HINTWELL_API_BASE", url},
                                   {"API_BASE", std::nullopt},
                                   {"HINTWELL_BEARER_TOKEN", TOKEN},
                                   {"WEB_SESSION_TOKEN", std::nullopt},
                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    ASSERT_TRUE(eventually([&] { return service.err_contains("GET /api/auth/me 200"); }))
        << "the environment's token was not checked";
    // One copy serves all the checks, so both lines come from the same moment; the size check
    // guards the two indexes.
    const auto lines = program.err_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[WARNING] session_store: Не удалось прочитать сессию: "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Hintwell start api_base=" + url + " saved_session=False"),
              std::string::npos)
        << lines[1];
    // The window ends as that start's: the environment's account, not the saved chat id.
    const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
    const auto [account, found] =
        command_output("/usr/bin/python3 '" + dir + "auth/read_label.py' " +
                       std::to_string(program.pid()) + " 'Вход: ID 100200300' 30");
    ASSERT_EQ(found, 0) << "no account line";
    EXPECT_EQ(account, "Вход: ID 100200300 · 150 кред.");
}

// A second start while the first is still restoring its saved session hands
// over to it and ends; the first restores the session all the same.
TEST_F(AuthE2E, ASecondStartHandsOverToOneRestoringItsSession) {
    Child service({HINTWELL_STANDIN_EXE, "--port", "0", "--token", TOKEN});
    ASSERT_TRUE(eventually([&] { return !service.out_lines().empty(); }));
    const std::string url = service.out_lines().front();
    ASSERT_FALSE(save_session(url, TOKEN, 4242).has_value()) << "no keyring to save into";
    // Shared by both starts so that they differ only in time. It has neither address nor token,
    // which leaves the saved session as the source of both.
    const std::map<std::string, std::optional<std::string>> env = {
        {"QT_QPA_PLATFORM", "xcb"},          {"HINTWELL_API_BASE", std::nullopt},
        {"API_BASE", std::nullopt},          {"HINTWELL_BEARER_TOKEN", std::nullopt},
        {"WEB_SESSION_TOKEN", std::nullopt}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};

    Child first({HINTWELL_EXE}, env);
    // A head start, so that the first program is the one already running, yet short enough to
    // catch it while it restores. A much longer pause would test a handover to a finished start
    // instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Child second({HINTWELL_EXE}, env);
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(15))) << "the second start kept running";
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(second.err_contains("Hintwell is already running"));
    // Checks the handover from the receiving side too: the second's clean exit alone would not
    // show that its request arrived.
    ASSERT_TRUE(
        eventually([&] { return first.err_contains("a second start asked for the window"); }));

    const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
    const auto [account, found] =
        command_output("/usr/bin/python3 '" + dir + "auth/read_label.py' " +
                       std::to_string(first.pid()) + " 'Вход: ID 100200300' 30");
    ASSERT_EQ(found, 0) << "the first start's session was not restored";
    EXPECT_EQ(account, "Вход: ID 100200300 · 150 кред.");
    ASSERT_FALSE(first.err_lines().empty());
    // The start line must still come first and name the saved session, though the second start's
    // request came in during the restore.
    EXPECT_NE(
        first.err_lines().front().find("Hintwell start api_base=" + url + " saved_session=True"),
        std::string::npos)
        << first.err_lines().front();
    first.stop();
}

}  // namespace
}  // namespace hintwell::test
