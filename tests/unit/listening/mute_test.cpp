#include <gtest/gtest.h>

#include "listening/mute.h"
#include "listening_time.h"

namespace hintwell::test {
namespace {

// One poll at a time, as the window's timer runs them; a change the poll asks
// for is made the way the window makes it.
struct Poll {
    double at;
    bool held;
    MuteChange expected;
    bool muted;                         // afterwards
    std::optional<double> grace_until;  // afterwards
    bool listening = true;
    bool enabled = true;
};

void run(const std::vector<Poll>& polls) {
    MuteMachine mute;
    int i = 0;
    for (const auto& p : polls) {
        SCOPED_TRACE("poll " + std::to_string(i++) + " at " + std::to_string(p.at));
        const MuteChange change = mute.poll(p.listening, p.enabled, p.held, at(p.at));
        EXPECT_EQ(change, p.expected);
        if (change == MuteChange::begin) {
            EXPECT_TRUE(mute.begin());
        }
        if (change == MuteChange::end) {
            EXPECT_TRUE(mute.end());
        }
        EXPECT_EQ(mute.muted(), p.muted);
        if (p.grace_until) {
            EXPECT_EQ(mute.grace_until(), at(*p.grace_until));
        } else {
            EXPECT_FALSE(mute.grace_until());
        }
    }
}

TEST(MuteMachine, EndsAGraceAfterTheRelease) {
    run({
        {1000.0, false, MuteChange::none, false, {}},
        {1000.05, true, MuteChange::begin, true, {}},
        {1000.10, true, MuteChange::none, true, {}},  // held on: no second begin
        // Released: the grace starts at the first poll that sees it.
        {2000.0, false, MuteChange::none, true, 2000.35},
        {2000.34, false, MuteChange::none, true, 2000.35},
        // Held again within the grace: still muted, the grace forgotten.
        {2000.345, true, MuteChange::none, true, {}},
        {3000.0, false, MuteChange::none, true, 3000.35},
        {3000.35, false, MuteChange::end, false, {}},
        {3000.40, false, MuteChange::none, false, {}},
    });
}

TEST(MuteMachine, WhatEndsOrPreventsAMute) {
    run({
        // The hotkey switched off: a mute ends at the next poll and cannot begin.
        {1.0, true, MuteChange::begin, true, {}},
        {1.05, true, MuteChange::end, false, {}, true, /*enabled=*/false},
        {1.10, true, MuteChange::none, false, {}, true, false},
        // Not listening: the same.
        {1.15, true, MuteChange::begin, true, {}},
        {1.20, true, MuteChange::end, false, {}, /*listening=*/false},
        {1.25, true, MuteChange::none, false, {}, false},
        // A release seen before the switch-off does not linger.
        {1.30, true, MuteChange::begin, true, {}},
        {1.35, false, MuteChange::none, true, 1.70},
        {1.40, false, MuteChange::end, false, {}, false},
        {1.45, true, MuteChange::begin, true, {}},
        {1.50, false, MuteChange::none, true, 1.85},
    });
}

TEST(MuteMachine, BeginAndEndChangeOnlyOnce) {
    MuteMachine mute;
    EXPECT_FALSE(mute.end());
    EXPECT_TRUE(mute.begin());
    EXPECT_FALSE(mute.begin());
    EXPECT_TRUE(mute.muted());
    mute.poll(true, true, false, at(5.0));
    ASSERT_TRUE(mute.grace_until());
    EXPECT_TRUE(mute.end());
    EXPECT_FALSE(mute.grace_until()) << "a new mute starts without a release seen";
    EXPECT_FALSE(mute.end());
    EXPECT_FALSE(mute.muted());
}

}  // namespace
}  // namespace hintwell::test
