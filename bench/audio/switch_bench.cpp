// The capture following a change of the default output on the real sound
// server (the private PulseAudio of scripts/test-env.sh): two null sinks of
// its own, silence played into the first, a tone into the second; "Авто"
// listens on the first, then the default moves to the second. Per round:
//   - the time from the request (pactl set-default-sink) to the first block
//     of the tone at the collector;
//   - the samples lost in the switch: the samples a round received in a fixed
//     window around the switch, against the same window of a round without one.
// Prints medians as BENCH lines.
//   scripts/test-env.sh build/dev/bench/audio/audio_switch_bench [--rounds N]  (default 7)
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A player in the background; its process id, to end it by.
pid_t play_raw(const std::string& sink, const std::string& file) {
    const std::string pid = output_of(
        "pacat --playback --latency-msec=20 --format=s16le --rate=44100 --channels=1 -d " + sink +
        " '" + file + "' >/dev/null 2>&1 & echo $!");
    return static_cast<pid_t>(std::atoi(pid.c_str()));
}

struct Blocks {
    std::mutex mutex;
    std::vector<std::pair<clock_type::time_point, double>> levels;  // one per block
};

double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One round: listens on follow_a, switches to follow_b at 1.5 s when `do_switch`.
// Returns {first tone block after the request in ms (or NAN), samples in the window}.
std::pair<double, double> round_once(bool do_switch) {
    using namespace hintwell;
    std::system("pactl set-default-sink bench_a");
    auto blocks = std::make_shared<Blocks>();
    LoopbackCapture capture(CaptureSettings{}, {}, [blocks](double rms) {
        std::lock_guard lock(blocks->mutex);
        blocks->levels.emplace_back(clock_type::now(), rms);
    });
    capture.start();
    std::this_thread::sleep_for(1500ms);  // flowing
    const auto window_from = clock_type::now();
    std::this_thread::sleep_for(500ms);
    const auto requested = clock_type::now();
    if (do_switch)
        std::system("pactl set-default-sink bench_b");
    std::this_thread::sleep_for(2500ms);
    const auto window_to = clock_type::now() - 500ms;
    const int rate = capture.sample_rate();
    capture.stop(false);

    std::lock_guard lock(blocks->mutex);
    double first_ms = NAN;
    double samples = 0;
    const double block = std::trunc(rate * 0.05);
    for (const auto& [at, rms] : blocks->levels) {
        if (at >= window_from && at < window_to)
            samples += block;
        if (do_switch && std::isnan(first_ms) && at >= requested && rms > 0.01)
            first_ms = std::chrono::duration<double, std::milli>(at - requested).count();
    }
    return {first_ms, samples};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PULSE_SERVER is not set: run inside scripts/test-env.sh\n");
        return 2;
    }
    const auto dir = std::filesystem::temp_directory_path() / "hintwell-switch-bench";
    std::filesystem::create_directories(dir);
    const std::string silence = (dir / "silence.raw").string();
    const std::string tone = (dir / "tone.raw").string();
    {
        const int seconds = 20 * (2 * rounds + 2);  // longer than the whole run
        std::vector<std::int16_t> zero(44100, 0), sine(44100);
        for (std::size_t i = 0; i < sine.size(); ++i)
            sine[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 44100.0));
        std::ofstream z(silence, std::ios::binary), t(tone, std::ios::binary);
        for (int s = 0; s < seconds; ++s) {
            z.write(reinterpret_cast<const char*>(zero.data()), 2 * 44100);
            t.write(reinterpret_cast<const char*>(sine.data()), 2 * 44100);
        }
    }
    const std::string a = output_of(
        "pactl load-module module-null-sink sink_name=bench_a "
        "sink_properties=device.description=BenchA");
    const std::string b = output_of(
        "pactl load-module module-null-sink sink_name=bench_b "
        "sink_properties=device.description=BenchB");
    const pid_t silent = play_raw("bench_a", silence);
    const pid_t toned = play_raw("bench_b", tone);
    std::this_thread::sleep_for(500ms);

    std::vector<double> first, with_switch, without;
    for (int r = 0; r < rounds; ++r) {
        const auto [ms, samples] = round_once(true);
        first.push_back(ms);
        with_switch.push_back(samples);
        without.push_back(round_once(false).second);
        std::fprintf(stderr, "round %d: first tone block %.1f ms, window %.0f vs %.0f samples\n",
                     r + 1, ms, samples, without.back());
    }

    if (silent > 0)
        kill(silent, SIGTERM);
    if (toned > 0)
        kill(toned, SIGTERM);
    std::system(("pactl unload-module " + a + "; pactl unload-module " + b +
                 "; pactl set-default-sink calls")
                    .c_str());
    std::filesystem::remove_all(dir);

    std::printf("BENCH switch_to_first_block_ms %.1f ms\n", median(first));
    std::printf("BENCH switch_samples_lost %.0f samples\n", median(without) - median(with_switch));
    return 0;
}
