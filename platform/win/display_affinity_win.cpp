/*
 * Applies and reads the Windows display affinity that keeps a window out of screen captures, and
 * asks for rounded corners. The affinity, version and DWM functions are looked up by name on first
 * use and kept, so a system without one gets a false or empty result. DisplayAffinityCalls::system
 * packs the separate steps into callables that report details such as the error code, while
 * _set_exclude_from_capture goes straight to the call and leaves only a boolean and a log line.
 * Window handles travel as integers and become HWND just before each call.
 */
#include "platform/display_affinity.h"

#include <windows.h>

#include <optional>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "common/win32.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

using SetAffinityFn = BOOL(WINAPI*)(HWND, DWORD);
using GetAffinityFn = BOOL(WINAPI*)(HWND, DWORD*);
using DwmSetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// Looked up at run time: older Windows versions lack the function.
SetAffinityFn set_affinity_function() {
    static const auto fn =
        system_function<SetAffinityFn>(L"user32.dll", "SetWindowDisplayAffinity");
    return fn;
}

GetAffinityFn get_affinity_function() {
    static const auto fn =
        system_function<GetAffinityFn>(L"user32.dll", "GetWindowDisplayAffinity");
    return fn;
}

// The true build number: GetVersionEx answers what the manifest allows.
std::optional<std::uint32_t> build_number() {
    static const auto fn = system_function<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
    if (!fn)
        return std::nullopt;
    OSVERSIONINFOW info{};
    // RtlGetVersion needs the structure's size filled in beforehand; it returns 0 on success.
    info.dwOSVersionInfoSize = sizeof info;
    if (fn(&info) != 0)
        return std::nullopt;
    // Zero and nullopt differ: zero is a known version that is too old, nullopt means the version
    // could not be read.
    if (info.dwMajorVersion < 10)
        return 0;  // before Windows 10: no build has the exclusion
    return static_cast<std::uint32_t>(info.dwBuildNumber);
}

}  // namespace

DisplayAffinityCalls DisplayAffinityCalls::system() {
    DisplayAffinityCalls calls;
    // Tells only that the function exists; whether this Windows knows the exclusion value is a
    // matter for the build number.
    calls.available = [] { return set_affinity_function() != nullptr; };
    calls.build = [] { return build_number(); };
    calls.set = [](std::uintptr_t hwnd, std::uint32_t affinity, std::uint32_t& error) {
        const SetAffinityFn fn = set_affinity_function();
        if (!fn) {
            error = ERROR_PROC_NOT_FOUND;
            return false;
        }
        // Cleared first, so a code of 0 after a failure means the call set none, not that an older
        // error was picked up. error_text has its own wording for that case.
        SetLastError(0);
        if (fn(reinterpret_cast<HWND>(hwnd), affinity) != 0)
            return true;
        error = GetLastError();
        return false;
    };
    calls.get = [](std::uintptr_t hwnd, std::uint32_t& affinity) {
        const GetAffinityFn fn = get_affinity_function();
        DWORD value = 0;
        // On failure affinity is left untouched, so it may be read only after true.
        if (!fn || fn(reinterpret_cast<HWND>(hwnd), &value) == 0)
            return false;
        affinity = static_cast<std::uint32_t>(value);
        return true;
    };
    calls.layered = [](std::uintptr_t hwnd) {
        // A failed call returns 0 and so reads as not layered.
        return (GetWindowLongPtrW(reinterpret_cast<HWND>(hwnd), GWL_EXSTYLE) & WS_EX_LAYERED) != 0;
    };
    calls.error_text = [](std::uint32_t code) {
        // Wine's stub sets no error at all.
        return code == 0 ? std::string("Windows отказал без кода ошибки") : win32_error_text(code);
    };
    return calls;
}

void round_window_corners(std::uintptr_t hwnd) {
    // DWMWA_WINDOW_CORNER_PREFERENCE, DWMWCP_ROUND: Windows 11; older
    // systems refuse the attribute and keep square corners.
    constexpr DWORD CORNER_PREFERENCE = 33;
    constexpr DWORD ROUND = 2;
    static const auto fn =
        system_function<DwmSetAttributeFn>(L"dwmapi.dll", "DwmSetWindowAttribute");
    // The result is dropped on purpose: square corners are an acceptable outcome.
    if (fn && hwnd != 0)
        fn(reinterpret_cast<HWND>(hwnd), CORNER_PREFERENCE, &ROUND, sizeof ROUND);
}

bool can_prevent_screen_capture() {
    return set_affinity_function() != nullptr;
}

bool _set_exclude_from_capture(std::uintptr_t hwnd, bool enabled) {
    if (hwnd == 0)
        return false;
    // Whatever is thrown inside, the missing function included, is logged and becomes false, so
    // callers have a single failure path.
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
