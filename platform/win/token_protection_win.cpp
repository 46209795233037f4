// DPAPI for the current user: only this Windows account on this computer can
// turn the stored blob back into the token.
#include "platform/token_protection.h"

#include <windows.h>
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include "common/base64.h"
#include "common/win32.h"

namespace hintwell {
namespace {

std::string last_error_text() {
    return win32_error_text(GetLastError());
}

std::string take_blob(DATA_BLOB& blob) {
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

}  // namespace

std::string protect_token(std::string_view token) {
    DATA_BLOB in{static_cast<DWORD>(token.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        throw TokenProtectionError(last_error_text());
    }
    return base64_encode(take_blob(out));
}

std::string unprotect_token(std::string_view protected_base64) {
    const auto bytes = base64_decode(protected_base64);
    if (!bytes)
        throw TokenProtectionError("token_protected is not Base64");
    DATA_BLOB in{static_cast<DWORD>(bytes->size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(bytes->data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        throw TokenProtectionError(last_error_text());
    }
    return take_blob(out);
}

// The blob carries everything; nothing lives outside the file.
void forget_protected_token(std::string_view) noexcept {}

}  // namespace hintwell
