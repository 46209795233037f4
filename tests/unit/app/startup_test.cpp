/*
 * Checks what happens before and around the making of the first window: choosing addresses and the
 * Qt platform from the environment, reading the session file, fonts and token on other threads,
 * and holding the log until its start line is written. In the StartupReads tests, look() gives
 * what the window is made with, begin_token_read() starts the slow token read, and when_read()
 * hands over the resolved configuration. The steps are lambdas that refer to locals of the test,
 * so those are declared before the StartupReads object, whose destructor waits for a read under
 * way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <QtGlobal>

#include "app/startup.h"
#include "common/env.h"
#include "common/log.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

// Remembers the named variables and restores them at the end of the scope, also when a failed
// ASSERT leaves the test early. names_ and saved_ run in parallel by index; an empty optional
// means the variable was unset and has to be unset again.
struct EnvGuard {
    explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& n : names_)
            saved_.push_back(get_env(n));
    }
    ~EnvGuard() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i]) {
                set_env(names_[i], *saved_[i]);
            } else {
                unset_env(names_[i]);
            }
        }
    }
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

// Emptiness is judged on the raw value and trimming comes last. So "" gives way to the fallback,
// while three blanks count as a value, are chosen and then trim to "".
TEST(StartupEnvironment, PrimaryThenFallbackTestedBeforeTrimming) {
    struct Case {
        std::optional<std::string> primary;
        std::optional<std::string> fallback;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"https://a.example", "https://b.example", "https://a.example"},
        {"", "https://b.example", "https://b.example"},
        {std::nullopt, "  https://b.example\t", "https://b.example"},
        {"   ", "https://b.example", ""},  // blanks hide the fallback
        {" tok ", std::nullopt, "tok"},
    };
    EnvGuard guard({"HW_TEST_PRIMARY", "HW_TEST_FALLBACK"});
    for (const auto& c : cases) {
        // An absent value must unset the variable, or the one from the case before would still be
        // there.
        c.primary ? set_env("HW_TEST_PRIMARY", *c.primary) : unset_env("HW_TEST_PRIMARY");
        c.fallback ? set_env("HW_TEST_FALLBACK", *c.fallback) : unset_env("HW_TEST_FALLBACK");
        EXPECT_EQ(read_env_choice("HW_TEST_PRIMARY", "HW_TEST_FALLBACK"), c.expected)
            << c.primary.value_or("<unset>") << " / " << c.fallback.value_or("<unset>");
    }
}

TEST(StartupEnvironment, StartLineWritesTheFlagAsPythonStyleBoolean) {
    // The first expectation relies on from_saved_session being false in a fresh config.
    StartupConfig config;
    config.api_base = "https://hintwell.app";
    EXPECT_EQ(start_line(config),
              "Hintwell start api_base=https://hintwell.app saved_session=False");
    config.from_saved_session = true;
    EXPECT_EQ(start_line(config),
              "Hintwell start api_base=https://hintwell.app saved_session=True");
}

TEST(StartupPlatform, WaylandRunsThroughXWaylandUnlessTheUserChose) {
    struct Case {
        bool wayland, x_display, user_chose;
        QtPlatformChoice expected;
    };
    // A user's own choice settles it first, then the absence of Wayland; both leave the platform
    // alone. In a Wayland session without such a choice, an X display decides between XWayland and
    // native Wayland.
    const Case cases[] = {
        {false, true, false, QtPlatformChoice::as_chosen},  // an X11 session
        {false, false, false, QtPlatformChoice::as_chosen},
        {true, true, false, QtPlatformChoice::xwayland},
        {true, false, false, QtPlatformChoice::native_wayland},
        {true, true, true, QtPlatformChoice::as_chosen},
        {true, false, true, QtPlatformChoice::as_chosen},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_qt_platform(c.wayland, c.x_display, c.user_chose), c.expected)
            << c.wayland << c.x_display << c.user_chose;
    }

    // The arguments are strings because argv needs writable characters. platform.data() + 1 is
    // "platform" without its dash, which must not pass for the option, whereas the joined form
    // with two dashes must.
    std::string prog = "hintwell", platform = "-platform", wayland = "wayland",
                joined = "--platform=xcb", other = "-style";
    char* with[] = {prog.data(), platform.data(), wayland.data()};
    char* with_joined[] = {prog.data(), joined.data()};
    char* without[] = {prog.data(), other.data(), platform.data() + 1};
    EXPECT_TRUE(platform_argument_given(3, with));
    EXPECT_TRUE(platform_argument_given(2, with_joined));
    EXPECT_FALSE(platform_argument_given(3, without));
}

TEST(StartupPlatform, WaylandSessionFromEitherVariable) {
    EnvGuard guard({"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"});
    unset_env("WAYLAND_DISPLAY");
    set_env("XDG_SESSION_TYPE", "x11");
    EXPECT_FALSE(wayland_session());
    set_env("XDG_SESSION_TYPE", "wayland");
    EXPECT_TRUE(wayland_session());
    // With this one unset, the two results below depend on WAYLAND_DISPLAY alone, and an empty
    // value there counts as no session.
    unset_env("XDG_SESSION_TYPE");
    set_env("WAYLAND_DISPLAY", "");
    EXPECT_FALSE(wayland_session());
    set_env("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(wayland_session());
}

// Each side waits for the other, so the reads finish only when they run at
// the same time.
class Meeting {
  public:
    // True when both sides have arrived, false after ten seconds, so reads run one after the other
    // fail the test instead of hanging it. The count is not reset, so one Meeting serves for two
    // arrivals.
    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ == 2; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
};

// Shut until the test opens it (or ten seconds pass): a keyring that takes its time.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        // Stays true, so a wait() that begins after open() returns at once.
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The result is dropped on purpose of a plain wait: a gate left shut lets its thread go on
        // after ten seconds, so a broken test still ends.
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The messages of Qt (logger "qt") and the other lines, as logged.
std::vector<std::string> logged(const test::LogCapture& log) {
    std::vector<std::string> out;
    // Logger and message alone are compared, so the expected lines need no level or other parts of
    // the formatted record.
    for (const auto& record : log.records())
        out.push_back(record.logger + ": " + record.message);
    return out;
}

constexpr Logger store_logger{"session_store"};
constexpr Logger window_logger{"overlay"};

// A session with token_protected set and no plain token is what makes look() report the token as
// pending. The token steps in these tests do not look at the protected value; they answer by
// themselves.
StoredSession protected_session(const std::string& address, int chat_id) {
    StoredSession stored;
    stored.api_base = address;
    stored.chat_id = chat_id;
    stored.token_protected = "cHJvdGVjdGVk";
    return stored;
}

// The first line as main writes it.
void write_start_line(const StartupConfig& config) {
    root_logger.info(start_line(config));
}

TEST(StartupReads, BothReadsRunOnceAndAtTheSameTime) {
    Meeting meeting;
    std::atomic<int> files = 0, fonts = 0;
    std::atomic<bool> met_file = false, met_fonts = false;
    StartupReads::Steps steps;
    steps.read_file = [&] {
        ++files;
        // True only if the font step is running too; read_fonts makes the same check from its
        // side.
        met_file = meeting.arrive_and_wait();
        StoredSession stored;
        stored.api_base = "https://read.example";
        stored.token = "plain";
        return stored;
    };
    steps.read_fonts = [&] {
        ++fonts;
        met_fonts = meeting.arrive_and_wait();
    };
    StartupReads reads({}, {}, std::move(steps), [](const StartupConfig&) {});
    reads.start();
    // A second start() must not launch the reads again; the counters at the end would show 2.
    reads.start();
    // look() returns after both steps have finished, so the flags and counters checked below are
    // final.
    const StartupLook look = reads.look();
    EXPECT_FALSE(look.token_pending) << "a token in the clear needs no keyring";
    EXPECT_EQ(look.config.api_base, "https://read.example");
    EXPECT_EQ(look.config.token, "plain");
    EXPECT_TRUE(look.config.from_saved_session);
    EXPECT_TRUE(met_file && met_fonts) << "the reads ran one after the other";
    EXPECT_EQ(files, 1);
    EXPECT_EQ(fonts, 1);
}

TEST(StartupReads, TheLookWaitsForTheFontsAndStartsWhatWasNotStarted) {
    std::atomic<bool> fonts_done = false;
    StartupReads::Steps steps;
    steps.read_file = [] { return StoredSession{}; };
    steps.read_fonts = [&] {
        // The file step returns at once, so a look() that waited for the file alone would come
        // back with fonts_done still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fonts_done = true;
    };
    StartupReads reads({}, {}, std::move(steps), [](const StartupConfig&) {});
    reads.look();  // never started before
    // Qt's first text comes right after: the font configuration is read by then.
    EXPECT_TRUE(fonts_done);
}

TEST(StartupReads, WhatTheFileReadThrowsReachesTheCallerAndAnUntakenReadIsWaitedFor) {
    const test::LogCapture log;
    {
        StartupReads::Steps steps;
        steps.read_file = []() -> StoredSession { throw std::runtime_error("disk gone"); };
        StartupReads failing({}, {}, std::move(steps), write_start_line);
        // Logged while the object exists. It must come out once the failed look() and the
        // destructor are through, with no start line before it, as no configuration was resolved.
        window_logger.info("kept meanwhile");
        EXPECT_THROW(failing.look(), std::runtime_error);
    }
    EXPECT_EQ(logged(log), (std::vector<std::string>{"overlay: kept meanwhile"}))
        << "the log stayed held";

    std::atomic<bool> finished = false;
    {
        StartupReads::Steps steps;
        steps.read_file = [&] {
            // The block below ends right after start(), so the destructor has to sit out these 100
            // ms; otherwise the step would write to finished after the check.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
            return StoredSession{};
        };
        StartupReads untaken({}, {}, std::move(steps), [](const StartupConfig&) {});
        untaken.start();
    }
    EXPECT_TRUE(finished) << "a read outlived its owner";
}

// The window is made while the keyring reads the token. What it is made with,
// and what comes once the token is read, as a start with the token read at
// once resolves it: the saved session wins over the environment, which wins
// over the built-in address; a token that cannot be read counts as no saved
// session at all, said before the start line.
TEST(StartupReads, ATokenStillInTheKeyringDoesNotHoldTheWindowAndResolvesAsEver) {
    struct Case {
        const char* name;
        std::optional<std::string> token;  // what the keyring gives; absent: it fails
        std::string env_token;
        StartupConfig expected;
        std::vector<std::string> first_lines;
    };
    const std::string saved = "https://saved.example";
    const std::string env = "https://env.example";
    // In the last case the blank token trims to nothing, but the session was read: its address and
    // chat 42 stay, env-token fills in, and the flag turns false. When the keyring fails, the
    // address and chat id of the file are given up too.
    const Case cases[] = {
        {"read",
         " saved-token ",
         "env-token",
         {saved, "saved-token", 42, true},
         {"root: Hintwell start api_base=" + saved + " saved_session=True"}},
        {"unreadable: the environment's address and token",
         std::nullopt,
         "env-token",
         {env, "env-token", std::nullopt, false},
         {"session_store: Не удалось прочитать сессию: item gone",
          "root: Hintwell start api_base=" + env + " saved_session=False"}},
        {"unreadable, no token in the environment",
         std::nullopt,
         "",
         {env, "", std::nullopt, false},
         {"session_store: Не удалось прочитать сессию: item gone",
          "root: Hintwell start api_base=" + env + " saved_session=False"}},
        {"a blank token: the saved address with the environment's token",
         "  ",
         "env-token",
         {saved, "env-token", 42, false},
         {"root: Hintwell start api_base=" + saved + " saved_session=False"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture log;
        Gate keyring;
        StartupReads::Steps steps;
        // The stored address ends in a slash, but both the look and the final configuration are
        // expected without one.
        steps.read_file = [&] { return protected_session(saved + "/", 42); };
        steps.read_token = [&](const StoredSession& stored) {
            keyring.wait();
            // A failed read is told by an empty SessionFile, with the warning logged from the
            // reading thread.
            if (!c.token) {
                store_logger.warning("Не удалось прочитать сессию: item gone");
                return SessionFile{};
            }
            return SessionFile{stored.api_base, c.token, stored.chat_id};
        };
        StartupReads reads(env, c.env_token, std::move(steps), write_start_line);

        const StartupLook look = reads.look();
        // Fatal on a mismatch, since the rest of the case waits for a token read. The keyring is
        // still shut here, so look() cannot have waited for it; the saved session is assumed
        // usable for now, with an empty token.
        ASSERT_TRUE(look.token_pending);
        EXPECT_EQ(look.config.api_base, saved);
        EXPECT_EQ(look.config.token, "");
        EXPECT_EQ(look.config.chat_id, 42);
        EXPECT_TRUE(look.config.from_saved_session);
        window_logger.info("window made");

        // Carries the thread's id along with the configuration, to show where the taker was
        // called.
        std::promise<std::pair<StartupConfig, std::thread::id>> taken;
        // Registered before the read begins, so the taker is called by the reading thread once the
        // token is there.
        reads.when_read([&](const StartupConfig& config) {
            taken.set_value({config, std::this_thread::get_id()});
        });
        reads.begin_token_read();
        // Gives the reading thread time to reach the gate; a line that slipped past the hold would
        // be in the records by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(log.records().empty()) << "the log did not wait for its start line";
        keyring.open();
        auto arrival = taken.get_future();
        // A bounded wait, because get() alone would block for ever if the taker were not called.
        ASSERT_EQ(arrival.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [config, thread] = arrival.get();
        EXPECT_NE(thread, std::this_thread::get_id()) << "handed over on the reading thread";
        EXPECT_EQ(config.api_base, c.expected.api_base);
        EXPECT_EQ(config.token, c.expected.token);
        EXPECT_EQ(config.chat_id, c.expected.chat_id);
        EXPECT_EQ(config.from_saved_session, c.expected.from_saved_session);

        // "window made" was logged before the keyring answered, yet it follows the warning and the
        // start line. The check comes right after the hand-over, so the held lines must be out
        // before the taker is called.
        std::vector<std::string> lines = c.first_lines;
        lines.push_back("overlay: window made");
        EXPECT_EQ(logged(log), lines);

        // Once read, a late taker gets it at once, on its own thread.
        std::thread::id late;
        // The taker runs inside this call; were it put off, late would still be the id of no
        // thread.
        reads.when_read([&](const StartupConfig&) { late = std::this_thread::get_id(); });
        EXPECT_EQ(late, std::this_thread::get_id());
    }
}

// The keyring is asked only once the window has painted (begin_token_read);
// a read never asked for is not made when its owner goes.
TEST(StartupReads, TheKeyringWaitsToBeAskedAndIsNotAskedOnceTheOwnerGoes) {
    std::atomic<int> reads_made = 0;
    {
        StartupReads::Steps steps;
        steps.read_file = [] { return protected_session("https://saved.example", 7); };
        steps.read_token = [&](const StoredSession&) {
            ++reads_made;
            return SessionFile{};
        };
        StartupReads reads({}, {}, std::move(steps), [](const StartupConfig&) {});
        ASSERT_TRUE(reads.look().token_pending);
        // Time for a read started too early to show itself in the counter.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(reads_made, 0) << "the keyring was asked before the window had painted";
    }
    // The destructor must drop the read that was not asked for, rather than make it and wait.
    EXPECT_EQ(reads_made, 0);
}

// A keyring that never answers (an unlock prompt left open) while the user
// quits: the log still opens with the start line, with the saved session
// unused, and what was kept follows; a late answer adds no second start line.
TEST(StartupReads, AtTheEndTheLogIsWrittenEvenIfTheKeyringNeverAnswered) {
    const test::LogCapture log;
    Gate keyring;
    StartupReads::Steps steps;
    steps.read_file = [] { return protected_session("https://saved.example", 7); };
    steps.read_token = [&](const StoredSession& stored) {
        keyring.wait();
        // Resolved in the usual way, this answer would give saved_session=True; the expected lines
        // keep False because finish_log() has settled the log before it arrives.
        return SessionFile{stored.api_base, "late-token", stored.chat_id};
    };
    std::atomic<int> takes = 0;
    // The start line still names the saved address, which the window was made with, while the flag
    // says that the session was not used. The explanation comes next, ahead of the held line.
    const std::vector<std::string> expected{
        "root: Hintwell start api_base=https://saved.example saved_session=False",
        "root: the saved token had not been read by the end of the run: the saved session was "
        "not used",
        "overlay: quit pressed"};
    {
        StartupReads reads("https://env.example", {}, std::move(steps), write_start_line);
        ASSERT_TRUE(reads.look().token_pending);
        reads.when_read([&](const StartupConfig&) { ++takes; });
        reads.begin_token_read();
        window_logger.info("quit pressed");
        reads.finish_log();
        // The second call must add nothing, so the end of the run may be reached by more than one
        // way.
        reads.finish_log();
        EXPECT_EQ(logged(log), expected);
        // Opened before the block ends, because the destructor waits for the read under way and
        // would otherwise sit until the gate's ten seconds pass.
        keyring.open();
    }
    EXPECT_EQ(logged(log), expected) << "a late answer wrote a second start line";
    EXPECT_EQ(takes, 1);
}

// Either variable is enough, and being set is what counts, not having a value: "" gives true,
// unset gives false.
TEST(StartupReads, WaitForQtWhereItChangesTheEnvironmentAsItStarts) {
    const struct {
        std::optional<std::string> startup_id, activation_token;
        bool changes;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {"launcher-1_TIME42", std::nullopt, true},
        {"", std::nullopt, true},  // Qt takes it out even when empty
        {std::nullopt, "xdg-token", true},
    };
    EnvGuard guard({"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"});
    for (const auto& c : cases) {
        c.startup_id ? set_env("DESKTOP_STARTUP_ID", *c.startup_id)
                     : unset_env("DESKTOP_STARTUP_ID");
        c.activation_token ? set_env("XDG_ACTIVATION_TOKEN", *c.activation_token)
                           : unset_env("XDG_ACTIVATION_TOKEN");
        EXPECT_EQ(qt_start_changes_environment(), c.changes)
            << c.startup_id.value_or("<unset>") << " / " << c.activation_token.value_or("<unset>");
    }
}

// Qt's messages and every other thread's lines wait for the first lines;
// the thread that writes them is heard at once, and first.
TEST(HeldLog, KeptUntilTheFirstLinesAreWrittenThenInOrder) {
    const test::LogCapture log;
    install_qt_message_handler();
    // The function given here is for a fatal message, as the death test below uses it; none occurs
    // in this test, so it is empty.
    hold_log({});
    qWarning("xcb: a warning");
    window_logger.info("window made");
    std::thread reader([] {
        // Exempts the calling thread from the hold, so "unreadable" comes out ahead of two lines
        // that were logged before it.
        pass_log_hold();
        store_logger.warning("unreadable");
        EXPECT_TRUE(write_log_first_lines([] { root_logger.info("Hintwell start"); }));
    });
    // Joined first, so that the reader is certain to be the one that writes the first lines.
    reader.join();
    // The first lines can be written once: a later call returns false and does not run its
    // function, so the second start line is missing from the expected log.
    EXPECT_FALSE(write_log_first_lines([] { root_logger.info("a second start line"); }));
    qWarning("after");
    EXPECT_EQ(logged(log), (std::vector<std::string>{"session_store: unreadable",
                                                     "root: Hintwell start", "qt: xcb: a warning",
                                                     "overlay: window made", "qt: after"}));
}

// Not on Windows, where abort() may stop at an error report dialog.
#if !defined(_WIN32)
TEST(HeldLogDeathTest, AFatalMessageWritesTheFirstLinesAndTheKeptOnesFirst) {
    // This style runs the test binary afresh for the child process instead of going on from a
    // plain fork, which is risky once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so its sink, message handler and hold do not reach the other
    // tests. qFatal aborts after its message; by then the hold's function must have written the
    // start line and the kept warning must have followed. The pattern checks that order over three
    // adjoining lines, and [^\n]* skips the rest of a line.
    EXPECT_DEATH(
        {
            set_log_sink(write_log_to_stderr);
            install_qt_message_handler();
            hold_log([] { write_log_first_lines([] { root_logger.info("Hintwell start"); }); });
            qWarning("kept");
            qFatal("no platform plugin");
        },
        "root: Hintwell start[^\n]*\n[^\n]*qt: kept[^\n]*\n[^\n]*qt: no platform plugin");
}
#endif

}  // namespace
}  // namespace hintwell
