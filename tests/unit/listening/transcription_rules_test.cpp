#include <gtest/gtest.h>

#include "listening/transcription_rules.h"
#include "listening_time.h"

namespace hintwell::test {
namespace {

TEST(SttSlots, ThreeInFlightAndNoneWhileMuted) {
    struct Step {
        enum { admit, release } what;
        bool muted;
        SttAdmission expected;  // for admit
        int in_flight;          // afterwards
    };
    const Step steps[] = {
        {Step::release, false, {}, 0},  // never below zero
        {Step::admit, true, SttAdmission::muted, 0},
        {Step::admit, false, SttAdmission::admitted, 1},
        {Step::admit, false, SttAdmission::admitted, 2},
        {Step::admit, true, SttAdmission::muted, 2},
        {Step::admit, false, SttAdmission::admitted, 3},
        {Step::admit, false, SttAdmission::full, 3},  // the fourth is lost
        {Step::admit, true, SttAdmission::muted, 3},  // muted wins over full
        {Step::release, false, {}, 2},
        {Step::admit, false, SttAdmission::admitted, 3},  // room again
        {Step::release, false, {}, 2},
        {Step::release, false, {}, 1},
        {Step::release, false, {}, 0},
        {Step::release, false, {}, 0},
    };
    SttSlots slots;
    int i = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(i++);
        if (step.what == Step::admit) {
            EXPECT_EQ(slots.admit(step.muted), step.expected);
        } else {
            slots.release();
        }
        EXPECT_EQ(slots.in_flight(), step.in_flight);
    }
}

TEST(RepeatFilter, SameTextWithinEightSecondsIsDropped) {
    struct Step {
        const char* text;
        double at;
        bool passes;
    };
    // A drop never restarts the window: 1004 and 1007.9 fall in the window of
    // 1000. Another text passes at once and becomes the one to compare with.
    const Step steps[] = {
        {"Повтор", 1000.0, true},  {"Повтор", 1004.0, false}, {"Повтор", 1007.9, false},
        {"Повтор", 1008.0, true},  {"Повтор", 1015.9, false}, {"Повтор", 1016.0, true},
        {"Другое", 1016.5, true},  {"Повтор", 1016.6, true},  {"повтор", 1016.7, true},
        {"повтор", 1016.7, false}, {"Повтор", 1016.8, true},
    };
    RepeatFilter filter;
    EXPECT_FALSE(filter.last_at());
    std::string last;
    double last_at = 0.0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.text) + " at " + std::to_string(step.at));
        EXPECT_EQ(filter.pass(step.text, at(step.at)), step.passes);
        if (step.passes) {
            last = step.text;
            last_at = step.at;
        }
        EXPECT_EQ(filter.last_text(), last);
        EXPECT_EQ(filter.last_at(), at(last_at));
    }
}

TEST(RepeatFilter, TheFirstTranscriptAlwaysPasses) {
    // Whatever the clock reads at the start (a machine just booted).
    for (double start : {0.0, 1.0, 1e6}) {
        RepeatFilter filter;
        EXPECT_TRUE(filter.pass("Привет", at(start))) << start;
    }
}

}  // namespace
}  // namespace hintwell::test
