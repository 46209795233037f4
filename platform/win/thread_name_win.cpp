#include "platform/thread_name.h"

#include <windows.h>

#include <string>

#include "common/win32.h"

namespace hintwell {
namespace {

using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: Windows before 10 (1607) lacks the function.
SetDescriptionFn set_description_function() {
    static const auto fn =
        system_function<SetDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
    return fn;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
    const SetDescriptionFn fn = set_description_function();
    if (!fn)
        return;
    try {
        const std::wstring wide = utf8_to_wide(name);
        fn(GetCurrentThread(), wide.c_str());
    } catch (...) {
    }
}

}  // namespace hintwell
