// One running Hintwell per user. A lock that the system drops with the process
// (so a crash never leaves it behind) tells a new start whether another copy
// runs: a named mutex on Windows, where the installer looks for it too; a
// locked file elsewhere. A local channel (a named pipe on Windows, a Unix
// socket elsewhere) then carries one short request to the running copy: show
// the window (a second start) or quit (the installer).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hintwell {

struct InstanceNames {
    std::string lock;     // mutex name on Windows, a file's path elsewhere
    std::string channel;  // pipe name on Windows, a socket's path elsewhere
};

// This user's names. Windows: the mutex "Local\Hintwell" and the pipe
// "\\.\pipe\Hintwell-<USERNAME>" (the installer uses both). Elsewhere: files
// in XDG_RUNTIME_DIR (else in `state_dir`) named after `state_dir`, so that
// one copy runs per state directory.
InstanceNames instance_names(const std::filesystem::path& state_dir);

// Requests on the channel: one line each, answered with "ok".
enum class InstanceRequest { show, quit };
std::string_view instance_request_text(InstanceRequest request);  // "show", "quit"

class InstanceLock {
  public:
    // Tries once to take the lock. When the lock cannot be made at all (no
    // rights, a read-only folder) this copy counts as the only one: running
    // twice is better than not running.
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool owned() const { return owned_; }
    // Empty, or why the lock could not be made.
    const std::string& error() const { return error_; }

  private:
    bool owned_ = true;
    std::string error_;
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Sends the request to the copy that listens on `channel` and waits for its
// answer, trying again while that copy may still be starting. True when it
// answered within `limit`.
bool send_instance_request(const std::string& channel, InstanceRequest request,
                           std::chrono::milliseconds limit);

// Listens on `channel` on a thread of its own and calls `handler` there for
// each request of this user; the handler must only hand the request on (to
// the GUI thread). The caller owns the lock, so a channel left by a crashed
// copy is taken over. Throws std::system_error when it cannot listen.
class InstanceServer {
  public:
    using Handler = std::function<void(InstanceRequest)>;
    InstanceServer(const std::string& channel, Handler handler);
    ~InstanceServer();  // stops listening and joins its thread
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// A request line as received: the request, or nothing for anything else.
std::optional<InstanceRequest> parse_instance_request(std::string_view line);

}  // namespace hintwell
