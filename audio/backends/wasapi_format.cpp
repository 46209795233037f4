#if defined(_WIN32)

#include "audio/backends/wasapi_format.h"

#include <cstdio>
#include <cstring>

namespace hintwell {
namespace {

// The KSDATAFORMAT_SUBTYPE_* GUIDs of plain formats: the format tag in
// Data1, then this fixed tail.
bool is_tag_subformat(const GUID& g, unsigned long tag) {
    static const unsigned char tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    return g.Data1 == tag && g.Data2 == 0x0000 && g.Data3 == 0x0010 &&
           std::memcmp(g.Data4, tail, sizeof tail) == 0;
}

std::size_t sample_bytes(MixFormat::Encoding e) {
    switch (e) {
        case MixFormat::Encoding::pcm8:
            return 1;
        case MixFormat::Encoding::pcm16:
            return 2;
        case MixFormat::Encoding::pcm24:
            return 3;
        case MixFormat::Encoding::pcm32:
        case MixFormat::Encoding::float32:
            return 4;
    }
    return 4;
}

std::int16_t from_float(float x) noexcept {
    float c = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
    c = c == c ? c : 0.0f;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(c * 32767.0f));
}

std::int16_t read_sample(MixFormat::Encoding e, const std::uint8_t* p) noexcept {
    switch (e) {
        case MixFormat::Encoding::pcm8:
            return static_cast<std::int16_t>((static_cast<int>(p[0]) - 128) * 256);
        case MixFormat::Encoding::pcm16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case MixFormat::Encoding::pcm24:
            // Little-endian: the top two bytes are the top 16 bits.
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[1]) |
                                             (static_cast<std::uint16_t>(p[2]) << 8));
        case MixFormat::Encoding::pcm32:
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2]) |
                                             (static_cast<std::uint16_t>(p[3]) << 8));
        case MixFormat::Encoding::float32: {
            float v;
            std::memcpy(&v, p, 4);
            return from_float(v);
        }
    }
    return 0;
}

}  // namespace

std::optional<MixFormat> describe_mix_format(const WAVEFORMATEX& f) {
    bool is_float = false;
    bool is_pcm = false;
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (f.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return std::nullopt;
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
        is_float = is_tag_subformat(ext.SubFormat, WAVE_FORMAT_IEEE_FLOAT);
        is_pcm = is_tag_subformat(ext.SubFormat, WAVE_FORMAT_PCM);
    } else {
        is_float = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
        is_pcm = f.wFormatTag == WAVE_FORMAT_PCM;
    }
    MixFormat m;
    if (is_float && f.wBitsPerSample == 32) {
        m.encoding = MixFormat::Encoding::float32;
    } else if (is_pcm && f.wBitsPerSample == 8) {
        m.encoding = MixFormat::Encoding::pcm8;
    } else if (is_pcm && f.wBitsPerSample == 16) {
        m.encoding = MixFormat::Encoding::pcm16;
    } else if (is_pcm && f.wBitsPerSample == 24) {
        m.encoding = MixFormat::Encoding::pcm24;
    } else if (is_pcm && f.wBitsPerSample == 32) {
        // Also 24 valid bits in a 32-bit container: they sit at the top.
        m.encoding = MixFormat::Encoding::pcm32;
    } else {
        return std::nullopt;
    }
    m.channels = f.nChannels;
    m.sample_rate = static_cast<int>(f.nSamplesPerSec);
    m.frame_bytes = f.nBlockAlign;
    if (m.channels < 1 || m.sample_rate < 1 ||
        m.frame_bytes < sample_bytes(m.encoding) * static_cast<std::size_t>(m.channels)) {
        return std::nullopt;
    }
    return m;
}

std::string mix_format_text(const WAVEFORMATEX& f) {
    char text[96];
    std::snprintf(text, sizeof text, "tag 0x%04x, %u ch, %u bit, %lu Hz",
                  static_cast<unsigned>(f.wFormatTag), static_cast<unsigned>(f.nChannels),
                  static_cast<unsigned>(f.wBitsPerSample),
                  static_cast<unsigned long>(f.nSamplesPerSec));
    return text;
}

void convert_to_int16(const MixFormat& format, const std::uint8_t* in, std::size_t frames,
                      std::int16_t* out, int out_channels) noexcept {
    const std::size_t bytes = sample_bytes(format.encoding);
    const int last = format.channels - 1;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = in + i * format.frame_bytes;
        for (int c = 0; c < out_channels; ++c) {
            const int source = c < last ? c : last;
            *out++ = read_sample(format.encoding, frame + static_cast<std::size_t>(source) * bytes);
        }
    }
}

}  // namespace hintwell

#endif  // _WIN32
