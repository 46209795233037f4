// Points file descriptor 2 at a file for the lifetime of the object, so that
// whatever any part of the process writes to standard error is kept.
#pragma once

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace hintwell::test {

class StderrCapture {
  public:
    explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
#ifdef _WIN32
        saved_ = ::_dup(2);
        const int fd =
            ::_wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT | _O_BINARY,
                     _S_IREAD | _S_IWRITE);
        EXPECT_GE(fd, 0);
        ::_dup2(fd, 2);
        ::_close(fd);
#else
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
#endif
    }
    ~StderrCapture() {
        restore();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        std::fflush(stderr);
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
#ifdef _WIN32
        ::_dup2(saved_, 2);
        ::_close(saved_);
#else
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
#endif
        saved_ = -1;
    }

  private:
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace hintwell::test
