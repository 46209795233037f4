// Leaving a window out of screen capture (Windows SetWindowDisplayAffinity).
#pragma once

#include <cstdint>

namespace hintwell {

// True when Windows accepted the setting. On other systems, or with hwnd 0,
// false without doing anything. Logs "SetWindowDisplayAffinity failed
// hwnd=%s enabled=%s" (INFO, overlay) when the call returns zero, and
// "SetWindowDisplayAffinity error" (ERROR) when it cannot be made.
bool _set_exclude_from_capture(std::uintptr_t hwnd, bool enabled);

// Whether this system can leave a window out of screen capture at all (the
// call exists: Windows 7 and later); false elsewhere.
bool can_prevent_screen_capture();

}  // namespace hintwell
