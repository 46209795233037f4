/*
 * Starts a program with a merged environment and collects its output through two pipes. The
 * constructor forks, then leaves one reader thread on each pipe; they split the bytes into
 * time-stamped lines under the shared mutex, and the accessors hand out copies taken under the
 * same lock. The exit is noticed only when wait_exit() polls for it, directly or through stop(),
 * so the stored exit state does not change by itself. The destructor calls stop(), which joins the
 * readers before the members they write to go away.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace hintwell::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const Env& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Overrides come after the inherited entries, so a given value replaces the inherited one and
    // nullopt removes it.
    for (const auto& [key, value] : env) {
        if (value)
            merged[key] = *value;
        else
            merged.erase(key);
    }
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : merged)
        env_strings.push_back(key + "=" + value);
    // These pointers refer into env_strings and argv, which must not change or go away before
    // execve(). Everything is built before the fork, so the child itself only makes plain system
    // calls.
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
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe(err) != 0) {
        // A throwing constructor runs no destructor, so the first pipe is closed by hand.
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        // execve() does not search PATH, so argv[0] has to be a path. It returns only on failure,
        // which then shows up as exit code 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // While the parent kept a write end open, the readers would never see the end of the pipe.
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, err_); });
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Once the child has been reaped its pid may be reused, so this flag keeps later calls
        // from waiting for it or signalling it again.
        if (exited_)
            return true;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Its last lines may still be in the pipes.
            wait_for_readers();
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
    for (auto& r : readers_) {
        if (r.joinable())
            r.join();
    }
}

void ChildProcess::wait_for_readers() {
    std::unique_lock lock(mutex_);
    read_all_.wait_for(lock, std::chrono::seconds(5),
                       [&] { return readers_done_ == static_cast<int>(readers_.size()); });
}

std::vector<ChildProcess::Line> ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<ChildProcess::Line> ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<std::string> ChildProcess::out_lines() const {
    std::vector<std::string> texts;
    for (auto& line : out())
        texts.push_back(std::move(line.text));
    return texts;
}

std::vector<std::string> ChildProcess::err_lines() const {
    std::vector<std::string> texts;
    for (auto& line : err())
        texts.push_back(std::move(line.text));
    return texts;
}

bool ChildProcess::err_contains(const std::string& needle) const {
    for (const auto& line : err()) {
        if (line.text.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

void ChildProcess::read_lines(int fd, std::vector<Line>& into) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may bring several lines or part of one: "a\nb" stores "a" and keeps "b" until
        // its line break arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            into.push_back({pending.substr(0, nl), now});
            pending.erase(0, nl + 1);
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ++readers_done_;
    read_all_.notify_all();
}

std::pair<std::string, int> command_output(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {output, -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    // Strips every trailing line break, so "x\n\n" comes back as "x".
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace hintwell::test
