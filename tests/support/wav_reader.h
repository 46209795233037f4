// Reading the PCM16 WAV files the capture hands out and espeak-ng writes, for
// the tests that compare a captured phrase with what was played; and writing
// one for an upload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace hintwell::test {

struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::vector<std::int16_t> samples;

    double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0.0; }
};

inline std::uint32_t wav_u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::uint16_t wav_u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Walks the chunks of a PCM16 WAV; an empty Wav when the bytes are not one.
inline Wav parse_wav(const std::string& bytes) {
    Wav w;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return w;
    }
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::size_t size = wav_u32(bytes, at + 4);
        if (id == "fmt ") {
            w.channels = wav_u16(bytes, at + 10);
            w.rate = wav_u32(bytes, at + 12);
            w.bits = wav_u16(bytes, at + 22);
        } else if (id == "data") {
            size = std::min(size, bytes.size() - at - 8);
            for (std::size_t i = 0; i + 1 < size; i += 2)
                w.samples.push_back(static_cast<std::int16_t>(wav_u16(bytes, at + 8 + i)));
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

// First to last sample above a small level, in seconds.
inline double voiced_seconds(const Wav& w) {
    std::size_t first = w.samples.size(), last = 0;
    for (std::size_t i = 0; i < w.samples.size(); ++i) {
        if (std::abs(static_cast<int>(w.samples[i])) > 300) {
            first = std::min(first, i);
            last = i;
        }
    }
    return first < last ? static_cast<double>(last - first) / w.rate : 0.0;
}

// A 16-bit mono PCM WAV file of `samples` samples.
inline std::string wav_bytes(std::uint32_t samples, std::uint32_t rate = 16000) {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    const std::uint32_t data = samples * 2;
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>((i * 37) & 0x7FFF));
    return out;
}

}  // namespace hintwell::test
