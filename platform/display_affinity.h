// Leaving a window out of screen capture (Windows SetWindowDisplayAffinity).
#pragma once

#include <cstdint>

namespace hintwell {

inline constexpr unsigned _WDA_NONE = 0x00;
inline constexpr unsigned _WDA_EXCLUDEFROMCAPTURE = 0x11;

// True when Windows accepted the setting. On other systems, or with hwnd 0,
// false without doing anything. Logs "SetWindowDisplayAffinity failed
// hwnd=%s enabled=%s" (INFO, overlay) when the call returns zero, and
// "SetWindowDisplayAffinity error" (ERROR) when it cannot be made.
bool _set_exclude_from_capture(std::uintptr_t hwnd, bool enabled);

}  // namespace hintwell
