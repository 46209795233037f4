// Fakes of the WASAPI COM interfaces (IMMDeviceEnumerator, IMMDeviceCollection,
// IMMDevice, IPropertyStore, IAudioClient, IAudioCaptureClient) and a
// simulated clock, for the loopback backend's tests: Wine cannot capture in
// loopback mode, and no machine here has the devices the cases need. The
// enumerator keeps the notification clients registered with it, and the test
// plays the system's notifications to them.
//
// The clock runs simulated time as fast as the capture thread asks, up to a
// horizon the test sets; scripted packets become readable at their times.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/backends/wasapi_system.h"

namespace hintwell::test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Fake COM objects alive right now (every kind together).
long fake_com_objects();

// Mix formats.
std::vector<std::uint8_t> float_format(int channels, int rate, bool extensible = true);
std::vector<std::uint8_t> pcm_format(int channels, int rate, int bits, int valid_bits = 0,
                                     bool extensible = true);

struct FakePacket {
    nanoseconds due{0};  // readable from this simulated time on
    // When its first frame played (its time stamp); absent: `due`. Earlier
    // than `due` for a packet that the audio engine hands over late.
    std::optional<nanoseconds> played;
    UINT32 frames = 0;
    DWORD flags = 0;
    std::vector<std::uint8_t> bytes;  // frames × frame size, or empty for a silent packet
};

// What one render endpoint does; tests set it before the backend touches it.
struct FakeEndpointScript {
    std::wstring id;
    std::optional<std::wstring> name;  // absent: no friendly name
    std::vector<std::uint8_t> mix;     // WAVEFORMATEX(TENSIBLE) bytes
    REFERENCE_TIME period = 100'000;   // 10 ms

    HRESULT activate_hr = S_OK;
    HRESULT mix_format_hr = S_OK;
    HRESULT initialize_hr = S_OK;
    HRESULT event_initialize_hr = S_OK;  // only when EVENTCALLBACK is asked for
    HRESULT get_service_hr = S_OK;
    HRESULT start_hr = S_OK;

    std::vector<FakePacket> packets;  // in order of `due`
    // From this simulated time on, every read fails with `lost_hr`.
    std::optional<nanoseconds> lost_at;
    HRESULT lost_hr = AUDCLNT_E_DEVICE_INVALIDATED;
};

// What the backend did with an endpoint, for the assertions.
struct FakeEndpointLog {
    std::vector<DWORD> initialize_flags;
    int event_handles = 0;  // SetEventHandle calls with a handle
    int starts = 0;
    int stops = 0;
    // Thread and apartment of each stream call (Initialize, GetService,
    // Start, Stop and the first read).
    std::vector<DWORD> stream_threads;
    std::vector<APTTYPE> stream_apartments;
};

class FakeClock;

// The devices and their clock: the test's handle on all fakes.
class FakeWasapi {
  public:
    FakeWasapi();
    ~FakeWasapi();

    std::vector<FakeEndpointScript> endpoints;  // active render endpoints in order
    std::optional<std::size_t> default_endpoint;
    HRESULT create_hr = S_OK;  // the enumerator's creation
    HRESULT enumerate_hr = S_OK;
    HRESULT register_hr = S_OK;  // RegisterEndpointNotificationCallback
    // Unplugged endpoints: not listed; GetDevice finds them, not present,
    // and they cannot be activated.
    std::vector<std::wstring> removed;

    // What the system does and tells the registered clients, from any thread
    // while streams run (these take `mutex`). `to_unregistered` also calls
    // the clients unregistered since, as a late notification would.
    void set_default(std::optional<std::size_t> endpoint, bool to_unregistered = false);
    void unplug(std::size_t endpoint, bool to_unregistered = false);  // state, then removal
    void plug_in(std::size_t endpoint, bool to_unregistered = false);
    void notify(const std::function<void(IMMNotificationClient*)>& call,
                bool to_unregistered = false);
    int registered();  // clients registered now
    // Lets go of every client kept, registered or not; returns what each
    // Release answered (0: the backend holds no reference of its own).
    std::vector<ULONG> drop_clients();

    // The backend's system: these fakes, this clock, event-driven or not.
    WasapiSystem system(bool event_driven = true);

    FakeClock& clock() { return *clock_; }
    FakeEndpointLog log(std::size_t endpoint);
    int packets(std::size_t endpoint) const;  // packets read so far

    // Called on the capture thread before each GetNextPacketSize (the
    // allocation test switches its counter there); must not allocate.
    void (*on_read)(int packets_read_so_far) = nullptr;

    // ---- used by the fakes ----
    std::mutex mutex;
    std::vector<FakeEndpointLog> logs;
    std::atomic<const FakeEndpointScript*> streaming{nullptr};  // the endpoint last started
    std::atomic<bool> events{false};  // whether that stream signals its event
    void logs_packets_read(std::size_t endpoint);
    std::atomic<int> packets_read[8] = {};
    struct Registration {
        IMMNotificationClient* client = nullptr;  // one reference of the fake's own
        bool active = true;
    };
    std::vector<Registration> clients;

  private:
    std::shared_ptr<FakeClock> clock_;
};

class FakeClock final : public WasapiClock {
  public:
    explicit FakeClock(FakeWasapi& world) : world_(world) {}

    nanoseconds now() override { return nanoseconds(now_.load()); }
    void wait(HANDLE event, milliseconds timeout) noexcept override;

    // Lets simulated time run to `t` and waits until the capture thread has
    // read everything due by then and waits again. False after 20 s of real time.
    bool run_until(nanoseconds t);
    // Lets simulated time run to `t` without waiting for anything.
    void allow(nanoseconds t) { horizon_.store(t.count()); }
    // The timeouts the capture thread asked for, in milliseconds.
    std::vector<long long> timeouts();
    int waits() const { return waits_.load(); }
    // The wait that reaches `from` jumps to `to` instead (the machine slept).
    void jump(nanoseconds from, nanoseconds to) {
        jump_to_.store(to.count());
        jump_from_.store(from.count());
    }

  private:
    FakeWasapi& world_;
    std::atomic<std::int64_t> now_{0};
    std::atomic<std::int64_t> horizon_{0};
    std::atomic<std::int64_t> idle_at_{-1};
    std::atomic<int> waits_{0};
    std::atomic<std::int64_t> jump_from_{-1};
    std::atomic<std::int64_t> jump_to_{-1};
    // The first timeouts, kept without allocating on the capture thread.
    std::atomic<int> kept_{0};
    long long timeouts_[64] = {};
};

}  // namespace hintwell::test
