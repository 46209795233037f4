// Linux: an flock()ed file as the lock, a Unix socket as the channel, both in
// the user's private runtime folder.
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "platform/thread_name.h"

namespace hintwell {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a connected peer may take to send its line.
constexpr int REQUEST_READ_MS = 1000;
// Bounds what read_line collects, so a peer that sends no newline cannot make the line grow
// further.
constexpr std::size_t REQUEST_MAX_BYTES = 64;

std::string fnv1a_hex(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen digits and the terminating zero fill the 17 bytes exactly. Zero padding keeps the
    // length fixed, so a hash of 0x1f still gives 16 characters.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// Reads errno when called, so nothing that could change errno may come between the failed call and
// this one.
std::system_error system_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit too, hence >=: with the 108 bytes Linux gives sun_path, a
    // path of 107 bytes is accepted and one of 108 refused rather than cut.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits until fd is readable or `ms` have passed; false on time-out or error.
bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR)
            continue;
        // A hang-up also counts as readable; the recv that follows then returns 0 or an error,
        // which ends read_line.
        return n > 0;
    }
}

// Reads one line (up to the limit) within `ms`.
std::string read_line(int fd, int ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // A line may arrive in pieces, so the loop goes on until a newline, the limit, the deadline or
    // the end of the stream. What has come by then is returned even without a newline, and the
    // caller has to judge it.
    while (line.size() < REQUEST_MAX_BYTES && line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !wait_readable(fd, static_cast<int>(left)))
            break;
        char buffer[REQUEST_MAX_BYTES];
        // Asks only for what still fits: with 60 bytes held, at most 4 more are read.
        const ssize_t n = ::recv(fd, buffer, REQUEST_MAX_BYTES - line.size(), 0);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // send may take just a part, so the rest is offered again. MSG_NOSIGNAL turns a peer that
        // has gone into an error return; without it SIGPIPE could end the whole program.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Both names carry a hash of the state folder, so copies with different state folders do not block
// each other even in one runtime folder. Normalising is purely textual: "/a/./b" and "/a/b" give
// the same names, while a symbolic link to the same folder gives others.
InstanceNames instance_names(const fs::path& state_dir) {
    fs::path dir = state_dir;
    if (const auto runtime = get_env_nonempty("XDG_RUNTIME_DIR")) {
        std::error_code ec;
        // A relative or missing runtime folder is passed over, and the files then go into the
        // state folder.
        if (fs::path(*runtime).is_absolute() && fs::is_directory(*runtime, ec))
            dir = *runtime;
    }
    const std::string stem = "hintwell-" + fnv1a_hex(state_dir.lexically_normal().string());
    return {(dir / (stem + ".lock")).string(), (dir / (stem + ".sock")).string()};
}

InstanceLock::InstanceLock(const std::string& name) {
    // With O_CLOEXEC a program started from here does not inherit the descriptor; an inherited one
    // would keep the lock held after this process ended.
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = name + ": " + std::strerror(errno);
        return;
    }
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // Somebody else holding the lock is an answer, not an error: owned_ becomes false and
        // error_ stays unset. Other failures fill error_ and leave owned_ alone, so callers need
        // to look at both.
        if (errno == EWOULDBLOCK)
            owned_ = false;
        else
            error_ = name + ": " + std::strerror(errno);
        break;
    }
}

InstanceLock::~InstanceLock() {
    // The file itself stays on disk. Were it deleted, a copy that had already opened it and one
    // that created it anew could each lock a different file.
    if (fd_ >= 0)
        ::close(fd_);  // drops the lock
}

// Tries about every 50 ms until a reply starting with "ok" comes or the limit is reached; at least
// one attempt is made even with a limit of zero. A handler that throws sends no "ok", so the same
// request may reach it several times.
bool send_instance_request(const std::string& channel, InstanceRequest request,
                           std::chrono::milliseconds limit) {
    sockaddr_un address;
    if (!fill_address(channel, address))
        return false;
    const auto deadline = Clock::now() + limit;
    const std::string line = std::string(instance_request_text(request)) + "\n";
    for (;;) {
        // Only a socket of this user: another user's file in its place is no Hintwell of ours.
        struct stat info {};
        // lstat does not follow a symbolic link, so a link put at this path is not taken for a
        // socket.
        const bool ours = ::lstat(channel.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                          info.st_uid == getuid();
        if (ours) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                bool answered = false;
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                        0 &&
                    send_all(fd, line)) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - Clock::now())
                                          .count();
                    // At least 1 ms is allowed, so a reply that is already there is still read
                    // when the deadline has just passed.
                    answered = read_line(fd, static_cast<int>(std::max<long long>(left, 1)))
                                   .starts_with("ok");
                }
                ::close(fd);
                if (answered)
                    return true;
            }
        }
        // The other copy may hold the lock but not listen yet.
        if (Clock::now() + std::chrono::milliseconds(50) >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Used by the server thread through a reference, so it has to outlive that thread; the destructor
// joins before any of it goes away.
struct InstanceServer::State {
    std::string path;
    Handler handler;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    void serve_one(int fd) const {
        // The folder is the user's own; the peer's credentials say so once more.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid())
            return;
        const auto request = parse_instance_request(read_line(fd, REQUEST_READ_MS));
        if (!request)
            return;
        // Runs on the server thread, and later peers wait in the listen queue meanwhile. The "ok"
        // follows only when the handler has returned, so the sender's true means the request was
        // handled.
        handler(*request);
        send_all(fd, "ok\n");
    }

    void run() const {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before accepting, so a stop wins over a peer that is waiting at the same
            // moment.
            if (fds[1].revents)
                return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            try {
                serve_one(fd);
            } catch (...) {
                // A handler that failed loses that one request only.
            }
            ::close(fd);
        }
    }
};

InstanceServer::InstanceServer(const std::string& channel, Handler handler)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.path = channel;
    s.handler = std::move(handler);
    sockaddr_un address;
    if (!fill_address(channel, address))
        throw std::system_error(ENAMETOOLONG, std::generic_category(), channel);
    s.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0)
        throw system_error("socket");
    // Left by a copy that crashed: the lock is ours, so nobody listens there.
    ::unlink(channel.c_str());
    // Created for this user alone.
    const mode_t old_mask = ::umask(0077);
    const int bound =
        ::bind(s.listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept at once, because the calls below may overwrite errno before it is reported.
    const int bind_errno = errno;
    ::umask(old_mask);
    // The checks stop at the first failure, so errno still belongs to the call that failed, except
    // for bind, whose code was saved above.
    if (bound != 0 || ::listen(s.listen_fd, 8) != 0 || ::pipe2(s.wake, O_CLOEXEC) != 0) {
        const int code = bound != 0 ? bind_errno : errno;
        ::close(s.listen_fd);
        throw std::system_error(code, std::generic_category(), channel);
    }
    s.thread = std::thread([&s] {
        set_current_thread_name("instance-channel");
        s.run();
    });
}

InstanceServer::~InstanceServer() {
    State& s = *state_;
    const char byte = 0;
    // One byte in the pipe ends the poll in run, which otherwise waits without a time limit.
    while (::write(s.wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The descriptors may be closed only after this, or the thread could poll a closed or reused
    // number. The join also waits for a running handler, so the server must not be destroyed from
    // inside its own handler.
    s.thread.join();
    ::close(s.listen_fd);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    ::unlink(s.path.c_str());
}

}  // namespace hintwell
