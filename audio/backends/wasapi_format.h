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
};

// Absent for formats the converter does not know (compressed, odd sizes).
std::optional<MixFormat> describe_mix_format(const WAVEFORMATEX& format);

// "tag 0x0055, 2 ch, 16 bit, 44100 Hz": for error messages.
std::string mix_format_text(const WAVEFORMATEX& format);

// Converts `frames` frames of `format` into `out`, `out_channels` samples a
// frame: output channel c is input channel min(c, channels - 1), so a mono
// mix fills both sides and a surround mix gives its front left and right.
// Floats are clipped to [-1, 1] (NaN is silence), scaled by 32767 and
// truncated, as the WAV encoder does; integers keep their top 16 bits.
void convert_to_int16(const MixFormat& format, const std::uint8_t* in, std::size_t frames,
                      std::int16_t* out, int out_channels) noexcept;

}  // namespace hintwell

#endif  // _WIN32
