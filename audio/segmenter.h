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
struct SegmenterConfig {
    double max_utterance_seconds = 14.0;
    double min_utterance_seconds = 0.45;
    double speech_rms = 0.008;
    double silence_rms = 0.006;
    double hang_ms = 700.0;
    double preroll_ms = 280.0;
};

SegmenterConfig stored_segmenter_config(const CaptureSettings& settings);

// Lengths in samples at one rate, truncated toward zero.
struct SegmenterLengths {
    std::size_t hang = 0;
    std::size_t max = 0;
    std::size_t preroll_max = 0;
    std::size_t end_pad = 0;

    static SegmenterLengths at(const SegmenterConfig& config, int sample_rate);
};

// sqrt(mean of squares) + 1e-12, so silence is never exactly zero.
double block_rms(const float* samples, std::size_t count);
inline double block_rms(const std::vector<float>& samples) {
    return block_rms(samples.data(), samples.size());
}

// Keeps at most `end_pad` samples of a trailing pause of `trail` samples.
std::vector<float> trim_hang(std::vector<float> samples, std::size_t trail, std::size_t end_pad);

struct Utterance {
    std::string wav;  // PCM16 mono WAV at the stream's rate
    double rms = 0.0;
};

// An utterance that is long and loud enough, encoded; absent when dropped.
std::optional<Utterance> check_utterance(const std::vector<float>& samples, bool forced,
                                         const SegmenterConfig& config, int sample_rate);

class Segmenter {
public:
    // Receives each cut piece; the caller decides whether it is handed out.
    using FlushFn = std::function<void(std::vector<float> samples, bool forced)>;

    Segmenter(const SegmenterConfig& config, int sample_rate, FlushFn on_flush);

    // One block with its level (block_rms of it).
    void push(std::vector<float> block, double rms);
    // Ends the utterance in progress untrimmed; nothing happens while idle.
    void force_flush();
    // After the last block: hands out the speech in progress when asked to.
    void finish(bool flush_on_stop);

    bool in_speech() const { return in_speech_; }
    std::size_t speech_length() const { return speech_len_; }
    std::size_t speech_blocks() const { return speech_.size(); }
    std::size_t preroll_length() const { return preroll_len_; }
    std::size_t below() const { return below_; }
    const SegmenterLengths& lengths() const { return lengths_; }

private:
    std::vector<float> join_speech() const;
    void reset_speech();
    void flush_hang();
    void flush_forced();
    void flush_max();

    SegmenterConfig config_;
    SegmenterLengths lengths_;
    FlushFn on_flush_;

    std::deque<std::vector<float>> preroll_;
    std::size_t preroll_len_ = 0;
    std::vector<std::vector<float>> speech_;
    std::size_t speech_len_ = 0;
    bool in_speech_ = false;
    std::size_t below_ = 0;
};

}  // namespace hintwell
