// What Windows itself knows of Hintwell's shown main window, for the
// end-to-end run under Wine: its extended style and its display affinity.
//   window_probe.exe   prints "exstyle=0x... layered=0|1 affinity=0x..|error N|missing"
//                      and ends with 0, or with 1 when no such window is shown
#include <windows.h>

#include <cstdio>

namespace {

HWND found = nullptr;

BOOL CALLBACK check_window(HWND hwnd, LPARAM) {
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    if (IsWindowVisible(hwnd) && lstrcmpW(title, L"Hintwell") == 0) {
        found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main() {
    EnumWindows(check_window, 0);
    if (!found) {
        std::puts("no window");
        return 1;
    }
    const auto exstyle = static_cast<unsigned long long>(GetWindowLongPtrW(found, GWL_EXSTYLE));
    std::printf("exstyle=0x%08llx layered=%d ", exstyle, (exstyle & WS_EX_LAYERED) ? 1 : 0);
    using GetAffinity = BOOL(WINAPI*)(HWND, DWORD*);
    const auto get = reinterpret_cast<GetAffinity>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetWindowDisplayAffinity")));
    DWORD affinity = 0;
    if (!get) {
        std::puts("affinity=missing");
    } else if (!get(found, &affinity)) {
        std::printf("affinity=error %lu\n", GetLastError());
    } else {
        std::printf("affinity=0x%02lx\n", affinity);
    }
    return 0;
}
