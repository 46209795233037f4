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
bool eventually(int key, bool held) {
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
    void TearDown() override { xdotool("keyup ctrl Control_R space Return KP_Enter"); }
};

TEST_F(KeyStateX11, SeesControlAndSpaceHeldAndReleased) {
    ASSERT_TRUE(eventually(_VK_CONTROL, false));
    ASSERT_TRUE(xdotool("keydown ctrl"));
    EXPECT_TRUE(eventually(_VK_CONTROL, true));
    EXPECT_FALSE(key_held(_VK_SPACE));
    ASSERT_TRUE(xdotool("keydown space"));
    EXPECT_TRUE(eventually(_VK_SPACE, true));
    EXPECT_TRUE(key_held(_VK_CONTROL));
    ASSERT_TRUE(xdotool("keyup space keyup ctrl"));
    EXPECT_TRUE(eventually(_VK_CONTROL, false));
    EXPECT_TRUE(eventually(_VK_SPACE, false));
}

TEST_F(KeyStateX11, EitherControlAndEitherEnterCount) {
    const struct {
        const char* keysym;
        int virtual_key;
    } cases[] = {{"Control_R", _VK_CONTROL}, {"Return", _VK_RETURN}, {"KP_Enter", _VK_RETURN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        ASSERT_TRUE(xdotool(std::string("keydown ") + c.keysym));
        EXPECT_TRUE(eventually(c.virtual_key, true));
        ASSERT_TRUE(xdotool(std::string("keyup ") + c.keysym));
        EXPECT_TRUE(eventually(c.virtual_key, false));
    }
    EXPECT_FALSE(key_held(0x41));  // keys other than the three are never reported
}

#endif

}  // namespace
}  // namespace hintwell
