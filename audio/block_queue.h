// The bounded queue between the audio callback and the collector: a pool of
// preallocated blocks and lock-free rings of block indices. The producer never
// waits, locks or allocates; when the queue is full it takes the oldest block
// back itself and counts it as dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(_WIN32)
#else
#include <semaphore.h>
#endif

namespace hintwell {

// Bounded multi-producer multi-consumer ring (D. Vyukov's design) of indices.
class IndexRing {
  public:
    explicit IndexRing(std::size_t capacity);
    IndexRing(const IndexRing&) = delete;
    IndexRing& operator=(const IndexRing&) = delete;

    bool try_push(std::uint32_t value) noexcept;
    bool try_pop(std::uint32_t& value) noexcept;
    std::size_t capacity() const noexcept { return capacity_; }

  private:
    struct Cell {
        std::atomic<std::size_t> sequence;
        std::uint32_t value;
    };
    std::unique_ptr<Cell[]> cells_;
    std::size_t capacity_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
};

// Counting semaphore whose post is non-blocking and async-signal-safe.
class WakeSemaphore {
  public:
    WakeSemaphore();
    ~WakeSemaphore();
    WakeSemaphore(const WakeSemaphore&) = delete;
    WakeSemaphore& operator=(const WakeSemaphore&) = delete;

    void post() noexcept;
    // True when woken, false on time-out.
    bool wait_for(std::chrono::microseconds timeout) noexcept;

  private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    sem_t sem_;
#endif
};

class BlockQueue {
  public:
    static constexpr std::size_t NO_BLOCK = static_cast<std::size_t>(-1);

    // `capacity` blocks may wait in the queue; each holds up to `block_samples`.
    BlockQueue(std::size_t capacity, std::size_t block_samples);
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    std::size_t capacity() const noexcept { return queue_.capacity(); }
    std::size_t block_samples() const noexcept { return block_samples_; }

    // Producer: a block to fill (a free one, else the oldest queued one, which
    // counts as dropped); NO_BLOCK only if every block is held elsewhere.
    std::size_t acquire() noexcept;
    float* data(std::size_t block) noexcept { return &storage_[block * block_samples_]; }
    // Producer: queues a filled block of `size` samples and wakes the consumer.
    void publish(std::size_t block, std::size_t size) noexcept;

    // Consumer: the oldest queued block, waiting up to `timeout`.
    std::size_t pop(std::chrono::microseconds timeout) noexcept;
    std::size_t try_pop() noexcept;
    const float* block_data(std::size_t block) const noexcept {
        return &storage_[block * block_samples_];
    }
    std::size_t block_size(std::size_t block) const noexcept { return sizes_[block]; }
    // Returns a taken block to the pool.
    void release(std::size_t block) noexcept;

    // Drops every queued block; returns how many.
    std::size_t clear() noexcept;
    // Wakes a waiting consumer without a block.
    void wake() noexcept { wake_.post(); }

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  private:
    std::size_t block_samples_;
    std::unique_ptr<float[]> storage_;
    std::unique_ptr<std::size_t[]> sizes_;
    IndexRing free_;
    IndexRing queue_;
    WakeSemaphore wake_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace hintwell
