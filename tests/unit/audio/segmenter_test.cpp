/*
 * Feeds blocks of constant-valued samples into the segmenter and checks where it cuts, what it
 * keeps of the pauses and which cut pieces count as utterances. Cuts arrive through a callback
 * during push, force_flush or finish, and the harness stores them in order, so a test feeds, then
 * looks at the stored pieces and the segmenter's counters. The expected sizes are sample counts
 * worked out from the settings and the rate. Trimming, the length and level check and the WAV
 * encoding are also called directly, without a segmenter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/segmenter.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;

struct Piece {
    std::vector<float> samples;
    bool forced;
};

// A segmenter at the window's settings (or given ones) that records its cuts.
struct Harness {
    // The callback captures this, so a Harness must stay where it was built: a copy or move would
    // leave the callback writing to the old object. Since seg is declared before pieces, the
    // vector does not exist yet while seg is being constructed, and the callback may only run
    // after that.
    explicit Harness(int rate, SegmenterConfig config = {})
        : seg(config, rate, [this](const SampleRun& s, bool forced) {
              pieces.push_back({s.to_vector(), forced});
          }) {}

    // With a constant block the RMS equals the absolute sample value, so value sets the level
    // directly. The segmenter decides per pushed block, which makes n matter: 4800 samples at
    // 48000 Hz are one 0.1 s step.
    void feed(float value, std::size_t n) { seg.push(std::vector<float>(n, value)); }

    Segmenter seg;
    std::vector<Piece> pieces;
};

constexpr float LOUD = 0.1f;   // well above speech_rms
constexpr float MID = 0.007f;  // between silence_rms and speech_rms
constexpr float QUIET = 0.0f;

// The stored values here all lie outside the accepted range, except speech_rms, which acts as the
// upper bound for silence_rms: 0.01 is lowered to 0.008 so that the silence level cannot exceed
// the speech level.
TEST(SegmenterSettings, StoredValuesAreClamped) {
    CaptureSettings s;
    s.hang_ms = 100ms;
    s.max_utterance_seconds = 1s;
    s.min_utterance_seconds = 100ms;
    s.speech_rms = 0.008;
    s.silence_rms = 0.01;
    s.preroll_ms = -5ms;
    SegmenterConfig c = stored_segmenter_config(s);
    EXPECT_EQ(c.hang_ms, 200ms);
    EXPECT_EQ(c.max_utterance_seconds, 2s);
    EXPECT_EQ(c.min_utterance_seconds, Seconds(0.15));
    EXPECT_EQ(c.silence_rms, 0.008);
    EXPECT_EQ(c.preroll_ms, 0ms);

    // With the other settings at their defaults, chunk_seconds supplies the maximum length, and
    // the 2 s lower bound applies to it as well.
    s = CaptureSettings{};
    s.chunk_seconds = 5s;
    EXPECT_EQ(stored_segmenter_config(s).max_utterance_seconds, 5s);
    s.chunk_seconds = 1s;
    EXPECT_EQ(stored_segmenter_config(s).max_utterance_seconds, 2s);

    c = stored_segmenter_config(CaptureSettings{});
    EXPECT_EQ(c.max_utterance_seconds, 14s);
    EXPECT_EQ(c.min_utterance_seconds, Seconds(0.45));
    EXPECT_EQ(c.speech_rms, 0.008);
    EXPECT_EQ(c.silence_rms, 0.006);
    EXPECT_EQ(c.hang_ms, 700ms);
    EXPECT_EQ(c.preroll_ms, 280ms);
}

// Durations become sample counts by truncation, not rounding. The 44100 Hz row shows it: 0.7 s is
// 30870 samples on paper, but 0.7 has no exact double and the product falls just short, giving
// 30869.
TEST(SegmenterLengths, TruncatedAtEachRate) {
    const struct {
        int rate;
        std::size_t hang, max, preroll, pad;
    } cases[] = {
        {16000, 11200, 224000, 4480, 4000},
        {44100, 30869, 617400, 12348, 11025},
        {48000, 33600, 672000, 13440, 12000},
    };
    for (const auto& c : cases) {
        const auto l = SegmenterLengths::at(SegmenterConfig{}, c.rate);
        EXPECT_EQ(l.hang, c.hang) << c.rate;
        EXPECT_EQ(l.max, c.max) << c.rate;
        EXPECT_EQ(l.preroll_max, c.preroll) << c.rate;
        EXPECT_EQ(l.end_pad, c.pad) << c.rate;
    }
}

// Idle blocks carry their position in their value so the cut shows which
// blocks the preroll kept.
TEST(SegmenterPreroll, KeepsWholeBlocksUpToThePrerollLength) {
    const struct {
        std::size_t block;
        std::size_t expected_before_onset;
    } cases[] = {{4800, 1}, {2400, 4}};  // 0.1 s and 0.05 s at 48000 Hz
    // The onset block counts towards the preroll length of 13440 samples (0.28 s). With
    // 4800-sample blocks two fit (9600) and three do not (14400), so one idle block survives; with
    // 2400-sample blocks five fit (12000), so four survive.
    for (const auto& c : cases) {
        Harness h(48000);
        for (int i = 1; i <= 8; ++i)
            h.feed(0.0005f * static_cast<float>(i), c.block);
        h.feed(LOUD, c.block);  // onset
        EXPECT_TRUE(h.seg.in_speech());
        EXPECT_EQ(h.seg.speech_length(), (c.expected_before_onset + 1) * c.block);
        // The hang of 33600 samples takes 7 or 14 of these blocks; the bound of 40 only stops the
        // loop if no cut ever comes.
        for (int i = 0; i < 40 && h.pieces.empty(); ++i)
            h.feed(QUIET, c.block);
        ASSERT_EQ(h.pieces.size(), 1u);
        const float first = h.pieces[0].samples.front();
        // Blocks are numbered from 1 to 8, so keeping four means starting at block 5 (0.0025), and
        // keeping one means starting at block 8 (0.004).
        EXPECT_FLOAT_EQ(first, 0.0005f * static_cast<float>(8 - c.expected_before_onset + 1))
            << "block " << c.block;
    }
}

TEST(SegmenterPreroll, ShorterThanABlockLosesTheOnsetBlock) {
    // Both lengths, 0 and 2400 samples, are below the 4800-sample block. As the preroll keeps
    // whole blocks only, even the onset block is dropped, and the segmenter is in speech with an
    // empty buffer.
    for (double preroll_ms : {0.0, 50.0}) {
        SegmenterConfig cfg;
        cfg.preroll_ms = Milliseconds(preroll_ms);
        Harness h(48000, cfg);
        h.feed(QUIET, 4800);
        h.feed(0.5f, 4800);  // onset block, longer than the preroll
        EXPECT_TRUE(h.seg.in_speech());
        EXPECT_EQ(h.seg.speech_length(), 0u);
        h.seg.force_flush();  // nothing buffered yet: nothing to cut
        EXPECT_TRUE(h.pieces.empty());
        EXPECT_TRUE(h.seg.in_speech());
        h.feed(0.25f, 4800);
        h.seg.force_flush();
        ASSERT_EQ(h.pieces.size(), 1u);
        EXPECT_EQ(h.pieces[0].samples.size(), 4800u);
        EXPECT_FLOAT_EQ(h.pieces[0].samples.front(), 0.25f) << preroll_ms;
        EXPECT_TRUE(h.pieces[0].forced);
    }
}

// The hang is 33600 samples, exactly seven blocks of 4800; after six the count is 28800. Reaching
// the length is enough, it need not be exceeded.
TEST(SegmenterHang, FiresOnTheSeventhQuietBlockAndKeepsAQuarterSecond) {
    Harness h(48000);
    for (int i = 0; i < 5; ++i)
        h.feed(LOUD, 4800);
    for (int i = 1; i <= 6; ++i) {
        h.feed(QUIET, 4800);
        EXPECT_TRUE(h.pieces.empty()) << "quiet block " << i;
        EXPECT_EQ(h.seg.below(), 4800u * static_cast<std::size_t>(i));
    }
    h.feed(QUIET, 4800);
    ASSERT_EQ(h.pieces.size(), 1u);
    // 12 blocks = 57600 samples; 33600 - 12000 = 21600 of the pause trimmed.
    EXPECT_EQ(h.pieces[0].samples.size(), 57600u - 21600u);
    EXPECT_FALSE(h.pieces[0].forced);
    EXPECT_FALSE(h.seg.in_speech());
    EXPECT_EQ(h.seg.speech_length(), 0u);
}

// The two thresholds form a hysteresis: a level between them neither starts an utterance nor
// counts as a pause. Without the reset, the first quiet block after the MID one would bring the
// count to 33600 and cut.
TEST(SegmenterHang, MidLevelBlocksKeepTheUtteranceOpen) {
    Harness h(48000);
    h.feed(MID, 4800);  // idle: starts nothing
    EXPECT_FALSE(h.seg.in_speech());
    h.feed(LOUD, 4800);
    for (int i = 0; i < 6; ++i)
        h.feed(QUIET, 4800);
    h.feed(MID, 4800);  // resets the below count
    EXPECT_EQ(h.seg.below(), 0u);
    for (int i = 0; i < 6; ++i)
        h.feed(QUIET, 4800);
    EXPECT_TRUE(h.pieces.empty());
    h.feed(QUIET, 4800);
    ASSERT_EQ(h.pieces.size(), 1u);
}

TEST(SegmenterMax, CutsAtMaxAndTheRestStaysInSpeech) {
    SegmenterConfig cfg;
    cfg.max_utterance_seconds = 2s;  // 32000 samples at 16000 Hz
    Harness h(16000, cfg);
    for (int i = 0; i < 10; ++i)
        h.feed(LOUD, 3000);
    EXPECT_TRUE(h.pieces.empty());
    h.feed(LOUD, 3000);  // 33000 >= 32000
    ASSERT_EQ(h.pieces.size(), 1u);
    EXPECT_EQ(h.pieces[0].samples.size(), 32000u);
    EXPECT_TRUE(h.seg.in_speech());
    // Samples beyond the maximum are carried over rather than dropped: 33000 - 32000 = 1000 open
    // the next piece without needing a new onset.
    EXPECT_EQ(h.seg.speech_length(), 1000u);
    EXPECT_EQ(h.seg.below(), 0u);

    // The rest ends like any utterance: 4 quiet blocks reach the 11200 hang.
    for (int i = 0; i < 3; ++i)
        h.feed(QUIET, 3000);
    EXPECT_EQ(h.pieces.size(), 1u);
    h.feed(QUIET, 3000);
    ASSERT_EQ(h.pieces.size(), 2u);
    // Four quiet blocks are 12000 samples, of which the pad keeps 4000 (0.25 s at 16000 Hz), so
    // the piece has 5000 samples.
    EXPECT_EQ(h.pieces[1].samples.size(), 1000u + 12000u - (12000u - 4000u));
}

// The three blocks fill the 48000-sample preroll exactly, so the buffer is already over the
// maximum when speech starts. The cut takes the oldest 32000 samples, the two quiet blocks, and
// leaves the loud one.
TEST(SegmenterMax, ReachedAtTheOnsetHandsOutTheHeadAtOnce) {
    SegmenterConfig cfg;
    cfg.max_utterance_seconds = 2s;
    cfg.preroll_ms = 3000ms;  // preroll max 48000 >= max 32000
    Harness h(16000, cfg);
    h.feed(QUIET, 16000);
    h.feed(QUIET, 16000);
    h.feed(LOUD, 16000);
    ASSERT_EQ(h.pieces.size(), 1u);
    EXPECT_EQ(h.pieces[0].samples.size(), 32000u);
    EXPECT_TRUE(h.seg.in_speech());
    EXPECT_EQ(h.seg.speech_length(), 16000u);
    // A quiet head does not pass the checks; the loud rest is still speech.
    EXPECT_FALSE(check_utterance(h.pieces[0].samples, false, cfg, 16000).has_value());
}

TEST(SegmenterForce, HandsOutUntrimmedOrIsDiscardedWhenIdle) {
    Harness h(48000);
    h.seg.force_flush();  // idle: discarded, nothing carried over
    h.feed(LOUD, 4800);
    for (int i = 0; i < 3; ++i)
        h.feed(QUIET, 4800);
    EXPECT_TRUE(h.pieces.empty());
    h.seg.force_flush();
    ASSERT_EQ(h.pieces.size(), 1u);
    EXPECT_TRUE(h.pieces[0].forced);
    // Trimming this pause like a hang would remove 14400 - 12000 = 2400 samples.
    EXPECT_EQ(h.pieces[0].samples.size(), 4u * 4800u);  // the pause is kept
    EXPECT_FALSE(h.seg.in_speech());

    // The next onset ends by its pause, not by the old request.
    h.feed(LOUD, 4800);
    for (int i = 0; i < 7; ++i)
        h.feed(QUIET, 4800);
    ASSERT_EQ(h.pieces.size(), 2u);
    EXPECT_FALSE(h.pieces[1].forced);
}

// Finishing with a flush trims the pause even though the hang was not reached: 24000 quiet samples
// shrink to the 12000 pad. Without the flush, the open utterance is dropped and the callback does
// not run.
TEST(SegmenterFinish, FlushesLikeAHangOnlyWhenAsked) {
    for (bool flush : {true, false}) {
        Harness h(48000);
        h.feed(LOUD, 4800);
        h.feed(LOUD, 4800);
        for (int i = 0; i < 5; ++i)
            h.feed(QUIET, 4800);  // below 24000 > pad 12000
        h.seg.finish(flush);
        if (flush) {
            ASSERT_EQ(h.pieces.size(), 1u);
            EXPECT_FALSE(h.pieces[0].forced);
            EXPECT_EQ(h.pieces[0].samples.size(), 7u * 4800u - 12000u);
        } else {
            EXPECT_TRUE(h.pieces.empty());
        }
    }
    Harness idle(48000);
    idle.feed(QUIET, 4800);
    idle.seg.finish(true);
    EXPECT_TRUE(idle.pieces.empty());
}

// Only the part of the trail beyond the pad goes: 100 samples with a trail of 50 and a pad of 20
// lose 30. A trail longer than the buffer must yield an empty result, not an unsigned wrap-around:
// 200 - 20 = 180 exceeds 100.
TEST(TrimHang, KeepsAtMostTheEndPad) {
    const struct {
        std::size_t n, trail, pad, expected;
    } cases[] = {
        {100, 10, 20, 100}, {100, 20, 20, 100}, {100, 50, 20, 70},
        {100, 120, 20, 0},  {100, 200, 20, 0},  {0, 50, 20, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_hang(std::vector<float>(c.n, 0.1f), c.trail, c.pad).size(), c.expected)
            << c.n << " " << c.trail;
    }
}

// Length limits are inclusive, and a forced piece gets looser limits on both length and level. The
// levels sit on either side of a limit, not on it, because a float cannot hold 0.006 exactly.
TEST(CheckUtterance, LengthAndLevelThresholds) {
    const SegmenterConfig cfg;  // min 0.45 s, silence 0.006
    const struct {
        std::size_t n;
        float value;
        bool forced;
        bool kept;
    } cases[] = {
        {21600, 0.1f, false, true},  // exactly 0.45 s at 48000 Hz
        {21599, 0.1f, false, false},
        {7200, 0.1f, true, true},  // forced minimum 0.15 s
        {7199, 0.1f, true, false},
        {48000, 0.0059f, false, false},  // below silence_rms
        {48000, 0.0061f, false, true},
        {48000, 0.0031f, true, true},  // forced floor is half of silence_rms
        {48000, 0.0029f, true, false},
        {0, 0.1f, true, false},
    };
    for (const auto& c : cases) {
        const auto u = check_utterance(std::vector<float>(c.n, c.value), c.forced, cfg, 48000);
        EXPECT_EQ(u.has_value(), c.kept) << c.n << " " << c.value << " forced " << c.forced;
        if (u) {
            EXPECT_NEAR(u->rms, c.value, 1e-6);
            // The WAV is a 44-byte header plus two bytes per sample.
            EXPECT_EQ(u->wav.size(), 44 + 2 * c.n);
        }
    }
}

// Reads a little-endian value from its highest byte down. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the higher bits. The caller must leave four bytes
// after at.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Samples start after the 44-byte header, low byte first. Bytes 0xFF 0x1F give 0x1FFF, which is
// 8191.
std::int16_t sample_at(const std::string& wav, std::size_t i) {
    const auto lo = static_cast<unsigned char>(wav[44 + 2 * i]);
    const auto hi = static_cast<unsigned char>(wav[45 + 2 * i]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

TEST(FloatToWav, OneSampleIsFortySixBytes) {
    const std::string wav = float_to_wav_bytes({0.25f}, 16000);
    const unsigned char expected[46] = {
        'R', 'I', 'F', 'F', 38,  0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't', ' ',
        16,  0,   0,   0,   1,   0,   1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,   0,
        2,   0,   16,  0,   'd', 'a', 't', 'a', 2,    0,    0,   0,   0xFF, 0x1F};  // 8191
    ASSERT_EQ(wav.size(), 46u);
    EXPECT_EQ(std::memcmp(wav.data(), expected, 46), 0);
    EXPECT_EQ(float_to_wav_bytes(std::vector<float>{}, 16000).size(), 44u);
}

// Input is clipped to -1..1, scaled by 32767 and truncated towards zero, so 0.5 gives 16383 and
// -0.5 gives -16383, and -32768 does not occur. NaN becomes silence. Offsets 24, 28 and 40 hold
// the sample rate, the byte rate and the data size.
TEST(FloatToWav, ScalesClipsAndTruncates) {
    const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -3.0f, 0.0f, NAN, 1e-5f};
    const std::int16_t out[] = {32767, -32767, 16383, -16383, 32767, -32767, 0, 0, 0};
    const std::string wav = float_to_wav_bytes(in, 48000);
    EXPECT_EQ(u32_at(wav, 24), 48000u);
    EXPECT_EQ(u32_at(wav, 28), 96000u);
    EXPECT_EQ(u32_at(wav, 40), 2 * in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(sample_at(wav, i), out[i]) << i;
}

}  // namespace
}  // namespace hintwell
