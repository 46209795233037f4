// Windows-only helpers: UTF-8 <-> UTF-16 for the wide Win32 calls, and the
// system's own text for a Win32 error code. Built only on Windows.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>
#include <system_error>

namespace hintwell {

std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// FormatMessage's text for the code (GetLastError()), as UTF-8, without the
// trailing line break, followed by the code: "Access is denied. (5)".
std::string win32_error_text(unsigned long code);

// Like std::system_category() for Win32 codes, but its messages are UTF-8
// (the standard one may answer in the ANSI code page).
const std::error_category& win32_category();

// A function of a system DLL looked up at run time, null where this version
// of Windows lacks it: the program still starts there. Fn is the function's
// pointer type.
using SystemFunction = void (*)();
SystemFunction system_function(const wchar_t* module, const char* name);
template <class Fn>
Fn system_function(const wchar_t* module, const char* name) {
    // Through void(*)(): the one function type that casts to any other without a warning.
    return reinterpret_cast<Fn>(system_function(module, name));
}

}  // namespace hintwell

#endif
