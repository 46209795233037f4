// The audio callback path must not allocate: this binary counts every
// operator new made on a thread while that thread has counting switched on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/capture_run.h"

#if defined(_WIN32) && defined(HINTWELL_HAS_WASAPI_FAKES)
#include "audio/backends/wasapi_loopback_backend.h"
#include "unit/windows/fake_wasapi.h"
#endif

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;
// Threads the test does not run itself (a backend's capture thread) count
// here once they switch `counting` on.
std::atomic<long> shared_allocations{0};
std::atomic<bool> capture_thread_counting{false};

void* counted_alloc(std::size_t size) {
    if (counting) {
        ++allocations;
        shared_allocations.fetch_add(1, std::memory_order_relaxed);
    }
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

#if defined(_WIN32) && defined(HINTWELL_HAS_WASAPI_FAKES)

// The WASAPI loopback backend's capture thread: from its 20th read on, through
// packets of sound, silent packets and clock-paced silence, into the queue.
TEST(CallbackAllocations, WasapiCaptureThreadReadsWithoutAllocating) {
    test::FakeWasapi fake;
    test::FakeEndpointScript e;
    e.id = L"{a}";
    e.name = L"Speakers";
    e.mix = test::float_format(2, 48000);
    std::vector<float> sound(480 * 2, 0.25f);
    for (int i = 0; i < 200; ++i) {
        test::FakePacket p;
        p.due = std::chrono::milliseconds(10 * i);
        p.frames = 480;
        if (i % 10 == 5) {
            p.flags = AUDCLNT_BUFFERFLAGS_SILENT;
        } else {
            p.bytes.resize(sound.size() * sizeof(float));
            std::memcpy(p.bytes.data(), sound.data(), p.bytes.size());
        }
        e.packets.push_back(std::move(p));
    }
    fake.endpoints = {e};
    fake.on_read = [](int reads) {
        if (reads >= 20 && !counting) {
            counting = true;
            capture_thread_counting = true;
        }
    };

    auto run = std::make_shared<CaptureRun>(2400, 48000, "test");
    WasapiLoopbackBackend backend(fake.system());
    auto instance = backend.open_instance();
    auto stream = instance->open_int16_stream(0, 2, 48000, 2400, CaptureRun::int16_sink(run));
    shared_allocations = 0;
    stream->start();
    // Two seconds of packets, then two of nothing: paced silence.
    ASSERT_TRUE(fake.clock().run_until(std::chrono::seconds(4)));
    const long made = shared_allocations.load();
    fake.on_read = nullptr;
    stream->stop();
    stream->close();
    instance->release();
    EXPECT_TRUE(capture_thread_counting.load()) << "the capture thread counted";
    EXPECT_EQ(made, 0);
    EXPECT_EQ(run->queue.dropped(), 0u);
    EXPECT_EQ(run->queue.clear(), 78u) << "50 ms blocks up to 0.1 s behind the clock";
}

#endif

}  // namespace
}  // namespace hintwell
