/*
 * Reports a broken property on stderr and aborts, and can mute the log.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"

namespace hintwell::fuzz {

void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "FUZZ %s\n", what);
    if (!detail.empty()) {
        // The precision bounds the read, since a view need not end in a null.
        std::fprintf(stderr, "  %.*s\n",
                     static_cast<int>(std::min<std::size_t>(detail.size(), 2000)), detail.data());
    }
    std::abort();
}

void silence_log() {
    set_log_sink([](const LogRecord&) {});
}

}  // namespace hintwell::fuzz
