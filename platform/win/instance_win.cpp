// Windows: a named mutex as the lock (the installer looks for it before it
// replaces the program's files) and a named pipe as the channel.
#include "platform/instance.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/win32.h"
#include "platform/thread_name.h"

namespace hintwell {
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD REQUEST_READ_MS = 1000;
constexpr DWORD REQUEST_MAX_BYTES = 64;

long long ms_left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Reads one line (up to the limit) within `ms`. Pipes have no read time-out
// of their own without overlapped I/O: what is there is peeked first.
std::string read_line(HANDLE pipe, long long ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (line.size() < REQUEST_MAX_BYTES && line.find('\n') == std::string::npos) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            break;
        if (available == 0) {
            if (ms_left(deadline) <= 0)
                break;
            Sleep(5);
            continue;
        }
        char buffer[REQUEST_MAX_BYTES];
        DWORD n = 0;
        const DWORD want = std::min<DWORD>(available, REQUEST_MAX_BYTES - line.size());
        if (!ReadFile(pipe, buffer, want, &n, nullptr) || n == 0)
            break;
        line.append(buffer, n);
    }
    return line;
}

bool write_all(HANDLE pipe, std::string_view text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

HANDLE create_pipe(const std::wstring& name, bool first) {
    // Not reachable from other computers; the first instance fails when
    // another program already made a pipe of this name.
    return CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        REQUEST_MAX_BYTES, REQUEST_MAX_BYTES, 0, nullptr);
}

}  // namespace

InstanceNames instance_names(const std::filesystem::path& /*state_dir*/) {
    // Named as the installer can name them: a pipe name is visible to every
    // session, so it carries the user's name; the mutex lives in the session.
    return {"Local\\Hintwell", "\\\\.\\pipe\\Hintwell-" + get_env("USERNAME").value_or("")};
}

InstanceLock::InstanceLock(const std::string& name) {
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, utf8_to_wide(name).c_str());
    const DWORD error = GetLastError();
    if (!mutex) {
        // ERROR_ACCESS_DENIED: a mutex of that name made by another account
        // with a stricter ACL, which counts as another copy running.
        if (error == ERROR_ACCESS_DENIED)
            owned_ = false;
        else
            error_ = name + ": " + win32_error_text(error);
        return;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        owned_ = false;
        return;
    }
    handle_ = mutex;
}

InstanceLock::~InstanceLock() {
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
}

bool send_instance_request(const std::string& channel, InstanceRequest request,
                           std::chrono::milliseconds limit) {
    const std::wstring name = utf8_to_wide(channel);
    const auto deadline = Clock::now() + limit;
    const std::string line = std::string(instance_request_text(request)) + "\n";
    if (request == InstanceRequest::show) {
        // The running copy may then bring its window to the front: Windows
        // lets only the program in the foreground hand that right on.
        using AllowFn = BOOL(WINAPI*)(DWORD);
        if (const auto allow =
                system_function<AllowFn>(L"user32.dll", "AllowSetForegroundWindow"))
            allow(ASFW_ANY);
    }
    for (;;) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            const bool answered = write_all(pipe, line) &&
                                  read_line(pipe, std::max<long long>(ms_left(deadline), 1))
                                      .starts_with("ok");
            CloseHandle(pipe);
            if (answered)
                return true;
        } else if (GetLastError() == ERROR_PIPE_BUSY) {
            // Serving another request: wait for the pipe to be free.
            WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::max<long long>(ms_left(deadline), 1)));
            if (ms_left(deadline) > 0)
                continue;
        }
        // The other copy may hold the mutex but not listen yet.
        if (ms_left(deadline) <= 50)
            return false;
        Sleep(50);
    }
}

struct InstanceServer::State {
    std::wstring name;
    Handler handler;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    std::atomic<bool> stopping{false};
    std::thread thread;

    void serve_one() const {
        const auto request = parse_instance_request(read_line(pipe, REQUEST_READ_MS));
        if (!request)
            return;
        handler(*request);
        write_all(pipe, "ok\n");
        FlushFileBuffers(pipe);
    }

    void run() const {
        while (!stopping) {
            const bool connected =
                ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            if (stopping)
                return;
            if (connected) {
                try {
                    serve_one();
                } catch (...) {
                    // A handler that failed loses that one request only.
                }
            }
            DisconnectNamedPipe(pipe);
        }
    }
};

InstanceServer::InstanceServer(const std::string& channel, Handler handler)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.name = utf8_to_wide(channel);
    s.handler = std::move(handler);
    s.pipe = create_pipe(s.name, true);
    if (s.pipe == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), win32_category(), channel);
    s.thread = std::thread([&s] {
        set_current_thread_name("instance-channel");
        s.run();
    });
}

InstanceServer::~InstanceServer() {
    State& s = *state_;
    s.stopping = true;
    // A connection of our own ends the wait in ConnectNamedPipe.
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE self = CreateFileW(s.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (self != INVALID_HANDLE_VALUE) {
            CloseHandle(self);
            break;
        }
        if (GetLastError() != ERROR_PIPE_BUSY)
            break;
        WaitNamedPipeW(s.name.c_str(), 50);
    }
    s.thread.join();
    CloseHandle(s.pipe);
}

}  // namespace hintwell
