/*
 * Builds random version-4 UUIDs as text: sixteen bytes come from one process-wide engine, the
 * version and variant bits are forced, and the result is written as hex. Both public functions
 * take this path and differ only in the hyphen flag; each call draws a fresh value.
 */
#include "common/uuid.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace hintwell {
namespace {

std::array<std::uint8_t, 16> random_uuid_bytes() {
    // std::random_device is a CSPRNG-backed source on the platforms we build for;
    // one mt19937_64 seeded from it per process keeps ids cheap.
    static std::mutex mutex;
    static std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::array<std::uint8_t, 16> bytes{};
    {
        // The engine's state is shared between threads, so both draws stay under the lock; the bit
        // edits below touch only the local array.
        std::lock_guard lock(mutex);
        for (int i = 0; i < 2; ++i) {
            const std::uint64_t v = engine();
            for (int b = 0; b < 8; ++b)
                bytes[i * 8 + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // For example, 0xFF becomes 0xBF, so the digit after the third hyphen is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

std::string to_hex(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10))
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string uuid4() {
    return to_hex(random_uuid_bytes(), true);
}
std::string uuid4_hex() {
    return to_hex(random_uuid_bytes(), false);
}

}  // namespace hintwell
