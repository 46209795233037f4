// The mix formats a WASAPI endpoint may run at, and their conversion to the
// interleaved int16 frames that loopback streams deliver.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <mmreg.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hintwell {

struct MixFormat {
    enum class Encoding { pcm8, pcm16, pcm24, pcm32, float32 };
    Encoding encoding = Encoding::float32;
    int channels = 0;
    int sample_rate = 0;
    std::size_t frame_bytes = 0;  // nBlockAlign
    // Which speaker each channel feeds (SPEAKER_* bits, in channel order):
    // the format's own mask, or the usual layout for its channel count.
    std::uint32_t channel_mask = 0;
};

// The weights of each input channel in the left and right output, by the
// channel mask: the front pair as is, the centre and the surrounds folded in
// at -3 dB, the LFE left out; a single channel feeds both sides in full.
struct StereoDownmix {
    static constexpr int MAX_CHANNELS = 32;
    float left[MAX_CHANNELS] = {};
    float right[MAX_CHANNELS] = {};
};
StereoDownmix stereo_downmix(const MixFormat& format) noexcept;

// Absent for formats the converter does not know (compressed, odd sizes).
std::optional<MixFormat> describe_mix_format(const WAVEFORMATEX& format);

// "tag 0x0055, 2 ch, 16 bit, 44100 Hz": for error messages.
std::string mix_format_text(const WAVEFORMATEX& format);

// Converts `frames` frames of `format` into `out`, `out_channels` samples a
// frame: two channels are the stereo downmix above, one channel the mean of
// its sides (a mono mix passes as it is). Floats are clipped to [-1, 1] (NaN
// is silence), scaled by 32767 and truncated, as the WAV encoder does;
// integers keep their top 16 bits. Mixed sums are clipped to the int16 range.
void convert_to_int16(const MixFormat& format, const StereoDownmix& mix, const std::uint8_t* in,
                      std::size_t frames, std::int16_t* out, int out_channels) noexcept;

}  // namespace hintwell

#endif  // _WIN32
