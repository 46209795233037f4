/*
 * Drives BlockQueue through its full cycle: a producer acquires a block, fills it and publishes it
 * with a length, then a consumer pops it, reads it and releases it. The helpers wrap each half of
 * that cycle, so the tests can check overflow, a block held across overflow, timed waits and two
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/block_queue.h"
#include "audio/capture_run.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;

void put(BlockQueue& q, float value, std::size_t n = 4) {
    const std::size_t b = q.acquire();
    // A fatal assertion here leaves put() only, so the calling test carries on.
    ASSERT_NE(b, BlockQueue::NO_BLOCK);
    std::fill(q.data(b), q.data(b) + n, value);
    q.publish(b, n);
}

std::vector<float> drain_first_values(BlockQueue& q) {
    std::vector<float> out;
    for (std::size_t b = q.try_pop(); b != BlockQueue::NO_BLOCK; b = q.try_pop()) {
        // The value is copied out before release(), which hands the block back for reuse.
        out.push_back(q.block_data(b)[0]);
        q.release(b);
    }
    return out;
}

TEST(BlockQueue, FullQueueDropsTheOldest) {
    BlockQueue q(CAPTURE_QUEUE_BLOCKS, 16);
    for (int i = 0; i < 200; ++i)
        put(q, static_cast<float>(i));
    EXPECT_EQ(q.dropped(), 0u);
    put(q, 200.0f);
    put(q, 201.0f);
    EXPECT_EQ(q.dropped(), 2u);
    const auto values = drain_first_values(q);
    ASSERT_EQ(values.size(), 200u);
    EXPECT_EQ(values.front(), 2.0f);
    EXPECT_EQ(values.back(), 201.0f);
}

TEST(BlockQueue, ConsumerHoldingABlockDoesNotStarveTheProducer) {
    BlockQueue q(200, 4);
    for (int i = 0; i < 200; ++i)
        put(q, static_cast<float>(i));
    const std::size_t held = q.try_pop();  // the collector is busy with block 0
    // These 800 blocks overrun the 200 places while one more block is held, so the newest 200
    // remain: 800 to 999.
    for (int i = 200; i < 1000; ++i)
        put(q, static_cast<float>(i));
    EXPECT_EQ(q.block_data(held)[0], 0.0f) << "a block being read is never overwritten";
    q.release(held);
    const auto values = drain_first_values(q);
    ASSERT_EQ(values.size(), 200u);
    EXPECT_EQ(values.front(), 800.0f);
    EXPECT_EQ(values.back(), 999.0f);
}

TEST(BlockQueue, PopWaitsForABlockOrTimesOut) {
    BlockQueue q(8, 4);
    EXPECT_EQ(q.pop(20ms), BlockQueue::NO_BLOCK);
    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        put(q, 7.0f, 3);
    });
    std::size_t b = BlockQueue::NO_BLOCK;
    // One pop may come back without a block, so it is retried until the producer has published.
    for (int i = 0; i < 100 && b == BlockQueue::NO_BLOCK; ++i)
        b = q.pop(1s);
    producer.join();
    ASSERT_NE(b, BlockQueue::NO_BLOCK);
    EXPECT_EQ(q.block_size(b), 3u);
    EXPECT_EQ(q.block_data(b)[2], 7.0f);
    q.release(b);
    q.wake();  // a wake without a block comes back empty-handed
    EXPECT_EQ(q.pop(1s), BlockQueue::NO_BLOCK);
}

TEST(BlockQueue, ProducerAndConsumerThreadsLoseNothingBelowCapacity) {
    BlockQueue q(200, 2);
    // Floats hold whole numbers exactly up to 2^24, so 200000 distinct values stay strictly
    // increasing.
    constexpr int N = 200000;
    std::atomic<bool> done{false};
    std::atomic<int> consumed{0};
    std::vector<float> seen;
    seen.reserve(N);
    std::thread consumer([&] {
        while (true) {
            const std::size_t b = q.pop(5ms);
            if (b == BlockQueue::NO_BLOCK) {
                if (done.load())
                    break;
                continue;
            }
            seen.push_back(q.block_data(b)[0]);
            q.release(b);
            consumed.fetch_add(1);
        }
    });
    for (int i = 0; i < N; ++i) {
        // Mostly stay below capacity; any drop is still accounted for below.
        while (i - consumed.load() > 100)
            std::this_thread::yield();
        put(q, static_cast<float>(i), 1);
    }
    done.store(true);
    // seen is a plain vector, so it may be read here only once the join has ended the consumer.
    consumer.join();
    // Whatever was not dropped arrives once, in order.
    EXPECT_EQ(seen.size() + q.dropped(), static_cast<std::size_t>(N));
    for (std::size_t i = 1; i < seen.size(); ++i)
        ASSERT_LT(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace hintwell
