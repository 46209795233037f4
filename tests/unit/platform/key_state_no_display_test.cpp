#include <gtest/gtest.h>

#include "platform/key_state.h"

namespace hintwell {
namespace {

#if !defined(_WIN32)
TEST(KeyStateWithoutDisplay, EverythingReadsAsNotHeld) {
    EXPECT_FALSE(key_state_available());
    for (const int key : {_VK_CONTROL, _VK_SPACE, _VK_RETURN, 0x41})
        EXPECT_FALSE(key_held(key));
}
#endif

}  // namespace
}  // namespace hintwell
