// A sound server that takes connections on its socket and never answers, as
// a hung PulseAudio does: point PULSE_SERVER at unix:{path()}. POSIX only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace hintwell::test {

class HungSoundServer {
  public:
    HungSoundServer() : dir_(make_temp_dir("hintwell-hung-pulse")) {
        path_ = (dir_ / "native").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0)
                    return;
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
                ++connections_;
            }
        });
    }
    ~HungSoundServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : clients_)
            ::close(c);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    HungSoundServer(const HungSoundServer&) = delete;
    HungSoundServer& operator=(const HungSoundServer&) = delete;

    // For PULSE_SERVER.
    std::string address() const { return "unix:" + path_; }
    // Connections taken so far (none of them ever answered).
    int connections() const { return connections_.load(); }

  private:
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::atomic<int> connections_{0};
};

}  // namespace hintwell::test
