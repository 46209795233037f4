// Helpers of the Win32 suites.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace hintwell::test {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine();

// Every line break is CRLF, there is no byte-order mark and nothing follows
// the closing brace.
void expect_crlf_json_file(const std::filesystem::path& file);

// Holds a file open the way another program might: readable by others, but
// neither writable nor replaceable (no FILE_SHARE_DELETE) until closed.
class FileHold {
  public:
    explicit FileHold(const std::filesystem::path& file);
    ~FileHold() { release(); }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release();

  private:
    HANDLE handle_;
};

}  // namespace hintwell::test
