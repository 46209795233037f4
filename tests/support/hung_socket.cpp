/*
 * Listens on a Unix socket and keeps each accepted connection open without ever reading from it or
 * writing to it. One thread polls the listener together with a pipe; a byte in the pipe ends the
 * loop. Only that thread touches the list of held descriptors until the destructor has joined it,
 * so the list needs no lock.
 */
#include "support/hung_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hintwell::test {

HungSocket::HungSocket(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path_.string();
    // The terminating zero has to fit as well, hence >= and not >.
    if (name.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + name);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        // The reason is taken first because close() may overwrite errno.
        const std::string reason = std::strerror(errno);
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        throw std::runtime_error("cannot listen at " + name + ": " + reason);
    }
    thread_ = std::thread([this] { accept_loop(); });
}

HungSocket::~HungSocket() {
    const char stop = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &stop, 1);
    thread_.join();
    for (int fd : held_)
        ::close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]})
        ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void HungSocket::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, so the loop simply polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                held_.push_back(fd);
                ++accepted_;
            }
        }
    }
}

}  // namespace hintwell::test
