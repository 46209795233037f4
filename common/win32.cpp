/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into UTF-8 messages and looks up
 * system functions at run time. The error category delegates to the error text function, which
 * fetches the system's wide text and passes it through the conversion to UTF-8.
 */
#include "common/win32.h"

#include <windows.h>

#include <string>

namespace hintwell {

std::wstring utf8_to_wide(std::string_view text) {
    // The API treats a zero length as an error, so empty text never reaches it.
    if (text.empty())
        return {};
    // This first call only measures. As the length is passed explicitly, n counts no terminating
    // null.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

std::string win32_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast; LocalFree must release it after the copy.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    const std::string number = "(" + std::to_string(code) + ")";
    return text.empty() ? "Windows error " + number : wide_to_utf8(text) + " " + number;
}

SystemFunction system_function(const wchar_t* module, const char* name) {
    // A module loaded here is not freed again, so the function pointer taken from it stays valid.
    HMODULE handle = GetModuleHandleW(module);
    if (!handle)
        handle = LoadLibraryW(module);
    if (!handle)
        return nullptr;
    return reinterpret_cast<SystemFunction>(GetProcAddress(handle, name));
}

const std::error_category& win32_category() {
    class Category final : public std::error_category {
      public:
        const char* name() const noexcept override { return "win32"; }
        std::string message(int code) const override {
            return win32_error_text(static_cast<unsigned long>(code));
        }
    };
    // Error codes compare categories by address, so there must be a single instance.
    static const Category category;
    return category;
}

}  // namespace hintwell
