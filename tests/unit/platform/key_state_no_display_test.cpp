/*
 * Checks that without a display key state is unavailable and the keys asked for read as not held.
 */
#include <gtest/gtest.h>

#include "platform/key_state.h"

namespace hintwell {
namespace {

#if !defined(_WIN32)
TEST(KeyStateWithoutDisplay, EverythingReadsAsNotHeld) {
    EXPECT_FALSE(key_state_available());
    for (const KeyName key : {KeyName::control, KeyName::space, KeyName::enter})
        EXPECT_FALSE(key_held(key));
}
#endif

}  // namespace
}  // namespace hintwell
