// Helpers shared by the state suites.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "state/state_files.h"
#include "support/test_support.h"

namespace hintwell::test {

// Whether the Secret Service can be used. Inside the test environment it must
// be; elsewhere (a bare ctest run) the keyring tests skip.
bool keyring_usable();

#define HINTWELL_REQUIRE_KEYRING()               \
    do {                                         \
        if (!::hintwell::test::keyring_usable()) \
            GTEST_SKIP() << "no Secret Service"; \
    } while (0)

// Selects a file layout for the lifetime of the guard.
class LayoutGuard {
  public:
    explicit LayoutGuard(StateFileLayout layout) : previous_(state_file_layout()) {
        set_state_file_layout(layout);
    }
    ~LayoutGuard() { set_state_file_layout(previous_); }

  private:
    StateFileLayout previous_;
};

// The text with the line ends that the state files get in the current layout
// (CRLF by default on Windows); `lf_text` is written with "\n".
std::string native_lines(const std::string& lf_text);

// Seconds since the epoch of a "%Y-%m-%dT%H:%M:%SZ" text; absent when malformed.
std::optional<std::time_t> parse_utc_stamp(const std::string& text);

}  // namespace hintwell::test
