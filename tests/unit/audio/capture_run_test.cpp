/*
 * Feeds small hand-made buffers straight into CaptureRun's static sink callbacks and reads back
 * the mono float blocks they queue. The run is passed as the untyped context pointer, and lengths
 * are given in frames, so a stereo buffer holds twice as many samples.
 */
#include <gtest/gtest.h>

#include "audio/capture_run.h"

namespace hintwell {
namespace {

// Returns an empty vector when nothing is queued, and copies the samples before the block is
// released.
std::vector<float> pop_block(CaptureRun& run) {
    const std::size_t b = run.queue.try_pop();
    if (b == BlockQueue::NO_BLOCK)
        return {};
    std::vector<float> out(run.queue.block_data(b),
                           run.queue.block_data(b) + run.queue.block_size(b));
    run.queue.release(b);
    return out;
}

TEST(CaptureRunSinks, Int16ToFloatMonoAndStereoAverage) {
    CaptureRun run(8, 48000, "test");
    const std::int16_t mono[] = {-32768, 32767, 0, 16384};
    CaptureRun::on_int16_frames(&run, mono, 4, 1, 0);
    const auto m = pop_block(run);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], -1.0f);
    EXPECT_EQ(m[1], 32767.0f / 32768.0f);
    EXPECT_EQ(m[2], 0.0f);
    EXPECT_EQ(m[3], 0.5f);

    // Each pair is averaged, then scaled by 1/32768: (16384 + 0) / 2 gives 0.25. The second pair
    // sums to -65536, beyond 16 bits, and the last averages to -0.5, which integer division would
    // lose.
    const std::int16_t stereo[] = {16384, 0, -32768, -32768, 32767, -32768};
    CaptureRun::on_int16_frames(&run, stereo, 3, 2, 0);
    const auto s = pop_block(run);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], 0.25f);
    EXPECT_EQ(s[1], -1.0f);
    EXPECT_FLOAT_EQ(s[2], -0.5f / 32768.0f);
}

TEST(CaptureRunSinks, FloatTakesTheFirstChannel) {
    CaptureRun run(8, 48000, "test");
    const float stereo[] = {0.1f, 0.9f, -0.2f, 0.8f, 0.3f, 0.7f};
    CaptureRun::on_float_frames(&run, stereo, 3, 2, 0);
    EXPECT_EQ(pop_block(run), (std::vector<float>{0.1f, -0.2f, 0.3f}));
    const float mono[] = {0.5f, -0.5f};
    CaptureRun::on_float_frames(&run, mono, 2, 1, 0);
    EXPECT_EQ(pop_block(run), (std::vector<float>{0.5f, -0.5f}));
}

TEST(CaptureRunSinks, OversizedBufferIsSplitNotLostAndStatusIsKept) {
    CaptureRun run(4, 48000, "test");
    std::vector<float> in(10);
    for (int i = 0; i < 10; ++i)
        in[static_cast<std::size_t>(i)] = static_cast<float>(i);
    // Ten frames in blocks of four come out as 4, 4 and 2.
    CaptureRun::on_float_frames(&run, in.data(), 10, 1, STREAM_INPUT_OVERFLOW);
    EXPECT_EQ(pop_block(run), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(pop_block(run), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_EQ(pop_block(run), (std::vector<float>{8, 9}));
    EXPECT_EQ(run.status.load(), STREAM_INPUT_OVERFLOW);
    // Underflow is named first whatever the bit order in the call, and unknown bits follow in hex.
    EXPECT_EQ(describe_stream_status(STREAM_INPUT_OVERFLOW | STREAM_INPUT_UNDERFLOW | 0x10),
              "input underflow, input overflow, flags 0x10");
}

}  // namespace
}  // namespace hintwell
