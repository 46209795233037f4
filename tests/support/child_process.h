// A child program for the end-to-end tests: started with a chosen
// environment, its standard output and error read line by line (each line
// stamped with when it arrived), stopped with SIGTERM and then SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hintwell::test {

class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;
    // Variables to set; nullopt removes one from the inherited environment.
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Line {
        std::string text;
        Clock::time_point at;
    };

    ChildProcess(std::vector<std::string> argv, const Env& env = {});
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    bool exited() const { return exited_; }
    // The exit status, or 128 + the signal that ended it; -1 while running.
    int exit_code() const { return exit_code_; }

    // Waits for the program to end, and then for the lines it wrote to be
    // read; false on time-out.
    bool wait_exit(Clock::duration limit);
    bool alive() { return !wait_exit(Clock::duration::zero()); }
    // SIGTERM, then SIGKILL if it has not ended within 5 s; then waits until
    // every line it wrote has been read.
    void stop();

    std::vector<Line> out() const;
    std::vector<Line> err() const;
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
    bool err_contains(const std::string& needle) const;

  private:
    void read_lines(int fd, std::vector<Line>& into);
    // Until both pipes are read to their end (bounded: a program it started
    // may still hold them).
    void wait_for_readers();

    pid_t pid_ = -1;
    Clock::time_point started_;
    bool exited_ = false;
    int exit_code_ = -1;
    std::vector<std::thread> readers_;
    mutable std::mutex mutex_;
    std::condition_variable read_all_;
    int readers_done_ = 0;
    std::vector<Line> out_;
    std::vector<Line> err_;
};

// Runs a shell command; its standard output without the last line break, and
// its exit code (-1 when it could not run or did not exit).
std::pair<std::string, int> command_output(const std::string& command);

}  // namespace hintwell::test
