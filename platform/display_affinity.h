// Leaving a window out of screen capture (Windows SetWindowDisplayAffinity).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hintwell {

// True when Windows accepted the setting. On other systems, or with hwnd 0,
// false without doing anything. Logs "SetWindowDisplayAffinity failed
// hwnd=%s enabled=%s" (INFO, overlay) when the call returns zero, and
// "SetWindowDisplayAffinity error" (ERROR) when it cannot be made.
bool _set_exclude_from_capture(std::uintptr_t hwnd, bool enabled);

// Whether this system can leave a window out of screen capture at all (the
// call exists: Windows 7 and later); false elsewhere.
bool can_prevent_screen_capture();

// The display-affinity values and the first build that leaves a window out
// of capture (Windows 10 2004); before it, only WDA_MONITOR exists, which
// shows the window as a black rectangle in a capture.
inline constexpr std::uint32_t AFFINITY_NONE = 0x00;
inline constexpr std::uint32_t AFFINITY_MONITOR = 0x01;
inline constexpr std::uint32_t AFFINITY_EXCLUDE_FROM_CAPTURE = 0x11;
inline constexpr std::uint32_t EXCLUDE_FROM_CAPTURE_BUILD = 19041;

// The user32 calls that the exclusion needs, as functions so that tests can
// play Windows versions and failures that no machine here has.
struct DisplayAffinityCalls {
    std::function<bool()> available;                      // the function exists
    std::function<std::optional<std::uint32_t>()> build;  // Windows build number
    // SetWindowDisplayAffinity; on failure the error code (GetLastError).
    std::function<bool(std::uintptr_t hwnd, std::uint32_t affinity, std::uint32_t& error)> set;
    // GetWindowDisplayAffinity; false when it fails or is missing.
    std::function<bool(std::uintptr_t hwnd, std::uint32_t& affinity)> get;
    std::function<bool(std::uintptr_t hwnd)> layered;  // WS_EX_LAYERED
    std::function<std::string(std::uint32_t error)> error_text;

    // The system's own (unavailable everywhere outside Windows).
    static DisplayAffinityCalls system();
};

enum class CaptureExclusion {
    off,          // shown in captures, as the user chose
    excluded,     // left out of captures
    black_box,    // WDA_MONITOR: a black rectangle in captures (before build 19041)
    failed,       // Windows refused, or did not keep the setting
    unavailable,  // no such call on this system
};

struct CaptureExclusionResult {
    CaptureExclusion state = CaptureExclusion::unavailable;
    std::uint32_t affinity = AFFINITY_NONE;  // the value asked for
    // Refused on a layered (translucent) window: draw the window opaque,
    // without the layered style, and apply again.
    bool redraw_opaque = false;
    std::string error;  // what Windows said, for `failed`
};

// Sets the window's affinity as `enabled` asks and reads it back. A failure
// on a layered window asks for the opaque redraw when `may_redraw` (the
// caller has not done it yet). Logs a failure at WARNING on `overlay`.
CaptureExclusionResult apply_capture_exclusion(const DisplayAffinityCalls& calls,
                                               std::uintptr_t hwnd, bool enabled, bool may_redraw);

// The state as the user reads it: "Скрытие от показа экрана: вкл", and so on.
std::string capture_exclusion_text(const CaptureExclusionResult& result);

// Rounds the corners of an opaque frameless window where the system does
// (Windows 11); nothing elsewhere.
void round_window_corners(std::uintptr_t hwnd);

}  // namespace hintwell
