#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <QtGlobal>

#include "app/startup.h"
#include "common/env.h"
#include "common/log.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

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
        c.primary ? set_env("HW_TEST_PRIMARY", *c.primary) : unset_env("HW_TEST_PRIMARY");
        c.fallback ? set_env("HW_TEST_FALLBACK", *c.fallback) : unset_env("HW_TEST_FALLBACK");
        EXPECT_EQ(read_env_choice("HW_TEST_PRIMARY", "HW_TEST_FALLBACK"), c.expected)
            << c.primary.value_or("<unset>") << " / " << c.fallback.value_or("<unset>");
    }
}

TEST(StartupEnvironment, StartLineWritesTheFlagAsPythonStyleBoolean) {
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

TEST(StartupReads, BothReadsRunOnceAndAtTheSameTime) {
    Meeting meeting;
    std::atomic<int> configs = 0, fonts = 0;
    std::atomic<bool> met_config = false, met_fonts = false;
    StartupReads reads(
        [&] {
            ++configs;
            met_config = meeting.arrive_and_wait();
            StartupConfig config;
            config.api_base = "https://read.example";
            config.from_saved_session = true;
            return config;
        },
        [&] {
            ++fonts;
            met_fonts = meeting.arrive_and_wait();
        });
    reads.start();
    reads.start();
    const StartupConfig config = reads.config();
    EXPECT_EQ(config.api_base, "https://read.example");
    EXPECT_TRUE(config.from_saved_session);
    EXPECT_TRUE(met_config && met_fonts) << "the reads ran one after the other";
    EXPECT_EQ(configs, 1);
    EXPECT_EQ(fonts, 1);
}

TEST(StartupReads, TheConfigurationWaitsForTheFontsAndStartsWhatWasNotStarted) {
    std::atomic<bool> fonts_done = false;
    StartupReads reads([] { return StartupConfig{}; },
                       [&] {
                           std::this_thread::sleep_for(std::chrono::milliseconds(100));
                           fonts_done = true;
                       });
    reads.config();  // never started before
    // Qt's first text comes right after: the font configuration is read by then.
    EXPECT_TRUE(fonts_done);
}

TEST(StartupReads, WhatTheReadThrowsReachesTheCallerAndAnUntakenReadIsWaitedFor) {
    StartupReads failing([]() -> StartupConfig { throw std::runtime_error("keyring gone"); },
                         [] {});
    EXPECT_THROW(failing.config(), std::runtime_error);

    std::atomic<bool> finished = false;
    {
        StartupReads untaken(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                finished = true;
                return StartupConfig{};
            },
            [] {});
        untaken.start();
    }
    EXPECT_TRUE(finished) << "a read outlived its owner";
}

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

// The messages of Qt (logger "qt") and the first lines, as logged.
std::vector<std::string> logged(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records())
        out.push_back(record.logger + ": " + record.message);
    return out;
}

TEST(HeldQtMessages, KeptUntilTheFirstLinesAreWrittenThenInOrder) {
    const test::LogCapture log;
    install_qt_message_handler();
    int first_lines = 0;
    hold_qt_messages([&] {
        ++first_lines;
        root_logger.info("Hintwell start");
    });
    qWarning("xcb: a warning");
    qInfo("an info");
    EXPECT_TRUE(log.records().empty()) << log.text();

    release_qt_messages();
    release_qt_messages();
    qWarning("after");
    EXPECT_EQ(logged(log), (std::vector<std::string>{"root: Hintwell start", "qt: xcb: a warning",
                                                     "qt: an info", "qt: after"}));
    EXPECT_EQ(first_lines, 1);
}

// Not on Windows, where abort() may stop at an error report dialog.
#if !defined(_WIN32)
TEST(HeldQtMessagesDeathTest, AFatalMessageWritesTheFirstLinesAndTheKeptOnesFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            set_log_sink(write_log_to_stderr);
            install_qt_message_handler();
            hold_qt_messages([] { root_logger.info("Hintwell start"); });
            qWarning("kept");
            qFatal("no platform plugin");
        },
        "root: Hintwell start[^\n]*\n[^\n]*qt: kept[^\n]*\n[^\n]*qt: no platform plugin");
}
#endif

}  // namespace
}  // namespace hintwell
