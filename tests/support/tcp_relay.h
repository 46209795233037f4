// A TCP relay on 127.0.0.1 in front of a local server, as a network would sit
// between the client and the service: every piece of data goes through after
// `delay` in each direction, and the first data of a new connection waits one
// round trip more, as for TCP's handshake; each connection is counted, and a
// kept connection can be made to die after it has carried a request.
// As a proxy it takes the target from the client's HTTP CONNECT instead, as a
// company's web proxy does for HTTPS, and takes every host name for this
// machine. POSIX only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hintwell::test {

class TcpRelay {
  public:
    // Relays every connection to 127.0.0.1:target_port.
    explicit TcpRelay(int target_port, std::chrono::milliseconds delay = {});
    // A CONNECT proxy: "CONNECT host:port" to that port of 127.0.0.1.
    static std::unique_ptr<TcpRelay> connect_proxy(std::chrono::milliseconds delay = {});
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme = "http") const;
    // Connections accepted so far, and those still open.
    int accepted() const { return accepted_.load(); }
    int open() const { return open_.load(); }
    // The CONNECT targets asked for, in order (proxy only).
    std::vector<std::string> tunnels() const;

    // The next request on a connection that has already carried an answer
    // reaches the server, which starts answering; the connection then closes
    // without a byte of that answer, as a kept connection that dies at the
    // worst moment.
    void drop_next_answer_on_kept_connection() { drop_armed_ = true; }

  private:
    TcpRelay(int target_port, std::chrono::milliseconds delay, bool proxy);
    void accept_loop();
    void serve(int client);

    int target_port_;
    std::chrono::milliseconds delay_;
    bool proxy_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drop_armed_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    mutable std::mutex lock_;
    std::vector<std::string> tunnels_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace hintwell::test
