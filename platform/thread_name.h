// Names the calling thread, so debuggers, profilers and /proc show what each
// worker is ("stt-utterance", "loopback-collector").
#pragma once

#include <string_view>

namespace hintwell {

// Linux keeps the first 15 bytes of the name; Windows 10 (1607) and later
// keep it whole and older ones ignore it. Failures are ignored: a name is
// only a help for whoever looks.
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace hintwell
