#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>
#include <string_view>

namespace hintwell::test {
namespace {

using Clock = std::chrono::steady_clock;

// Data on its way, released to the other side at `due`.
struct Held {
    Clock::time_point due;
    std::string bytes;
};

// Connects to the given port on the loopback address and returns the descriptor, or -1. Nagle's
// algorithm is turned off so that small writes are not held back on top of the relay's own delay.
int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// send() may take only part of the data, so this loops until all of it is handed over.
// MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE could end the test process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// "CONNECT host:port HTTP/1.1" up to the blank line; the port, else 0.
int connect_target(const std::string& head, std::string& target) {
    const std::string_view text(head);
    if (!text.starts_with("CONNECT "))
        return 0;
    // "CONNECT " is 8 characters long, so for "CONNECT localhost:8443 HTTP/1.1" the target is
    // "localhost:8443" and the result 8443. The target is filled in before the port is parsed, so
    // a target with a bad port is still reported to the caller.
    const auto end = text.find(' ', 8);
    if (end == std::string_view::npos)
        return 0;
    target = std::string(text.substr(8, end - 8));
    const auto colon = target.rfind(':');
    if (colon == std::string::npos)
        return 0;
    try {
        return std::stoi(target.substr(colon + 1));
    } catch (...) {
        return 0;
    }
}

}  // namespace

TcpRelay::TcpRelay(int target_port, std::chrono::milliseconds delay)
    : TcpRelay(target_port, delay, false) {}

// Port 0 is only a placeholder here: in proxy mode serve() takes the port from each CONNECT
// request.
std::unique_ptr<TcpRelay> TcpRelay::connect_proxy(std::chrono::milliseconds delay) {
    return std::unique_ptr<TcpRelay>(new TcpRelay(0, delay, true));
}

TcpRelay::TcpRelay(int target_port, std::chrono::milliseconds delay, bool proxy)
    : target_port_(target_port), delay_(delay), proxy_(proxy) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address has port 0, so the system picks a free one, and getsockname() writes it back for
    // port_.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is the only thread that adds to threads_, so it must be finished before the
    // list is walked below.
    acceptor_.join();
    ::close(listener_);
    for (std::thread& t : threads_)
        t.join();
}

std::string TcpRelay::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TcpRelay::tunnels() const {
    std::lock_guard lock(lock_);
    return tunnels_;
}

void TcpRelay::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++accepted_;
        // Counted before the thread starts, so the connection is already included when serve()
        // begins; the thread takes it off again once serve() has returned.
        ++open_;
        threads_.emplace_back([this, client] {
            serve(client);
            --open_;
        });
    }
}

void TcpRelay::serve(int client) {
    int upstream = -1;
    if (proxy_) {
        // The CONNECT head comes whole before anything else.
        std::string head;
        char buffer[1024];
        // The head ends at the blank line; the 8192-byte limit and the stop flag keep a client
        // that never sends one from holding the thread.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !stopping_) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string target;
        const int port = connect_target(head, target);
        {
            std::lock_guard lock(lock_);
            // Recorded before connecting, so refused tunnels are listed too, with an empty string
            // when the request was not a readable CONNECT.
            tunnels_.push_back(target);
        }
        // Only the port of the target is used. The host name is never resolved and the connection
        // goes to the loopback address, so a client may name a host that exists nowhere.
        upstream = port ? connect_local(port) : -1;
        if (upstream < 0 || !send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            if (upstream >= 0)
                ::close(upstream);
            ::close(client);
            return;
        }
    } else {
        upstream = connect_local(target_port_);
        if (upstream < 0) {
            ::close(client);
            return;
        }
    }

    // Nothing reaches the server before TCP's handshake would have ended.
    const auto handshake_done = Clock::now() + 2 * delay_;
    // Each queue is released from the front only, which keeps the bytes in the order they arrived.
    std::deque<Held> to_server;
    std::deque<Held> to_client;
    bool client_open = true;
    bool server_open = true;
    bool answered = false;  // the server has sent something on this connection
    bool dropping = false;  // the request in flight is to lose its answer
    char buffer[16384];
    while (!stopping_) {
        const auto now = Clock::now();
        // Release what is due.
        while (!to_server.empty() && to_server.front().due <= now) {
            if (!send_all(upstream, to_server.front().bytes))
                server_open = false;
            to_server.pop_front();
        }
        while (!to_client.empty() && to_client.front().due <= now) {
            if (!send_all(client, to_client.front().bytes))
                client_open = false;
            to_client.pop_front();
        }
        // One side gone and what it sent delivered: the other side goes too.
        if ((!client_open && to_server.empty()) || (!server_open && to_client.empty()))
            break;

        // Sleeps until the earliest queued data is due, but at most 50 ms. Rounding up matters:
        // 0.4 ms left becomes 1 ms, where rounding down would give 0 and make the loop spin.
        auto wait = std::chrono::milliseconds(50);
        for (const auto* queue : {&to_server, &to_client}) {
            if (!queue->empty()) {
                wait = std::min(
                    wait, std::chrono::ceil<std::chrono::milliseconds>(queue->front().due - now));
            }
        }
        // poll() ignores a negative descriptor, so a closed side stops being reported while data
        // still queued from it is delivered.
        pollfd fds[2] = {{client_open ? client : -1, POLLIN, 0},
                         {server_open ? upstream : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::max<long>(0, wait.count()))) <= 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                client_open = false;
            } else {
                // Only a connection that has already carried an answer qualifies, so what gets cut
                // is a reused connection. The exchange clears the flag as it reads it, so one
                // arming affects one connection.
                if (answered && drop_armed_.exchange(false))
                    dropping = true;
                // With a delay of 50 ms, data sent right after connecting waits for the 100 ms
                // handshake and then its own 50 ms, and so leaves 150 ms after the start. Later
                // data waits just 50 ms.
                to_server.push_back({std::max(Clock::now(), handshake_done) + delay_,
                                     std::string(buffer, static_cast<std::size_t>(n))});
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
            if (n <= 0) {
                server_open = false;
            } else if (dropping) {
                // The request was still passed on, so the server has handled it far enough to
                // reply, while the client sees the connection close without that reply.
                break;  // the server is answering: the connection dies now
            } else {
                answered = true;
                to_client.push_back(
                    {Clock::now() + delay_, std::string(buffer, static_cast<std::size_t>(n))});
            }
        }
    }
    ::close(upstream);
    ::close(client);
}

}  // namespace hintwell::test
