#include "audio/segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace hintwell {
namespace {

std::size_t to_samples(double value) {
    if (!(value > 0.0)) return 0;
    // Far beyond any real utterance, and still exact in a double.
    constexpr double cap = 9.0e15;
    return static_cast<std::size_t>(std::min(value, cap));
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

SegmenterConfig stored_segmenter_config(const CaptureSettings& s) {
    SegmenterConfig c;
    c.max_utterance_seconds = std::max(2.0, s.chunk_seconds.value_or(s.max_utterance_seconds));
    c.min_utterance_seconds = std::max(0.15, s.min_utterance_seconds);
    c.speech_rms = s.speech_rms;
    c.silence_rms = std::min(s.silence_rms, c.speech_rms);
    c.hang_ms = std::max(200.0, s.hang_ms);
    c.preroll_ms = std::max(0.0, s.preroll_ms);
    return c;
}

SegmenterLengths SegmenterLengths::at(const SegmenterConfig& c, int sample_rate) {
    const double r = static_cast<double>(sample_rate);
    SegmenterLengths l;
    l.hang = to_samples(r * (c.hang_ms / 1000.0));
    l.max = to_samples(r * c.max_utterance_seconds);
    l.preroll_max = to_samples(r * (c.preroll_ms / 1000.0));
    l.end_pad = to_samples(r * 0.25);
    return l;
}

double block_rms(const float* samples, std::size_t count) {
    if (count == 0) return 1e-12;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(count)) + 1e-12;
}

std::vector<float> trim_hang(std::vector<float> samples, std::size_t trail, std::size_t end_pad) {
    if (trail <= end_pad || samples.empty()) return samples;
    const std::size_t excess = trail - end_pad;
    if (excess >= samples.size()) return {};
    samples.resize(samples.size() - excess);
    return samples;
}

std::string float_to_wav_bytes(const std::vector<float>& samples, int sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + samples.size() * 2);
    out += "RIFF";
    put_u32(out, 36 + data_bytes);
    out += "WAVE";
    out += "fmt ";
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, static_cast<std::uint32_t>(sample_rate));
    put_u32(out, static_cast<std::uint32_t>(sample_rate) * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    for (float x : samples) {
        // NaN would be undefined in the integer conversion; it is silence.
        const float clipped = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
        const float scaled = clipped * 32767.0f;
        const auto v = static_cast<std::int16_t>(scaled);  // truncates toward zero
        put_u16(out, static_cast<std::uint16_t>(v));
    }
    return out;
}

std::optional<Utterance> check_utterance(const std::vector<float>& samples, bool forced,
                                         const SegmenterConfig& config, int sample_rate) {
    if (samples.empty() || sample_rate <= 0) return std::nullopt;
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sample_rate);
    const double min_duration = forced ? 0.15 : config.min_utterance_seconds;
    if (duration < min_duration) return std::nullopt;
    const double rms = block_rms(samples);
    const double floor = forced ? config.silence_rms * 0.5 : config.silence_rms;
    if (rms < floor) return std::nullopt;
    return Utterance{float_to_wav_bytes(samples, sample_rate), rms};
}

Segmenter::Segmenter(const SegmenterConfig& config, int sample_rate, FlushFn on_flush)
    : config_(config),
      lengths_(SegmenterLengths::at(config, sample_rate)),
      on_flush_(std::move(on_flush)) {}

void Segmenter::push(std::vector<float> block, double rms) {
    const std::size_t n = block.size();
    if (!in_speech_) {
        preroll_.push_back(std::move(block));
        preroll_len_ += n;
        while (preroll_len_ > lengths_.preroll_max && !preroll_.empty()) {
            preroll_len_ -= preroll_.front().size();
            preroll_.pop_front();
        }
        if (rms >= config_.speech_rms) {
            speech_.clear();
            for (auto& b : preroll_) speech_.push_back(std::move(b));
            speech_len_ = preroll_len_;
            preroll_.clear();
            preroll_len_ = 0;
            in_speech_ = true;
            below_ = 0;
            if (speech_len_ >= lengths_.max) flush_max();
        }
        return;
    }

    speech_.push_back(std::move(block));
    speech_len_ += n;
    if (rms >= config_.silence_rms) {
        below_ = 0;
    } else {
        below_ += n;
    }
    if (speech_len_ >= lengths_.max) {
        flush_max();
        return;
    }
    if (below_ >= lengths_.hang) flush_hang();
}

void Segmenter::force_flush() {
    if (in_speech_ && !speech_.empty()) flush_forced();
}

void Segmenter::finish(bool flush_on_stop) {
    if (flush_on_stop && in_speech_ && !speech_.empty()) flush_hang();
}

std::vector<float> Segmenter::join_speech() const {
    std::vector<float> all;
    all.reserve(speech_len_);
    for (const auto& b : speech_) all.insert(all.end(), b.begin(), b.end());
    return all;
}

void Segmenter::reset_speech() {
    speech_.clear();
    speech_len_ = 0;
    in_speech_ = false;
    below_ = 0;
}

void Segmenter::flush_hang() {
    if (speech_.empty()) {
        reset_speech();
        return;
    }
    auto samples = trim_hang(join_speech(), below_, lengths_.end_pad);
    reset_speech();
    on_flush_(std::move(samples), false);
}

void Segmenter::flush_forced() {
    if (speech_.empty()) {
        reset_speech();
        return;
    }
    auto samples = join_speech();
    reset_speech();
    on_flush_(std::move(samples), true);
}

void Segmenter::flush_max() {
    if (speech_.empty()) {
        reset_speech();
        return;
    }
    auto all = join_speech();
    const std::size_t head_len = std::min(lengths_.max, all.size());
    std::vector<float> rest(all.begin() + static_cast<std::ptrdiff_t>(head_len), all.end());
    all.resize(head_len);
    on_flush_(std::move(all), false);
    if (!rest.empty()) {
        speech_.clear();
        speech_len_ = rest.size();
        speech_.push_back(std::move(rest));
        below_ = 0;
        in_speech_ = true;
    } else {
        reset_speech();
    }
}

}  // namespace hintwell
