// Environment values are UTF-8 inside the program and UTF-16 in Windows; a
// profile path with Cyrillic letters must survive both ways.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/env.h"

namespace hintwell {
namespace {

constexpr const char* kName = "HINTWELL_TEST_WIDE_ENV";
constexpr const wchar_t* kWideName = L"HINTWELL_TEST_WIDE_ENV";

std::optional<std::wstring> windows_value() {
    wchar_t buffer[8192];
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(kWideName, buffer, 8192);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
    return std::wstring(buffer, n);
}

TEST(EnvironmentWin, Utf8ValuesMeetTheWideEnvironment) {
    set_env(kName, "C:\\Users\\Иван Петров\\AppData\\Roaming");
    EXPECT_EQ(get_env(kName), "C:\\Users\\Иван Петров\\AppData\\Roaming");
    EXPECT_EQ(windows_value(),
              L"C:\\Users\\\u0418\u0432\u0430\u043d "
              L"\u041f\u0435\u0442\u0440\u043e\u0432\\AppData\\Roaming");
    // Libraries that read the C runtime's copy see the same text.
    const wchar_t* crt = _wgetenv(kWideName);
    ASSERT_NE(crt, nullptr);
    EXPECT_EQ(std::wstring(crt), *windows_value());

    // Set by someone else in the process through the wide API.
    SetEnvironmentVariableW(kWideName, L"\u00e9t\u00e9 \u2116 5");
    EXPECT_EQ(get_env(kName), "été № 5");

    // Longer than any first guess at a buffer.
    const std::string long_value(5000, 'x');
    set_env(kName, long_value);
    EXPECT_EQ(get_env(kName), long_value);
    unset_env(kName);
}

TEST(EnvironmentWin, EmptyIsNotUnset) {
    unset_env(kName);
    EXPECT_EQ(get_env(kName), std::nullopt);
    EXPECT_EQ(windows_value(), std::nullopt);

    set_env(kName, "");
    EXPECT_EQ(get_env(kName), "");
    EXPECT_EQ(get_env_nonempty(kName), std::nullopt);
    EXPECT_FALSE(set_env_if_unset(kName, "x")) << "an empty value is set";

    unset_env(kName);
    EXPECT_TRUE(set_env_if_unset(kName, "первое"));
    EXPECT_FALSE(set_env_if_unset(kName, "второе"));
    EXPECT_EQ(get_env(kName), "первое");
    unset_env(kName);
    EXPECT_EQ(_wgetenv(kWideName), nullptr);
}

}  // namespace
}  // namespace hintwell
