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

}  // namespace
}  // namespace hintwell
