/*
 * Turns the frames of a WASAPI endpoint's mix format into int16 frames. describe_mix_format
 * accepts or refuses the raw format block, stereo_downmix turns the accepted channel mask into a
 * left and a right weight per channel, and convert_to_int16 applies those weights to runs of
 * frames. The last step walks raw bytes without checks of its own and relies on the sizes the
 * first one verified, so a MixFormat made elsewhere must keep the same rules. The conversion holds
 * no state between calls and allocates nothing, so it can run on a capture thread.
 */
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

// The bytes one sample takes in a frame, which is also the step from one channel to the next in
// convert_to_int16.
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

// Clipping comes before the cast because converting an out-of-range float to an integer is
// undefined. A NaN fails both comparisons and comes through unchanged; the self-comparison then
// turns it into 0. For example 0.5 gives 16383.5 and so 16383, and -1.0 gives -32767, so -32768
// does not occur here.
std::int16_t from_float(float x) noexcept {
    float c = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
    c = c == c ? c : 0.0f;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(c * 32767.0f));
}

std::int16_t read_sample(MixFormat::Encoding e, const std::uint8_t* p) noexcept {
    switch (e) {
        case MixFormat::Encoding::pcm8:
            // 8-bit PCM is unsigned with its middle at 128: 128 becomes 0, 0 becomes -32768 and
            // 255 becomes 32512.
            return static_cast<std::int16_t>((static_cast<int>(p[0]) - 128) * 256);
        case MixFormat::Encoding::pcm16: {
            // Copied rather than read through a cast pointer, since p is a byte address with no
            // promised alignment.
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case MixFormat::Encoding::pcm24:
            // Little-endian: the top two bytes are the top 16 bits.
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[1]) |
                                             (static_cast<std::uint16_t>(p[2]) << 8));
        // The low two bytes are dropped without rounding: 0x12345678 becomes 0x1234.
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

// The layouts Windows assumes for formats without a mask (KSAUDIO_SPEAKER_*).
std::uint32_t default_channel_mask(int channels) {
    switch (channels) {
        case 1:
            return SPEAKER_FRONT_CENTER;
        case 2:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        case 3:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER;
        case 4:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_BACK_LEFT |
                   SPEAKER_BACK_RIGHT;
        case 5:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 6:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
        case 7:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT |
                   SPEAKER_BACK_CENTER;
        case 8:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                   SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT |
                   SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
        // With more than eight channels only the first two get a speaker, and the rest stay silent
        // in the downmix. A count of zero lands here too; describe_mix_format refuses it
        // afterwards.
        default:
            return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    }
}

struct SpeakerWeight {
    std::uint32_t speaker;
    float left;
    float right;
};

constexpr float HALF_POWER = 0.70710678f;  // -3 dB

// Where each speaker goes in a stereo fold-down; the LFE and unknown bits go nowhere.
constexpr SpeakerWeight SPEAKER_WEIGHTS[] = {
    {SPEAKER_FRONT_LEFT, 1.0f, 0.0f},
    {SPEAKER_FRONT_RIGHT, 0.0f, 1.0f},
    {SPEAKER_FRONT_CENTER, HALF_POWER, HALF_POWER},
    {SPEAKER_LOW_FREQUENCY, 0.0f, 0.0f},
    {SPEAKER_BACK_LEFT, HALF_POWER, 0.0f},
    {SPEAKER_BACK_RIGHT, 0.0f, HALF_POWER},
    {SPEAKER_FRONT_LEFT_OF_CENTER, 1.0f, 0.0f},
    {SPEAKER_FRONT_RIGHT_OF_CENTER, 0.0f, 1.0f},
    {SPEAKER_BACK_CENTER, 0.5f, 0.5f},
    {SPEAKER_SIDE_LEFT, HALF_POWER, 0.0f},
    {SPEAKER_SIDE_RIGHT, 0.0f, HALF_POWER},
    {SPEAKER_TOP_CENTER, 0.5f, 0.5f},
    {SPEAKER_TOP_FRONT_LEFT, HALF_POWER, 0.0f},
    {SPEAKER_TOP_FRONT_CENTER, 0.5f, 0.5f},
    {SPEAKER_TOP_FRONT_RIGHT, 0.0f, HALF_POWER},
    {SPEAKER_TOP_BACK_LEFT, HALF_POWER, 0.0f},
    {SPEAKER_TOP_BACK_CENTER, 0.5f, 0.5f},
    {SPEAKER_TOP_BACK_RIGHT, 0.0f, HALF_POWER},
};

// Needed because weighted channels add up past the range: front left and centre both at 32767 give
// about 55937 on the left. The limits are tested before the cast, which would be undefined for
// such a value; what lies between them is truncated toward zero.
std::int16_t clip_to_int16(float x) noexcept {
    if (x >= 32767.0f)
        return 32767;
    if (x <= -32768.0f)
        return -32768;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(x));
}

}  // namespace

StereoDownmix stereo_downmix(const MixFormat& format) noexcept {
    // All weights start at zero, so a channel that gets no speaker below is silent.
    StereoDownmix mix;
    const int channels = format.channels < StereoDownmix::MAX_CHANNELS
                             ? format.channels
                             : StereoDownmix::MAX_CHANNELS;
    // A single channel ignores the mask; otherwise a lone front centre would come out at -3 dB on
    // both sides.
    if (channels == 1) {
        mix.left[0] = mix.right[0] = 1.0f;
        return mix;
    }
    // Channels take the mask's speakers in bit order; channels beyond the
    // mask feed no speaker.
    int channel = 0;
    // A clear bit uses up no channel. With front left, front right and LFE set (mask 0xB), bit 2
    // is skipped and channel 2 becomes the LFE.
    for (int bit = 0; bit < 32 && channel < channels; ++bit) {
        const std::uint32_t speaker = std::uint32_t{1} << bit;
        if (!(format.channel_mask & speaker))
            continue;
        for (const SpeakerWeight& w : SPEAKER_WEIGHTS) {
            if (w.speaker == speaker) {
                mix.left[channel] = w.left;
                mix.right[channel] = w.right;
            }
        }
        // Counts even when the table has no entry for the speaker, so that the channels after it
        // still match their own bits.
        ++channel;
    }
    return mix;
}

std::optional<MixFormat> describe_mix_format(const WAVEFORMATEX& f) {
    bool is_float = false;
    bool is_pcm = false;
    std::uint32_t mask = 0;
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // cbSize counts the bytes after the WAVEFORMATEX part. This must be tested before the cast
        // below, which reads SubFormat and dwChannelMask from those bytes.
        if (f.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return std::nullopt;
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
        is_float = is_tag_subformat(ext.SubFormat, WAVE_FORMAT_IEEE_FLOAT);
        is_pcm = is_tag_subformat(ext.SubFormat, WAVE_FORMAT_PCM);
        mask = ext.dwChannelMask;
    } else {
        is_float = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
        is_pcm = f.wFormatTag == WAVE_FORMAT_PCM;
    }
    MixFormat m;
    // Only the pairs listed here have a reader in read_sample; 64-bit floats, for instance, end in
    // the last branch and are refused.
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
    // No mask (or SPEAKER_ALL): the usual layout for the count.
    m.channel_mask = mask != 0 && mask != SPEAKER_ALL ? mask : default_channel_mask(m.channels);
    // Guarantees that every channel's sample lies inside its frame, which convert_to_int16 depends
    // on. Six channels of 24 bits need 18 bytes, so a block align of 16 is refused, while a larger
    // one passes because frames are stepped by frame_bytes. A rate too large for int has turned
    // negative by now and is refused as well.
    if (m.channels < 1 || m.sample_rate < 1 ||
        m.frame_bytes < sample_bytes(m.encoding) * static_cast<std::size_t>(m.channels)) {
        return std::nullopt;
    }
    return m;
}

std::string mix_format_text(const WAVEFORMATEX& f) {
    // Even the largest field values need fewer than 50 characters, so the text is not cut short.
    char text[96];
    std::snprintf(text, sizeof text, "tag 0x%04x, %u ch, %u bit, %lu Hz",
                  static_cast<unsigned>(f.wFormatTag), static_cast<unsigned>(f.nChannels),
                  static_cast<unsigned>(f.wBitsPerSample),
                  static_cast<unsigned long>(f.nSamplesPerSec));
    return text;
}

void convert_to_int16(const MixFormat& format, const StereoDownmix& mix, const std::uint8_t* in,
                      std::size_t frames, std::int16_t* out, int out_channels) noexcept {
    // `mix` must come from the same format, `in` must hold frames * frame_bytes bytes and `out`
    // needs room for frames * out_channels samples.
    const std::size_t bytes = sample_bytes(format.encoding);
    // The weight arrays end at MAX_CHANNELS; channels past that are left out, though frame_bytes
    // still steps over them.
    const int channels = format.channels < StereoDownmix::MAX_CHANNELS
                             ? format.channels
                             : StereoDownmix::MAX_CHANNELS;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = in + i * format.frame_bytes;
        float left = 0.0f;
        float right = 0.0f;
        for (int c = 0; c < channels; ++c) {
            // Channels without weight, such as the LFE, add nothing, so their samples are not even
            // read.
            if (mix.left[c] == 0.0f && mix.right[c] == 0.0f)
                continue;
            const auto v = static_cast<float>(
                read_sample(format.encoding, frame + static_cast<std::size_t>(c) * bytes));
            left += mix.left[c] * v;
            right += mix.right[c] * v;
        }
        // The sums are clipped only on output. For mono the mean is taken first: sides of 40000
        // and 10000 give 25000, where clipping each side beforehand would give 21383.
        if (out_channels >= 2) {
            *out++ = clip_to_int16(left);
            *out++ = clip_to_int16(right);
            // Outputs past the stereo pair are filled with silence so that the interleaving stays
            // in step.
            for (int c = 2; c < out_channels; ++c)
                *out++ = 0;
        } else {
            *out++ = clip_to_int16(channels == 1 ? left : (left + right) * 0.5f);
        }
    }
}

}  // namespace hintwell

#endif  // _WIN32
