// No system-wide capture exclusion outside Windows: the setting is never applied.
#include "platform/display_affinity.h"

namespace hintwell {

bool _set_exclude_from_capture(std::uintptr_t /*hwnd*/, bool /*enabled*/) {
    return false;
}

bool can_prevent_screen_capture() {
    return false;
}

DisplayAffinityCalls DisplayAffinityCalls::system() {
    DisplayAffinityCalls calls;
    calls.available = [] { return false; };
    return calls;
}

void round_window_corners(std::uintptr_t /*hwnd*/) {}

}  // namespace hintwell
