#include "platform/thread_name.h"

#include <windows.h>

#include <string>

#include "common/win32.h"

namespace hintwell {
namespace {

using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
    // Looked up at run time: Windows before 10 (1607) lacks the function.
    static const auto set_description =
        system_function<SetDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
    if (!set_description)
        return;
    try {
        const std::wstring wide = utf8_to_wide(name);
        set_description(GetCurrentThread(), wide.c_str());
    } catch (...) {
    }
}

}  // namespace hintwell
