/*
 * Cuts a stream of float sample blocks into utterances by loudness and turns them into 16-bit mono
 * WAV bytes. While idle, Segmenter::push keeps a short pre-roll; a block at or above speech_rms
 * turns that pre-roll into the start of a run, which grows until enough quiet follows, the maximum
 * length is reached, or a caller flushes. The finished SampleRun goes to the on_flush_ callback,
 * and its block storage then returns to a spare pool for take_block. Each block travels with its
 * sum of squares, so loudness checks need no second pass over the samples. check_utterance
 * separately rejects short or quiet runs and encodes the rest.
 */
#include "audio/segmenter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace hintwell {
namespace {

// Negated test so that NaN, as well as zero and negatives, gives 0. Capping before the cast
// matters because converting an out-of-range double to an integer is undefined; fractions are
// dropped.
std::size_t to_samples(double value) {
    if (!(value > 0.0))
        return 0;
    // Far beyond any real utterance, and still exact in a double.
    constexpr double cap = 9.0e15;
    return static_cast<std::size_t>(std::min(value, cap));
}

void put_u16(char* out, std::uint16_t v) {
    out[0] = static_cast<char>(v & 0xFF);
    out[1] = static_cast<char>((v >> 8) & 0xFF);
}

void put_u32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Clip to [-1, 1] (NaN is silence), scale by 32767 in single precision and
// truncate toward zero.
void encode_pcm16(const float* in, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = in[i];
        // NaN fails both comparisons and passes through unchanged; the next line catches it, as
        // only NaN differs from itself. The cast below would be undefined for NaN. Full scale is
        // symmetric: -1.0 becomes -32767, and 0.5 becomes 16383.
        float c = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
        c = c == c ? c : 0.0f;
        const auto v = static_cast<std::int16_t>(static_cast<std::int32_t>(c * 32767.0f));
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + 2 * i, &v, 2);
        } else {
            put_u16(out + 2 * i, static_cast<std::uint16_t>(v));
        }
    }
}

// Returns the 44-byte header followed by zeroed room for the samples, so callers encode straight
// into offset 44 without growing the string.
std::string wav_header_and_room(std::size_t samples, int sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples * 2);
    std::string out(44 + static_cast<std::size_t>(data_bytes), '\0');
    char* h = out.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts what follows its own field: the 44 header bytes less the first 8, plus
    // the data.
    put_u32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 1);  // mono
    put_u32(h + 24, static_cast<std::uint32_t>(sample_rate));
    put_u32(h + 28, static_cast<std::uint32_t>(sample_rate) * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
    return out;
}

}  // namespace

SegmenterConfig stored_segmenter_config(const CaptureSettings& s) {
    SegmenterConfig c;
    // chunk_seconds, when set, replaces max_utterance_seconds, and the floor applies to whichever
    // was chosen: a chunk of 1 s still becomes 2 s.
    c.max_utterance_seconds =
        std::max(Seconds(2.0), s.chunk_seconds.value_or(s.max_utterance_seconds));
    c.min_utterance_seconds = std::max(Seconds(0.15), s.min_utterance_seconds);
    c.speech_rms = s.speech_rms;
    // Needs speech_rms assigned first. Keeping the silence level at or below the speech level
    // means a block loud enough to start speech also counts as loud enough to continue it.
    c.silence_rms = std::min(s.silence_rms, c.speech_rms);
    c.hang_ms = std::max(Milliseconds(200.0), s.hang_ms);
    c.preroll_ms = std::max(Milliseconds(0.0), s.preroll_ms);
    return c;
}

// Converts durations to sample counts once, so push compares integers. At 16000 Hz a 200 ms hang
// is 3200 samples and the end pad is 4000.
SegmenterLengths SegmenterLengths::at(const SegmenterConfig& c, int sample_rate) {
    const double r = static_cast<double>(sample_rate);
    SegmenterLengths l;
    l.hang = to_samples(r * Seconds(c.hang_ms).count());
    l.max = to_samples(r * c.max_utterance_seconds.count());
    l.preroll_max = to_samples(r * Seconds(c.preroll_ms).count());
    l.end_pad = to_samples(r * 0.25);
    return l;
}

// Accumulates in double, eight lanes at a time, then adds the leftovers: 19 samples make two
// rounds of eight and a tail of three. Addition order differs from a plain loop, so the last bits
// of the result may too.
double sum_of_squares(const float* samples, std::size_t count) {
    // Independent lanes let the additions overlap (and vectorise).
    double lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            const double v = samples[i + j];
            lanes[j] += v * v;
        }
    }
    double total = 0.0;
    for (; i < count; ++i) {
        const double v = samples[i];
        total += v * v;
    }
    for (double lane : lanes)
        total += lane;
    return total;
}

// The tiny offset keeps the result above zero even for digital silence, and an empty block gets
// the same value instead of a division by zero.
double rms_from_sum(double sum, std::size_t count) {
    if (count == 0)
        return 1e-12;
    return std::sqrt(sum / static_cast<double>(count)) + 1e-12;
}

double block_rms(const float* samples, std::size_t count) {
    return rms_from_sum(sum_of_squares(samples, count), count);
}

SampleRun::SampleRun(std::vector<float> samples) {
    // Summed before the vector is moved away. The hintwell:: prefix is required because the member
    // function of the same name hides the free one.
    const double sum = hintwell::sum_of_squares(samples.data(), samples.size());
    append(std::move(samples), sum);
}

// Keeps blocks_ and sums_ parallel and size_ equal to the total sample count. The sum is stored as
// given, so it must belong to exactly this block. Empty blocks are dropped.
void SampleRun::append(std::vector<float> block, double block_sum_of_squares) {
    if (block.empty())
        return;
    size_ += block.size();
    blocks_.push_back(std::move(block));
    sums_.push_back(block_sum_of_squares);
}

double SampleRun::sum_of_squares() const {
    double total = 0.0;
    for (double s : sums_)
        total += s;
    return total;
}

void SampleRun::clear() {
    blocks_.clear();
    sums_.clear();
    size_ = 0;
}

// Whole blocks that fit are kept with their sums; only a block cut in the middle is summed again.
// With blocks of 4, 4 and 4 and n = 6, the first stays, the second shrinks to 2 and the third
// goes.
void SampleRun::keep_first(std::size_t n) {
    if (n >= size_)
        return;
    std::size_t kept = 0;
    std::size_t b = 0;
    while (b < blocks_.size() && kept + blocks_[b].size() <= n)
        kept += blocks_[b++].size();
    if (b < blocks_.size() && kept < n) {
        blocks_[b].resize(n - kept);
        sums_[b] = hintwell::sum_of_squares(blocks_[b].data(), blocks_[b].size());
        ++b;
    }
    blocks_.resize(b);
    sums_.resize(b);
    size_ = n;
}

// Keeps the first n samples here and returns the remainder, which is empty when n covers the whole
// run. Blocks of 4, 4 and 4 split at 6 leave 4 and 2 here and give 2 and 4 back. Only the tail of
// the split block is copied; later blocks are moved.
SampleRun SampleRun::split_off(std::size_t n) {
    SampleRun rest;
    if (n >= size_)
        return rest;
    std::size_t kept = 0;
    std::size_t b = 0;
    while (b < blocks_.size() && kept + blocks_[b].size() <= n)
        kept += blocks_[b++].size();
    if (b < blocks_.size() && kept < n) {
        auto& split = blocks_[b];
        const auto at = static_cast<std::ptrdiff_t>(n - kept);
        // The tail must be copied out before the resize below discards it.
        std::vector<float> tail(split.begin() + at, split.end());
        split.resize(static_cast<std::size_t>(at));
        sums_[b] = hintwell::sum_of_squares(split.data(), split.size());
        const double tail_sum = hintwell::sum_of_squares(tail.data(), tail.size());
        rest.append(std::move(tail), tail_sum);
        ++b;
    }
    for (std::size_t i = b; i < blocks_.size(); ++i)
        rest.append(std::move(blocks_[i]), sums_[i]);
    blocks_.resize(b);
    sums_.resize(b);
    size_ = n;
    return rest;
}

std::vector<float> SampleRun::to_vector() const {
    std::vector<float> all;
    all.reserve(size_);
    for (const auto& b : blocks_)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Shortens trailing quiet to end_pad samples: a trail of 8000 with a pad of 4000 drops the last
// 4000. A trail within the pad is left alone, and an excess as long as the input empties it.
std::vector<float> trim_hang(std::vector<float> samples, std::size_t trail, std::size_t end_pad) {
    if (trail <= end_pad || samples.empty())
        return samples;
    const std::size_t excess = trail - end_pad;
    samples.resize(excess >= samples.size() ? 0 : samples.size() - excess);
    return samples;
}

void trim_hang(SampleRun& samples, std::size_t trail, std::size_t end_pad) {
    if (trail <= end_pad || samples.empty())
        return;
    const std::size_t excess = trail - end_pad;
    if (excess >= samples.size()) {
        samples.clear();
    } else {
        samples.keep_first(samples.size() - excess);
    }
}

std::string float_to_wav_bytes(const std::vector<float>& samples, int sample_rate) {
    std::string out = wav_header_and_room(samples.size(), sample_rate);
    encode_pcm16(samples.data(), samples.size(), out.data() + 44);
    return out;
}

std::string float_to_wav_bytes(const SampleRun& samples, int sample_rate) {
    std::string out = wav_header_and_room(samples.size(), sample_rate);
    char* at = out.data() + 44;
    // Blocks are encoded back to back; the write position advances two bytes per sample.
    samples.for_each_block([&](const float* data, std::size_t n) {
        encode_pcm16(data, n, at);
        at += 2 * n;
    });
    return out;
}

std::optional<Utterance> check_utterance(const SampleRun& samples, bool forced,
                                         const SegmenterConfig& config, int sample_rate) {
    if (samples.empty() || sample_rate <= 0)
        return std::nullopt;
    const double duration = static_cast<double>(samples.size()) / static_cast<double>(sample_rate);
    // A forced flush relaxes both tests: 0.15 s replaces the configured minimum, and the loudness
    // floor is halved, so silence_rms of 0.01 becomes 0.005.
    const double min_duration = forced ? 0.15 : config.min_utterance_seconds.count();
    if (duration < min_duration)
        return std::nullopt;
    const double rms = rms_from_sum(samples.sum_of_squares(), samples.size());
    const double floor = forced ? config.silence_rms * 0.5 : config.silence_rms;
    if (rms < floor)
        return std::nullopt;
    return Utterance{float_to_wav_bytes(samples, sample_rate), rms};
}

std::optional<Utterance> check_utterance(const std::vector<float>& samples, bool forced,
                                         const SegmenterConfig& config, int sample_rate) {
    return check_utterance(SampleRun(samples), forced, config, sample_rate);
}

Segmenter::Segmenter(const SegmenterConfig& config, int sample_rate, FlushFn on_flush)
    : config_(config),
      lengths_(SegmenterLengths::at(config, sample_rate)),
      on_flush_(std::move(on_flush)) {}

void Segmenter::push(std::vector<float> block) {
    const double sum = sum_of_squares(block.data(), block.size());
    push(std::move(block), sum);
}

// The caller supplies the sum, which must match the block. Starting needs speech_rms but
// continuing only silence_rms, so a level between the two keeps running speech alive without
// starting any.
void Segmenter::push(std::vector<float> block, double block_sum_of_squares) {
    // Length and loudness are taken before the block is moved away.
    const std::size_t n = block.size();
    const double rms = rms_from_sum(block_sum_of_squares, n);
    if (!in_speech_) {
        preroll_.push_back({std::move(block), block_sum_of_squares});
        preroll_len_ += n;
        // Evicts whole blocks from the oldest end. With a limit of 4800 and blocks of 1600, three
        // stay and a fourth pushes out the first.
        while (preroll_len_ > lengths_.preroll_max && !preroll_.empty()) {
            preroll_len_ -= preroll_.front().samples.size();
            recycle(std::move(preroll_.front().samples));
            preroll_.pop_front();
        }
        if (rms >= config_.speech_rms) {
            speech_.clear();
            for (auto& held : preroll_)
                speech_.append(std::move(held.samples), held.sum_of_squares);
            preroll_.clear();
            preroll_len_ = 0;
            in_speech_ = true;
            below_ = 0;
            if (speech_.size() >= lengths_.max)
                flush_max();
        }
        return;
    }

    speech_.append(std::move(block), block_sum_of_squares);
    if (rms >= config_.silence_rms) {
        // One block at or above silence_rms restarts the quiet count, so only unbroken quiet adds
        // up to the hang.
        below_ = 0;
    } else {
        below_ += n;
    }
    // The length limit is tested before the hang, so a run meeting both is cut at the maximum and
    // not trimmed.
    if (speech_.size() >= lengths_.max) {
        flush_max();
        return;
    }
    if (below_ >= lengths_.hang)
        flush_hang();
}

// Hands back an emptied spare vector, most recently recycled first, so its capacity can be reused;
// with no spares the caller gets a fresh one.
std::vector<float> Segmenter::take_block() {
    if (spare_.empty())
        return {};
    std::vector<float> block = std::move(spare_.back());
    spare_.pop_back();
    block.clear();
    return block;
}

void Segmenter::recycle(std::vector<float>&& block) {
    // Enough for a few seconds of blocks; beyond that memory goes back.
    constexpr std::size_t SPARE_BLOCKS = 64;
    // Vectors without storage, such as those already moved from, are not worth a slot. When the
    // pool is full the block stays with the caller, which frees it.
    if (spare_.size() < SPARE_BLOCKS && block.capacity() > 0)
        spare_.push_back(std::move(block));
}

// The callback must not keep pointers into the samples after it returns, since the storage may be
// handed out again by take_block.
void Segmenter::hand_out(SampleRun& samples, bool forced) {
    on_flush_(samples, forced);
    samples.release_blocks([this](std::vector<float>&& b) { recycle(std::move(b)); });
}

void Segmenter::force_flush() {
    if (in_speech_ && !speech_.empty())
        flush_forced();
}

void Segmenter::finish(bool flush_on_stop) {
    // Ends the run as a hang would: trailing quiet is trimmed and the flush is not marked forced,
    // unlike force_flush.
    if (flush_on_stop && in_speech_ && !speech_.empty())
        flush_hang();
}

void Segmenter::reset_speech() {
    speech_.clear();
    in_speech_ = false;
    below_ = 0;
}

void Segmenter::flush_hang() {
    if (speech_.empty()) {
        reset_speech();
        return;
    }
    SampleRun samples = std::move(speech_);
    // below_ has to be read before reset_speech zeroes it. The reset also clears the moved-from
    // speech_, giving it a known size of zero before the callback runs.
    trim_hang(samples, below_, lengths_.end_pad);
    reset_speech();
    hand_out(samples, false);
}

void Segmenter::flush_forced() {
    if (speech_.empty()) {
        reset_speech();
        return;
    }
    SampleRun samples = std::move(speech_);
    reset_speech();
    hand_out(samples, true);
}

void Segmenter::flush_max() {
    if (speech_.empty()) {
        reset_speech();
        return;
    }
    SampleRun head = std::move(speech_);
    // Samples past the limit open the next run: with a limit of 480000, a run of 480800 hands out
    // 480000 and carries 800 over. Speech then continues without a new onset, and its quiet count
    // starts from zero. With nothing left over, the segmenter goes back to waiting.
    SampleRun rest = head.split_off(lengths_.max);
    reset_speech();
    hand_out(head, false);
    if (!rest.empty()) {
        speech_ = std::move(rest);
        below_ = 0;
        in_speech_ = true;
    }
}

}  // namespace hintwell
