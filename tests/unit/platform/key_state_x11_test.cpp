/*
 * Sends synthetic key events to a real X server with xdotool and checks that key_held follows
 * them. SetUp skips where the display or the tool is missing, and eventually polls because the
 * events take effect with a delay.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/env.h"
#include "platform/key_state.h"

namespace hintwell {
namespace {

#if !defined(_WIN32)

bool xdotool(const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The X server applies synthetic events asynchronously; give it a moment.
bool eventually(KeyName key, bool held) {
    // At most 100 tries 20 ms apart, about two seconds in all, ending at the first reading that
    // matches.
    for (int i = 0; i < 100; ++i) {
        if (key_held(key) == held)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class KeyStateX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!get_env_nonempty("DISPLAY"))
            GTEST_SKIP() << "no X display";
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no xdotool";
        ASSERT_TRUE(key_state_available());
    }
    // Runs even when an assertion has ended the test early, so no key stays down for the next test
    // or the desktop.
    void TearDown() override { xdotool("keyup ctrl Control_R space Return KP_Enter"); }
};

TEST_F(KeyStateX11, SeesControlAndSpaceHeldAndReleased) {
    // Control must start out released, or the later "held" could be left over from before.
    ASSERT_TRUE(eventually(KeyName::control, false));
    ASSERT_TRUE(xdotool("keydown ctrl"));
    EXPECT_TRUE(eventually(KeyName::control, true));
    EXPECT_FALSE(key_held(KeyName::space));
    ASSERT_TRUE(xdotool("keydown space"));
    EXPECT_TRUE(eventually(KeyName::space, true));
    // Pressing a second key must not hide the first.
    EXPECT_TRUE(key_held(KeyName::control));
    ASSERT_TRUE(xdotool("keyup space keyup ctrl"));
    EXPECT_TRUE(eventually(KeyName::control, false));
    EXPECT_TRUE(eventually(KeyName::space, false));
}

TEST_F(KeyStateX11, EitherControlAndEitherEnterCount) {
    const struct {
        const char* keysym;
        KeyName key;
    } cases[] = {
        {"Control_R", KeyName::control}, {"Return", KeyName::enter}, {"KP_Enter", KeyName::enter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        ASSERT_TRUE(xdotool(std::string("keydown ") + c.keysym));
        EXPECT_TRUE(eventually(c.key, true));
        ASSERT_TRUE(xdotool(std::string("keyup ") + c.keysym));
        EXPECT_TRUE(eventually(c.key, false));
    }
    EXPECT_FALSE(key_held(static_cast<KeyName>(0x41)));  // no other key is ever reported
}

#endif

}  // namespace
}  // namespace hintwell
