// Utterance segmentation: an energy voice-activity detector with hysteresis,
// fed one mono block at a time, and the checks an utterance passes before it
// is handed out.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_capture.h"

namespace hintwell {

// The detector's settings as stored, after their limits are applied.
using SegmenterConfig = VadSettings;

SegmenterConfig stored_segmenter_config(const CaptureSettings& settings);

// Lengths in samples at one rate, truncated toward zero.
struct SegmenterLengths {
    std::size_t hang = 0;
    std::size_t max = 0;
    std::size_t preroll_max = 0;
    std::size_t end_pad = 0;

    static SegmenterLengths at(const SegmenterConfig& config, int sample_rate);
};

double sum_of_squares(const float* samples, std::size_t count);
// sqrt(mean of squares) + 1e-12, so silence is never exactly zero.
double rms_from_sum(double sum_of_squares, std::size_t count);
double block_rms(const float* samples, std::size_t count);
inline double block_rms(const std::vector<float>& samples) {
    return block_rms(samples.data(), samples.size());
}

// Samples kept as the blocks they came in, each with its sum of squares, so
// an utterance is measured and encoded without first being joined.
class SampleRun {
  public:
    SampleRun() = default;
    explicit SampleRun(std::vector<float> samples);

    void append(std::vector<float> block, double block_sum_of_squares);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double sum_of_squares() const;
    void clear();
    // Keeps the first `n` samples.
    void keep_first(std::size_t n);
    // Keeps the first `n` samples and returns what followed them.
    SampleRun split_off(std::size_t n);
    std::vector<float> to_vector() const;

    template <class F>
    void for_each_block(F&& f) const {
        for (const auto& b : blocks_)
            f(b.data(), b.size());
    }
    // Hands each block's storage to `f` and leaves the run empty.
    template <class F>
    void release_blocks(F&& f) {
        for (auto& b : blocks_)
            f(std::move(b));
        clear();
    }

  private:
    std::vector<std::vector<float>> blocks_;
    std::vector<double> sums_;
    std::size_t size_ = 0;
};

// Keeps at most `end_pad` samples of a trailing pause of `trail` samples.
std::vector<float> trim_hang(std::vector<float> samples, std::size_t trail, std::size_t end_pad);
void trim_hang(SampleRun& samples, std::size_t trail, std::size_t end_pad);

std::string float_to_wav_bytes(const SampleRun& samples, int sample_rate);

struct Utterance {
    std::string wav;  // PCM16 mono WAV at the stream's rate
    double rms = 0.0;
};

// An utterance that is long and loud enough, encoded; absent when dropped.
std::optional<Utterance> check_utterance(const SampleRun& samples, bool forced,
                                         const SegmenterConfig& config, int sample_rate);
std::optional<Utterance> check_utterance(const std::vector<float>& samples, bool forced,
                                         const SegmenterConfig& config, int sample_rate);

class Segmenter {
  public:
    // Receives each cut piece; the caller decides whether it is handed out.
    // The piece's blocks are reused for later blocks once it returns.
    using FlushFn = std::function<void(const SampleRun& samples, bool forced)>;

    Segmenter(const SegmenterConfig& config, int sample_rate, FlushFn on_flush);

    // One block with its sum of squares (its level follows from that).
    void push(std::vector<float> block, double block_sum_of_squares);
    void push(std::vector<float> block);
    // An empty vector for the next block, reusing the memory of dropped ones.
    std::vector<float> take_block();
    // Ends the utterance in progress untrimmed; nothing happens while idle.
    void force_flush();
    // After the last block: hands out the speech in progress when asked to.
    void finish(bool flush_on_stop);

    bool in_speech() const { return in_speech_; }
    std::size_t speech_length() const { return speech_.size(); }
    std::size_t preroll_length() const { return preroll_len_; }
    std::size_t below() const { return below_; }
    const SegmenterLengths& lengths() const { return lengths_; }

  private:
    void reset_speech();
    void hand_out(SampleRun& samples, bool forced);
    void recycle(std::vector<float>&& block);
    void flush_hang();
    void flush_forced();
    void flush_max();

    struct Held {
        std::vector<float> samples;
        double sum_of_squares;
    };

    SegmenterConfig config_;
    SegmenterLengths lengths_;
    FlushFn on_flush_;

    std::vector<std::vector<float>> spare_;
    std::deque<Held> preroll_;
    std::size_t preroll_len_ = 0;
    SampleRun speech_;
    bool in_speech_ = false;
    std::size_t below_ = 0;
};

}  // namespace hintwell
