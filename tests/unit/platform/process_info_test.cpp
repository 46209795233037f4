// The program's own folder and thread names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/program_dir.h"
#include "platform/thread_name.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace hintwell {
namespace {

TEST(ProgramDir, IsTheFolderOfThisTestProgram) {
#if defined(_WIN32)
    // Tied to the name of the test binary: renaming that target means changing it here as well.
    const char* name = "platform_unit_tests.exe";
#else
    const char* name = "platform_unit_tests";
#endif
    EXPECT_TRUE(std::filesystem::is_regular_file(program_dir() / name)) << program_dir();
}

#if defined(__linux__)
std::string own_thread_name() {
    // Asks the kernel and not the setter's own code. The path names the calling thread, so this
    // has to run on the thread that was just named.
    std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadName, NamesTheCallingThreadWithinTheKernelsLimit) {
    const struct {
        const char* given;
        const char* kept;
    } cases[] = {
        {"stt-utterance", "stt-utterance"},
        {"loopback-collector", "loopback-collec"},  // 15 bytes; a longer name is not refused
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string seen;
        // A fresh thread per case leaves the test runner's name alone. On Linux it starts with its
        // creator's name, so the empty case shows that an empty name is really set.
        std::thread([&] {
            set_current_thread_name(c.given);
            seen = own_thread_name();
        }).join();
        EXPECT_EQ(seen, c.kept) << c.given;
    }
}
#else
TEST(ThreadName, NamingNeverFails) {
    std::thread([] { set_current_thread_name("stt-utterance"); }).join();
}
#endif

}  // namespace
}  // namespace hintwell
