#include <gtest/gtest.h>

#include "app/startup.h"
#include "common/env.h"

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

}  // namespace
}  // namespace hintwell
