// What the WASAPI loopback backend takes from the system: the COM device
// enumerator, and the clock and waits of its capture threads. Tests hand in
// fakes of both to play devices that Wine cannot.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <mmdeviceapi.h>

#include <chrono>
#include <functional>
#include <memory>

namespace hintwell {

class WasapiClock {
  public:
    virtual ~WasapiClock() = default;
    // Monotonic time on the performance counter's scale, which the packets'
    // time stamps (100 ns units) share.
    virtual std::chrono::nanoseconds now() = 0;
    // Returns when `event` is signalled or `timeout` has passed. Runs on the
    // capture thread between reads: it must not allocate.
    virtual void wait(HANDLE event, std::chrono::milliseconds timeout) noexcept = 0;
};

struct WasapiSystem {
    // A new device enumerator, made on the calling thread (COM is set up there).
    std::function<HRESULT(IMMDeviceEnumerator**)> create_enumerator;
    std::shared_ptr<WasapiClock> clock;
    // Loopback streams signal their event only from Windows 10 1703 on;
    // elsewhere the capture thread reads at the device period.
    bool event_driven = true;

    // CoCreateInstance of the MMDevice enumerator, the steady clock with
    // WaitForSingleObject, event-driven where the system supports it.
    static WasapiSystem real();
};

}  // namespace hintwell

#endif  // _WIN32
