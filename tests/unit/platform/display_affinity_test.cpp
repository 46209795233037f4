#include <gtest/gtest.h>

#include "platform/display_affinity.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

#if !defined(_WIN32)
TEST(DisplayAffinity, UnavailableOutsideWindowsAndSilent) {
    const test::LogCapture log;
    EXPECT_FALSE(_set_exclude_from_capture(0, true));
    EXPECT_FALSE(_set_exclude_from_capture(0x1234, true));
    EXPECT_FALSE(_set_exclude_from_capture(0x1234, false));
    EXPECT_FALSE(can_prevent_screen_capture());
    EXPECT_TRUE(log.records().empty()) << log.text();
}
#else
TEST(DisplayAffinity, NoWindowDoesNothing) {
    const test::LogCapture log;
    EXPECT_TRUE(can_prevent_screen_capture());
    EXPECT_FALSE(_set_exclude_from_capture(0, true));
    EXPECT_TRUE(log.records().empty());
}
#endif

}  // namespace
}  // namespace hintwell
