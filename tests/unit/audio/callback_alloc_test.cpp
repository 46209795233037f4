// The audio callback path must not allocate: this binary counts every
// operator new made on a thread while that thread has counting switched on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "audio/capture_run.h"

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;

void* counted_alloc(std::size_t size) {
    if (counting)
        ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace hintwell {
namespace {

struct Counting {
    Counting() {
        allocations = 0;
        counting = true;
    }
    ~Counting() { counting = false; }
};

TEST(CallbackAllocations, TheCounterSeesAnAllocation) {
    long seen = 0;
    {
        Counting c;
        auto* p = new std::vector<float>(16);
        seen = allocations;
        delete p;
    }
    EXPECT_GE(seen, 1) << "the hook must work for the next test to mean anything";
}

TEST(CallbackAllocations, SinksQueueWithoutAllocatingEvenWhenFull) {
    auto run = std::make_shared<CaptureRun>(2400, 48000, "test");
    const FloatSink fsink = CaptureRun::float_sink(run);
    const Int16Sink isink = CaptureRun::int16_sink(run);
    std::vector<float> fbuf(2400 * 2, 0.25f);
    std::vector<std::int16_t> ibuf(2400 * 2, 1000);

    long made = 0;
    {
        Counting c;
        // Past the 200-block capacity, so the drop-oldest path runs too.
        for (int i = 0; i < 300; ++i) {
            fsink.fn(fsink.context, fbuf.data(), 2400, 2, i == 7 ? STREAM_INPUT_OVERFLOW : 0);
            isink.fn(isink.context, ibuf.data(), 2400, 2, 0);
        }
        made = allocations;
    }
    EXPECT_EQ(made, 0);
    EXPECT_EQ(run->queue.dropped(), 400u);
    EXPECT_EQ(run->queue.clear(), 200u);
}

}  // namespace
}  // namespace hintwell
