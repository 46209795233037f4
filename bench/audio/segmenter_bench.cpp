// Seconds of 48 kHz mono audio segmented per second of CPU: 0.1 s blocks of
// speech-like bursts (modulated noise) and pauses, through the detector, the
// utterance checks and the WAV encoding, as the collector does them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "audio/segmenter.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
    using namespace hintwell;
    constexpr int rate = 48000;
    constexpr std::size_t block = 4800;
    constexpr double audio_seconds = 600.0;

    // 2.5 s of syllable-like bursts, then 1.0 s of near silence, repeated.
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> blocks;
    const auto total = static_cast<std::size_t>(audio_seconds * rate);
    std::vector<float> b;
    b.reserve(block);
    for (std::size_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = std::fmod(t, 3.5);
        float amp = 0.001f;
        if (phase < 2.5) {
            amp = static_cast<float>(0.12 * (0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t)));
        }
        b.push_back(std::clamp(amp * noise(rng), -1.0f, 1.0f));
        if (b.size() == block) {
            blocks.push_back(b);
            b.clear();
        }
    }

    const SegmenterConfig config = stored_segmenter_config(CaptureSettings{});
    std::vector<double> factors;
    std::size_t utterances = 0;
    for (int round = 0; round < 5; ++round) {
        std::size_t handed_out = 0;
        Segmenter seg(config, rate, [&](const SampleRun& samples, bool forced) {
            if (auto u = check_utterance(samples, forced, config, rate)) {
                handed_out += u->wav.size() > 44 ? 1 : 0;
            }
        });
        const double start = cpu_seconds();
        for (const auto& src : blocks) {
            // The collector's copy out of the queue.
            std::vector<float> copy = seg.take_block();
            copy.assign(src.begin(), src.end());
            const double sum = sum_of_squares(copy.data(), copy.size());
            seg.push(std::move(copy), sum);
        }
        seg.finish(true);
        const double used = cpu_seconds() - start;
        factors.push_back(audio_seconds / used);
        utterances = handed_out;
    }
    std::sort(factors.begin(), factors.end());
    std::printf("segmented %.0f s of audio into %zu utterances per round, 5 rounds\n",
                audio_seconds, utterances);
    std::printf("BENCH segmenter_realtime_factor %.0f x\n", factors[factors.size() / 2]);
    return 0;
}
