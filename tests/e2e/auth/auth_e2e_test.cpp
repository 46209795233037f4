// The real hintwell executable, started with a token, against a stand-in
// service process: the session is checked at start and the account line shows
// who is signed in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace hintwell::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* TOKEN = "e2e-standin-token-3b9d";

fs::path artifacts_dir() {
    const fs::path dir = fs::path(HINTWELL_BINARY_DIR).parent_path() / "artifacts";
    fs::create_directories(dir);
    return dir;
}

// A child process with its standard output and error read line by line.
class Child {
  public:
    Child(std::vector<std::string> argv,
          const std::map<std::string, std::optional<std::string>>& env = {}) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [key, value] : env) {
            if (value)
                merged[key] = *value;
            else
                merged.erase(key);
        }
        std::vector<std::string> env_strings;
        for (const auto& [key, value] : merged)
            env_strings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);

        int out[2];
        int err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1]})
                close(fd);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        readers_[0] = std::thread([this, fd = out[0]] { read_lines(fd, out_); });
        readers_[1] = std::thread([this, fd = err[0]] { read_lines(fd, err_); });
    }

    ~Child() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
        for (auto& r : readers_) {
            if (r.joinable())
                r.join();
        }
    }

    pid_t pid() const { return pid_; }
    int exit_code() const { return exit_code_; }

    std::vector<std::string> out_lines() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::vector<std::string> err_lines() const {
        std::lock_guard lock(mutex_);
        return err_;
    }
    bool err_contains(const std::string& needle) const {
        for (const auto& line : err_lines()) {
            if (line.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

    bool wait_exit(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    void read_lines(int fd, std::vector<std::string>& lines) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        close(fd);
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    std::array<std::thread, 2> readers_;
    mutable std::mutex mutex_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
};

template <class F>
bool eventually(F condition, Clock::duration limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Runs a command and returns its standard output and exit code.
std::pair<std::string, int> capture(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {output, -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class AuthE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display (run inside scripts/test-env.sh)";
    }
    TempHome home_;
};

TEST_F(AuthE2E, TokenFromTheEnvironmentIsCheckedAndTheAccountLineShowsCredits) {
    Child service({HINTWELL_STANDIN_EXE, "--port", "0", "--token", TOKEN});
    ASSERT_TRUE(eventually([&] { return !service.out_lines().empty(); }))
        << "the stand-in did not print its address";
    const std::string url = service.out_lines().front();
    ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << url;

    Child program({HINTWELL_EXE}, {{"QT_QPA_PLATFORM", "xcb"},
                                   {"HINTWELL_API_BASE", url},
                                   {"API_BASE", std::nullopt},
                                   {"HINTWELL_BEARER_TOKEN", TOKEN},
                                   {"WEB_SESSION_TOKEN", std::nullopt},
                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});

    // The settings come after the account and the models.
    ASSERT_TRUE(eventually([&] { return service.err_contains("GET /api/hintwell/settings 200"); }))
        << "the window never loaded its settings";
    std::vector<std::string> calls;
    for (const auto& line : service.err_lines()) {
        if (line.rfind("GET ", 0) == 0)
            calls.push_back(line);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/auth/me 200", "GET /api/hintwell/models 200",
                                               "GET /api/hintwell/settings 200"}));

    // The line reads "Вход: сессия активна" until the restored account reaches
    // the GUI thread, so wait for the chat id rather than the first "Вход:".
    const std::string dir = std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/";
    const auto [account, found] = capture("/usr/bin/python3 '" + dir + "auth/read_label.py' " +
                                          std::to_string(program.pid()) + " 'Вход: ID' 30");
    ASSERT_EQ(found, 0) << "no account line";
    EXPECT_EQ(account, "Вход: ID 100200300 · 150 кред.");

    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it paint
    const fs::path shot = artifacts_dir() / "signed_in.png";
    fs::remove(shot);
    capture("import -window root -crop 520x580+30+70 +repage '" + shot.string() + "'");
    EXPECT_TRUE(fs::exists(shot));

    ASSERT_EQ(capture("/usr/bin/python3 '" + dir + "app/press_button.py' " +
                      std::to_string(program.pid()) + " 'Выход' 20")
                  .second,
              0);
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(5)));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_FALSE(program.err_contains(TOKEN)) << "the token reached the process log";
    if (HasFailure()) {
        for (const auto& line : program.err_lines())
            std::fprintf(stderr, "  hintwell| %s\n", line.c_str());
    }
}

}  // namespace
}  // namespace hintwell::test
