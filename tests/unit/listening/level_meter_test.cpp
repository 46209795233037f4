/*
 * Checks how a sound level becomes a ten-segment bar, which levels are worth reporting again, and
 * which settings a listening period captures with. The bar count is the common ground of the first
 * two: it draws the text and decides whether a level counts as changed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "audio/audio_capture.h"
#include "listening/capture_defaults.h"
#include "listening/level_meter.h"

namespace hintwell::test {
namespace {

TEST(LevelMeter, BarsForALevel) {
    struct Case {
        double rms;
        int bars;
    };
    // One bar for each full 0.02, held between 0 and 10: 0.019 gives 0, 0.199 gives 9 and 3.0
    // gives 10. NaN has to be caught before the conversion to int, which is undefined for it.
    const Case cases[] = {
        {0.0, 0},
        {0.1, 5},
        {0.2, 10},
        {3.0, 10},
        {-0.5, 0},
        {0.019, 0},
        {0.02, 1},
        {0.199, 9},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 10},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meter_bars(c.rms), c.bars) << c.rms;
        std::string expected = "Уровень: ";
        for (int i = 0; i < 10; ++i)
            expected += i < c.bars ? "█" : "░";
        EXPECT_EQ(level_meter_text(c.rms), expected) << c.rms;
    }
}

TEST(LevelMeter, OnlyChangesArePassedOn) {
    struct Step {
        double rms;
        bool passed;
    };
    // Bars are compared, not levels: 0.105 still gives the 5 bars of 0.1. NaN passes because it
    // falls to 0 bars, and the 0.0 after it is then no change.
    const Step steps[] = {
        {0.0, true},  // the first report always shows
        {0.001, false},
        {0.1, true},
        {0.105, false},
        {0.12, true},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {0.0, false},
        {5.0, true},
    };
    MeterChanges changes;
    for (const auto& step : steps)
        EXPECT_EQ(changes.changed(step.rms), step.passed) << step.rms;
}

TEST(ListeningCapture, EachPeriodCapturesWithTheListeningSettings) {
    using namespace std::chrono_literals;
    for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("in:3")}) {
        const CaptureSettings s = listening_capture_settings(key);
        EXPECT_EQ(s.target_key, key);
        EXPECT_EQ(s.speech_rms, 0.008);
        EXPECT_EQ(s.silence_rms, 0.006);
        EXPECT_EQ(s.hang_ms, 700ms);
        EXPECT_EQ(s.preroll_ms, 280ms);
        EXPECT_EQ(s.max_utterance_seconds, 14s);
        EXPECT_EQ(s.min_utterance_seconds, 450ms);
        EXPECT_FALSE(s.chunk_seconds);
        EXPECT_FALSE(s.device);
        EXPECT_EQ(s.sample_rate, 16000);
    }
}

}  // namespace
}  // namespace hintwell::test
