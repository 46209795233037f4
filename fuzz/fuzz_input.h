// What every fuzz target shares: reading control bytes off the front of an
// input, failing loudly when a property does not hold, and a silent log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hintwell::fuzz {

// Consumes an input from the front; reads past the end give zeros.
class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte() {
        if (rest_.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string_view bytes(std::size_t n) {
        const std::string_view out = rest_.substr(0, n);
        rest_.remove_prefix(out.size());
        return out;
    }
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// Prints what broke and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] void fail(const char* what, std::string_view detail = {});

// Drops every log record (the readers log what they refuse, once per input).
void silence_log();

}  // namespace hintwell::fuzz

#define FUZZ_CHECK(cond, ...)                                                          \
    do {                                                                               \
        if (!(cond))                                                                   \
            ::hintwell::fuzz::fail("check failed: " #cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
