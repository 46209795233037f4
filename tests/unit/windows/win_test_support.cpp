/*
 * Shared helpers for tests on Windows: one tells Wine from the real system, one checks the
 * byte-level shape of a written JSON file, and one keeps a file open so that other code meets a
 * sharing conflict.
 */
#include "win_test_support.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/test_support.h"

namespace hintwell::test {

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void expect_crlf_json_file(const std::filesystem::path& file) {
    SCOPED_TRACE(path_text(file));
    const std::string text = read_text(file);
    // ASSERT leaves the function here, so text.back() below never runs on an empty string.
    ASSERT_FALSE(text.empty()) << "missing or empty";
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    std::size_t line_ends = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line_ends;
            // Testing i > 0 first makes an LF at byte 0 fail instead of reading before the text.
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
        } else if (text[i] == '\r') {
            EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
        }
    }
    EXPECT_GT(line_ends, 0u);
    EXPECT_EQ(text.back(), '}');
}

FileHold::FileHold(const std::filesystem::path& file)
    : handle_(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}

void FileHold::release() {
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    // Marks the handle as closed, so the destructor after an explicit release() does nothing.
    handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace hintwell::test
