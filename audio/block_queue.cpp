/*
 * Passes audio blocks from a producer to a consumer by moving indices, not samples, between two
 * lock-free rings. An index leaves the free ring in acquire(), is filled, enters the queue ring in
 * publish(), is taken by pop() and goes back through release(). Whoever took an index out of a
 * ring owns that block until handing it on. The semaphore only wakes the consumer: its count may
 * run ahead of the queue, so a wake-up is no promise of a block.
 */
#include "audio/block_queue.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace hintwell {

IndexRing::IndexRing(std::size_t capacity)
    : cells_(new Cell[capacity == 0 ? 1 : capacity]), capacity_(capacity == 0 ? 1 : capacity) {
    for (std::size_t i = 0; i < capacity_; ++i) {
        cells_[i].sequence.store(i, std::memory_order_relaxed);
        cells_[i].value = 0;
    }
}

// A cell's sequence tells whose turn it is: equal to pos it is free for this push, pos + 1 means
// filled. With capacity 4, the push at position 5 uses cell 1, expects 5 and leaves 6; the pop at
// 5 expects 6 and leaves 9, which the push at position 9 expects.
bool IndexRing::try_push(std::uint32_t value) noexcept {
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos % capacity_];
        const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            // A failed exchange reloads pos with the current position, so the loop retries on
            // another cell.
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.value = value;
                // The release store pairs with the acquire load in try_pop: the value must be
                // written first, or a consumer could read a stale one.
                cell.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
}

bool IndexRing::try_pop(std::uint32_t& value) noexcept {
    std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos % capacity_];
        const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                value = cell.value;
                cell.sequence.store(pos + capacity_, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // Also reached when a push has claimed this cell but not yet stored its sequence.
            return false;  // empty
        } else {
            pos = dequeue_pos_.load(std::memory_order_relaxed);
        }
    }
}

#if defined(_WIN32)

WakeSemaphore::WakeSemaphore() {
    handle_ = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!handle_)
        throw std::runtime_error("CreateSemaphore failed");
}

WakeSemaphore::~WakeSemaphore() {
    CloseHandle(static_cast<HANDLE>(handle_));
}

void WakeSemaphore::post() noexcept {
    ReleaseSemaphore(static_cast<HANDLE>(handle_), 1, nullptr);
}

bool WakeSemaphore::wait_for(std::chrono::microseconds timeout) noexcept {
    // Rounds up to whole milliseconds: 1500 us waits 2 ms, and 1 us waits 1 ms instead of becoming
    // a poll.
    const auto ms = static_cast<DWORD>((timeout.count() + 999) / 1000);
    return WaitForSingleObject(static_cast<HANDLE>(handle_), ms) == WAIT_OBJECT_0;
}

#else

WakeSemaphore::WakeSemaphore() {
    if (sem_init(&sem_, 0, 0) != 0)
        throw std::runtime_error("sem_init failed");
}

WakeSemaphore::~WakeSemaphore() {
    sem_destroy(&sem_);
}

void WakeSemaphore::post() noexcept {
    // Fails only when the count would overflow; a consumer is awake then anyway.
    (void)sem_post(&sem_);
}

bool WakeSemaphore::wait_for(std::chrono::microseconds timeout) noexcept {
    // The deadline is absolute, so a retry after a signal (EINTR) does not lengthen the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long total_ns =
        static_cast<long long>(deadline.tv_nsec) + static_cast<long long>(timeout.count()) * 1000;
    // Carries whole seconds, since tv_nsec must stay below 1000000000: 900000000 ns plus 250000 us
    // gives one more second and 150000000 ns.
    deadline.tv_sec += static_cast<time_t>(total_ns / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(total_ns % 1000000000LL);
    for (;;) {
        if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

#endif

BlockQueue::BlockQueue(std::size_t capacity, std::size_t block_samples)
    : block_samples_(block_samples == 0 ? 1 : block_samples),
      // The queue's blocks, one held by the consumer, one being filled, spares.
      storage_(new float[(capacity + 4) * (block_samples == 0 ? 1 : block_samples)]),
      sizes_(new std::size_t[capacity + 4]()),
      free_(capacity + 4),
      queue_(capacity) {
    // Every block starts out free; the free ring has a cell for each index.
    for (std::uint32_t i = 0; i < capacity + 4; ++i)
        free_.try_push(i);
}

std::size_t BlockQueue::acquire() noexcept {
    std::uint32_t index = 0;
    if (free_.try_pop(index))
        return index;
    if (queue_.try_pop(index)) {
        // The reclaimed block's post stays in the semaphore, so a later pop() may find nothing.
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return index;
    }
    return NO_BLOCK;
}

void BlockQueue::publish(std::size_t block, std::size_t size) noexcept {
    // Set before the push, which hands the size over with the index; clamped so that a reader
    // stays inside the block.
    sizes_[block] = size < block_samples_ ? size : block_samples_;
    const auto index = static_cast<std::uint32_t>(block);
    if (!queue_.try_push(index)) {
        // Full: the oldest block makes room for the new one.
        std::uint32_t oldest = 0;
        if (queue_.try_pop(oldest)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            free_.try_push(oldest);
        }
        // Another producer may have taken the room just made; then the new block is the one
        // dropped, and no post is made.
        if (!queue_.try_push(index)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            free_.try_push(index);
            return;
        }
    }
    wake_.post();
}

std::size_t BlockQueue::try_pop() noexcept {
    std::uint32_t index = 0;
    return queue_.try_pop(index) ? index : NO_BLOCK;
}

std::size_t BlockQueue::pop(std::chrono::microseconds timeout) noexcept {
    // One post per published block, so taking the post first keeps the count
    // in step with the queue. A post without a block (a drop, wake()) returns
    // empty-handed and the caller comes back after checking its flags.
    (void)wake_.wait_for(timeout);
    // Tried even after a time-out, so a block that arrived meanwhile is still taken.
    return try_pop();
}

void BlockQueue::release(std::size_t block) noexcept {
    free_.try_push(static_cast<std::uint32_t>(block));
}

// Leaves the posts of the removed blocks behind and does not add to dropped().
std::size_t BlockQueue::clear() noexcept {
    std::size_t count = 0;
    for (std::size_t block = try_pop(); block != NO_BLOCK; block = try_pop()) {
        release(block);
        ++count;
    }
    return count;
}

}  // namespace hintwell
