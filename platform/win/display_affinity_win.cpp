#include "platform/display_affinity.h"

#include <windows.h>

#include <string>

#include "common/log.h"
#include "common/text.h"
#include "common/win32.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// SetWindowDisplayAffinity's values: shown normally, or left out of capture.
constexpr DWORD AFFINITY_NONE = 0x00;
constexpr DWORD AFFINITY_EXCLUDE_FROM_CAPTURE = 0x11;

using SetAffinityFn = BOOL(WINAPI*)(HWND, DWORD);

// Looked up at run time: older Windows versions lack the function.
SetAffinityFn set_affinity_function() {
    static const auto fn =
        system_function<SetAffinityFn>(L"user32.dll", "SetWindowDisplayAffinity");
    return fn;
}

}  // namespace

bool can_prevent_screen_capture() {
    return set_affinity_function() != nullptr;
}

bool _set_exclude_from_capture(std::uintptr_t hwnd, bool enabled) {
    if (hwnd == 0)
        return false;
    try {
        const SetAffinityFn fn = set_affinity_function();
        if (!fn)
            throw std::runtime_error("SetWindowDisplayAffinity is not available in user32");
        const DWORD affinity = enabled ? AFFINITY_EXCLUDE_FROM_CAPTURE : AFFINITY_NONE;
        if (fn(reinterpret_cast<HWND>(hwnd), affinity) != 0)
            return true;
        logger.info(format_s("SetWindowDisplayAffinity failed hwnd=%s enabled=%s",
                             {std::to_string(hwnd), enabled ? "True" : "False"}));
        return false;
    } catch (...) {
        logger.exception("SetWindowDisplayAffinity error");
        return false;
    }
}

}  // namespace hintwell
