// CPU of the collector thread while the capture is fed silence in real time,
// as percent of one core: 0.05 s int16 stereo blocks at 48 kHz (the loopback
// backend's shape) through a fake stream, measured on the collector's own
// CPU clock.
//   audio_collector_bench [--seconds N]   (default 20)
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "audio/audio_capture.h"
#include "unit/audio/fake_backends.h"

namespace {

// Reads the CPU time one thread has used, from any other thread, so the feeder's own work stays
// out of the figure. Returns -1.0 when the thread's clock id can't be obtained.
double thread_cpu_seconds(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return -1.0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hintwell;
    using clock = std::chrono::steady_clock;
    double seconds = 20.0;
    // Stops one short of argc so that argv[i + 1] exists; a trailing --seconds without a value
    // leaves the default.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::stod(argv[i + 1]);
    }

    test::Fakes fakes;
    fakes.loopback->script.devices = {test::loop_device(0, "Monitor of Speakers", 2, 48000.0)};
    fakes.loopback->script.default_output = "Speakers";

    std::atomic<bool> have_thread{false};
    pthread_t collector{};
    std::atomic<long> levels{0};
    LoopbackCapture capture(
        CaptureSettings{}, [](std::string, double) {},
        [&](double) {
            // Runs on the collector's thread, so pthread_self() names it. The handle is written
            // before the release store, which pairs with the acquire load in main's wait loop.
            if (!have_thread.load(std::memory_order_relaxed)) {
                collector = pthread_self();
                have_thread.store(true, std::memory_order_release);
            }
            levels.fetch_add(1, std::memory_order_relaxed);
        },
        fakes.backends());
    capture.start();
    Int16Sink sink;
    {
        std::lock_guard lock(fakes.audio->mutex);
        sink = fakes.audio->int16_sink;
    }
    if (!sink.fn) {
        std::fprintf(stderr, "the fake stream did not start\n");
        return 1;
    }

    // 2400 frames at 48000 Hz last 0.05 s, matching the 50 ms period; two interleaved channels
    // make 4800 values.
    constexpr unsigned long frames = 2400;
    std::vector<std::int16_t> silence(frames * 2, 0);
    const auto period = std::chrono::milliseconds(50);
    auto next = clock::now();
    // One block first, so the collector's thread is known before measuring.
    sink.fn(sink.context, silence.data(), frames, 2, 0);
    while (!have_thread.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double cpu_start = thread_cpu_seconds(collector);
    const auto wall_start = clock::now();
    next = wall_start;
    while (clock::now() - wall_start < std::chrono::duration<double>(seconds)) {
        // Steps from the previous deadline, not from the current time, so late wake-ups don't add
        // up and the average rate stays real time.
        next += period;
        std::this_thread::sleep_until(next);
        sink.fn(sink.context, silence.data(), frames, 2, 0);
    }
    // Leaves the collector time to work through the last block before its clock is read. Both
    // readings come before stop(), which keeps shutdown work out of the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double cpu_used = thread_cpu_seconds(collector) - cpu_start;
    const double wall = std::chrono::duration<double>(clock::now() - wall_start).count();
    const auto dropped = static_cast<unsigned long long>(capture.dropped_blocks());
    capture.stop(false);

    std::printf("fed %.1f s of silence, %ld blocks reached the collector, %llu dropped\n", wall,
                levels.load(), dropped);
    // For example, 0.2 s of CPU over 20 s of wall time prints 1.0000.
    std::printf("BENCH collector_cpu_percent_silence %.4f %%\n", 100.0 * cpu_used / wall);
    return 0;
}
