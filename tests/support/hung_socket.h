// A sound server that has hung: a Unix socket that accepts every connection
// and then neither reads nor writes. Clients connect at once and wait for an
// answer that never comes, as with a PulseAudio server stuck in a module.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace hintwell::test {

class HungSocket {
  public:
    // Listens at `path`, which must not exist yet.
    explicit HungSocket(std::filesystem::path path);
    ~HungSocket();
    HungSocket(const HungSocket&) = delete;
    HungSocket& operator=(const HungSocket&) = delete;

    // The address for PULSE_SERVER.
    std::string pulse_address() const { return "unix:" + path_.string(); }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

  private:
    void accept_loop();

    std::filesystem::path path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // written to end the accept loop
    std::atomic<int> accepted_{0};
    std::vector<int> held_;  // accepted connections, closed at the end
    std::thread thread_;
};

}  // namespace hintwell::test
