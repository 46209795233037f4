#include "platform/display_affinity.h"

#include <windows.h>

#include <string>

#include "common/log.h"
#include "common/text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

using SetAffinityFn = BOOL(WINAPI*)(HWND, DWORD);

// Looked up at run time: older Windows versions lack the function.
SetAffinityFn set_affinity_function() {
    static const SetAffinityFn fn = [] {
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        if (!user32)
            user32 = LoadLibraryW(L"user32.dll");
        if (!user32)
            return SetAffinityFn{nullptr};
        // Through void(*)(): the one function type that casts to any other without a warning.
        return reinterpret_cast<SetAffinityFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(user32, "SetWindowDisplayAffinity")));
    }();
    return fn;
}

}  // namespace

bool _set_exclude_from_capture(std::uintptr_t hwnd, bool enabled) {
    if (hwnd == 0)
        return false;
    try {
        const SetAffinityFn fn = set_affinity_function();
        if (!fn)
            throw std::runtime_error("SetWindowDisplayAffinity is not available in user32");
        const DWORD affinity = enabled ? _WDA_EXCLUDEFROMCAPTURE : _WDA_NONE;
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
