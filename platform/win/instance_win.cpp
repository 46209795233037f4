// Windows: a named mutex as the lock (the installer looks for it before it
// replaces the program's files) and a named pipe as the channel.
#include "platform/instance.h"

#include <windows.h>

#include <algorithm>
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

// Waits for an overlapped call on `handle` to finish; false when it failed.
bool finish(HANDLE handle, BOOL started, OVERLAPPED& ov, DWORD& bytes) {
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    return GetOverlappedResult(handle, &ov, &bytes, TRUE) != 0;
}

// Reads one line (up to the limit) within `ms`. Pipes have no read time-out
// of their own: what is there is peeked first, then read. `overlapped`: the
// handle was opened for overlapped I/O (the server's end).
std::string read_line(HANDLE pipe, long long ms, bool overlapped) {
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
        OVERLAPPED ov{};
        const bool read = overlapped
                              ? finish(pipe, ReadFile(pipe, buffer, want, nullptr, &ov), ov, n)
                              : ReadFile(pipe, buffer, want, &n, nullptr) != 0;
        if (!read || n == 0)
            break;
        line.append(buffer, n);
    }
    return line;
}

bool write_all(HANDLE pipe, std::string_view text, bool overlapped) {
    DWORD written = 0;
    OVERLAPPED ov{};
    const auto size = static_cast<DWORD>(text.size());
    const bool ok =
        overlapped ? finish(pipe, WriteFile(pipe, text.data(), size, nullptr, &ov), ov, written)
                   : WriteFile(pipe, text.data(), size, &written, nullptr) != 0;
    return ok && written == text.size();
}

HANDLE create_pipe(const std::wstring& name, bool first) {
    // Not reachable from other computers; the first instance fails when
    // another program already made a pipe of this name.
    return CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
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
        if (const auto allow = system_function<AllowFn>(L"user32.dll", "AllowSetForegroundWindow"))
            allow(ASFW_ANY);
    }
    for (;;) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            const bool answered =
                write_all(pipe, line, false) &&
                read_line(pipe, std::max<long long>(ms_left(deadline), 1), false).starts_with("ok");
            CloseHandle(pipe);
            if (answered)
                return true;
        } else if (GetLastError() == ERROR_PIPE_BUSY) {
            // Serving another request: wait for the pipe to be free.
            WaitNamedPipeW(name.c_str(),
                           static_cast<DWORD>(std::max<long long>(ms_left(deadline), 1)));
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
    HANDLE connected = nullptr;  // event of the overlapped ConnectNamedPipe
    HANDLE stop = nullptr;       // set by the destructor
    std::thread thread;

    void serve_one() const {
        const auto request = parse_instance_request(read_line(pipe, REQUEST_READ_MS, true));
        if (!request)
            return;
        handler(*request);
        write_all(pipe, "ok\n", true);
        FlushFileBuffers(pipe);
    }

    // Waits for a peer, or for the stop; true when a peer is there.
    bool wait_for_peer() const {
        OVERLAPPED ov{};
        ov.hEvent = connected;
        if (ConnectNamedPipe(pipe, &ov))
            return true;
        if (GetLastError() == ERROR_PIPE_CONNECTED)
            return true;
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        const HANDLE events[2] = {connected, stop};
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        DWORD ignored = 0;
        if (which != WAIT_OBJECT_0) {
            CancelIo(pipe);
            GetOverlappedResult(pipe, &ov, &ignored, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe, &ov, &ignored, FALSE) != 0;
    }

    void run() const {
        while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
            if (wait_for_peer()) {
                try {
                    serve_one();
                } catch (...) {
                    // A handler that failed loses that one request only.
                }
            } else if (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
                Sleep(10);  // a peer that left at once; not a busy loop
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
    s.connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!s.connected || !s.stop) {
        const auto code = static_cast<int>(GetLastError());
        for (HANDLE h : {s.connected, s.stop, s.pipe})
            if (h)
                CloseHandle(h);
        throw std::system_error(code, win32_category(), channel);
    }
    s.thread = std::thread([&s] {
        set_current_thread_name("instance-channel");
        s.run();
    });
}

InstanceServer::~InstanceServer() {
    State& s = *state_;
    SetEvent(s.stop);
    s.thread.join();
    CloseHandle(s.pipe);
    CloseHandle(s.connected);
    CloseHandle(s.stop);
}

}  // namespace hintwell
