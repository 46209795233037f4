#if defined(_WIN32)

#include "audio/backends/wasapi_loopback_backend.h"

#include <audioclient.h>
#include <avrt.h>
#include <propsys.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "audio/backends/wasapi_format.h"
#include "common/log.h"
#include "common/win32.h"

namespace hintwell {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr Logger logger{"audio_capture"};

// PKEY_Device_FriendlyName, spelled out so no GUID needs defining here.
const PROPERTYKEY FRIENDLY_NAME_KEY = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Room in the endpoint buffer for the capture thread's wake-ups (100 ns units).
constexpr REFERENCE_TIME BUFFER_DURATION = 2'000'000;  // 200 ms
// While nothing plays WASAPI delivers no packets, and silent blocks keep the
// clock's pace. They trail the clock by this much (at least three device
// periods): a packet that comes late by less still lands where it played,
// with no zeros spliced before it.
constexpr milliseconds IDLE_AFTER{100};
// A packet that starts more than this (and more than one device period) after
// the previous one ended follows a gap in the sound, which silence fills;
// smaller steps are the time stamps' own jitter.
constexpr nanoseconds GAP_TOLERANCE = std::chrono::milliseconds(5);
// Silence made up for one stall of the capture thread at most.
constexpr nanoseconds MAX_SILENCE_GAP = std::chrono::seconds(1);

// ---- COM helpers ----------------------------------------------------------------

template <class T>
class ComRef {
  public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) {
            T* p = p_;
            p_ = nullptr;
            p->Release();
        }
    }

  private:
    T* p_ = nullptr;
};

// CoTaskMemAlloc'ed memory that the callee hands over.
template <class T>
struct TaskMem {
    T* p = nullptr;
    TaskMem() = default;
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;
    ~TaskMem() { reset(); }
    void reset() {
        CoTaskMemFree(p);
        p = nullptr;
    }
};

std::string hresult_text(HRESULT hr) {
    struct Name {
        HRESULT hr;
        const char* name;
    };
    static const Name names[] = {
        {AUDCLNT_E_NOT_INITIALIZED, "AUDCLNT_E_NOT_INITIALIZED"},
        {AUDCLNT_E_ALREADY_INITIALIZED, "AUDCLNT_E_ALREADY_INITIALIZED"},
        {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
        {AUDCLNT_E_DEVICE_INVALIDATED, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {AUDCLNT_E_NOT_STOPPED, "AUDCLNT_E_NOT_STOPPED"},
        {AUDCLNT_E_UNSUPPORTED_FORMAT, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
        {AUDCLNT_E_DEVICE_IN_USE, "AUDCLNT_E_DEVICE_IN_USE"},
        {AUDCLNT_E_ENDPOINT_CREATE_FAILED, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
        {AUDCLNT_E_SERVICE_NOT_RUNNING, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
        {AUDCLNT_E_INVALID_STREAM_FLAG, "AUDCLNT_E_INVALID_STREAM_FLAG"},
        {AUDCLNT_E_RESOURCES_INVALIDATED, "AUDCLNT_E_RESOURCES_INVALIDATED"},
        {AUDCLNT_E_BUFFER_ERROR, "AUDCLNT_E_BUFFER_ERROR"},
        {AUDCLNT_E_OUT_OF_ORDER, "AUDCLNT_E_OUT_OF_ORDER"},
        {E_FAIL, "E_FAIL"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_POINTER, "E_POINTER"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
        {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"},
        {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "ERROR_NOT_FOUND"},
    };
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    for (const Name& n : names) {
        if (n.hr == hr)
            return std::string(n.name) + " (" + code + ")";
    }
    return std::string("HRESULT ") + code;
}

[[noreturn]] void fail(const char* what, HRESULT hr) {
    throw std::runtime_error(std::string("WASAPI: ") + what + ": " + hresult_text(hr));
}

void check(HRESULT hr, const char* what) {
    if (FAILED(hr))
        fail(what, hr);
}

// COM for the lifetime of a scope on the calling thread. A thread that
// already chose a single-threaded apartment (Qt's GUI thread) keeps it and
// its COM stays usable; only what this scope started is ended.
class ComScope {
  public:
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr == RPC_E_CHANGED_MODE)
            return;
        check(hr, "CoInitializeEx");
        owned_ = true;
    }
    ~ComScope() {
        if (owned_)
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    bool owned_ = false;
};

// ---- endpoints ------------------------------------------------------------------

struct Endpoint {
    std::wstring id;
    std::optional<std::string> name;  // the friendly name
};

void make_enumerator(const WasapiSystem& system, ComRef<IMMDeviceEnumerator>& out) {
    if (!system.create_enumerator)
        throw std::runtime_error("WASAPI: no device enumerator");
    check(system.create_enumerator(out.put()), "cannot create the device enumerator");
    if (!out)
        fail("cannot create the device enumerator", E_POINTER);
}

// An output that is there now. Windows still finds an endpoint that was
// unplugged or disabled, by its id; it is as good as gone.
void open_present_device(IMMDeviceEnumerator* enumerator, const std::wstring& id,
                         ComRef<IMMDevice>& out) {
    check(enumerator->GetDevice(id.c_str(), out.put()), "cannot open the device");
    if (!out)
        fail("cannot open the device", E_POINTER);
    DWORD state = 0;
    if (SUCCEEDED(out->GetState(&state)) && state != DEVICE_STATE_ACTIVE)
        fail("cannot open the device", HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

std::optional<std::string> friendly_name(IMMDevice* device) {
    ComRef<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.put())) || !store)
        return std::nullopt;
    PROPVARIANT value;
    PropVariantInit(&value);
    std::optional<std::string> name;
    if (SUCCEEDED(store->GetValue(FRIENDLY_NAME_KEY, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal) {
        name = wide_to_utf8(value.pwszVal);
    }
    PropVariantClear(&value);
    return name;
}

std::optional<std::wstring> device_id(IMMDevice* device) {
    TaskMem<WCHAR> id;
    if (FAILED(device->GetId(&id.p)) || !id.p)
        return std::nullopt;
    return std::wstring(id.p);
}

// The endpoint's mix format: its channels and rate. Absent on failure.
struct MixInfo {
    int channels = 0;
    int sample_rate = 0;
};

std::optional<MixInfo> mix_info(IMMDevice* device) {
    ComRef<IAudioClient> client;
    if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(client.put()))) ||
        !client) {
        return std::nullopt;
    }
    TaskMem<WAVEFORMATEX> format;
    if (FAILED(client->GetMixFormat(&format.p)) || !format.p)
        return std::nullopt;
    return MixInfo{format.p->nChannels, static_cast<int>(format.p->nSamplesPerSec)};
}

std::string pseudo_device_name(const std::string& friendly) {
    return friendly + " [Loopback]";
}

LoopbackDeviceRecord make_record(int index, const std::wstring& id, IMMDevice* device,
                                 const std::optional<std::string>& name) {
    LoopbackDeviceRecord rec;
    rec.index = index;
    rec.id = wide_to_utf8(id);
    if (name && !name->empty())
        rec.name = pseudo_device_name(*name);
    if (const auto mix = mix_info(device)) {
        rec.max_input_channels = mix->channels;
        rec.default_sample_rate = static_cast<double>(mix->sample_rate);
    }
    return rec;
}

// The multimedia class scheduler's "Audio" task for the capture thread, where
// the system has it.
class AudioTask {
  public:
    AudioTask() {
        DWORD index = 0;
        handle_ = AvSetMmThreadCharacteristicsW(L"Audio", &index);
    }
    ~AudioTask() {
        if (handle_)
            AvRevertMmThreadCharacteristics(handle_);
    }
    AudioTask(const AudioTask&) = delete;
    AudioTask& operator=(const AudioTask&) = delete;

  private:
    HANDLE handle_ = nullptr;
};

void set_thread_name(const wchar_t* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        auto fn = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
        if (fn)
            fn(GetCurrentThread(), name);
    }
}

std::string loss_message(HRESULT hr, const std::string& device) {
    const std::string which = device.empty() ? std::string() : " «" + device + "»";
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_RESOURCES_INVALIDATED) {
        return "Захват звука прерван: устройство" + which + " отключено или изменено (" +
               hresult_text(hr) + ")";
    }
    if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) {
        return "Захват звука прерван: служба звука Windows остановлена (" + hresult_text(hr) + ")";
    }
    return "Захват звука прерван: ошибка WASAPI на устройстве" + which + " (" + hresult_text(hr) +
           ")";
}

// ---- watching the outputs -----------------------------------------------------------

// What the instance's watcher thread shares with those that wake it: the
// notification client, on the system's threads, and the streams' capture
// threads when a device is lost. Wakes only note that something happened;
// the watcher thread alone runs `changed`, so a caller of the backend never
// waits on it and the system's callbacks return at once. The client keeps
// this alive, and the system may still call the client after the instance
// let it go: such a wake finds nobody waiting and is lost.
struct OutputWatch {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> changed;
    bool pending = false;
    bool stopping = false;

    void wake() noexcept {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        cv.notify_all();
    }
};

class NotificationClient final : public IMMNotificationClient {
  public:
    explicit NotificationClient(std::shared_ptr<OutputWatch> watch) : watch_(std::move(watch)) {}
    NotificationClient(const NotificationClient&) = delete;
    NotificationClient& operator=(const NotificationClient&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    // Applications that name no output play on the console role's default.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == eRender && role == eConsole)
            watch_->wake();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override {
        watch_->wake();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override {
        watch_->wake();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override {
        watch_->wake();
        return S_OK;
    }
    // Names and the like: nothing that moves the sound.
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

  private:
    ~NotificationClient() = default;

    std::atomic<ULONG> refs_{1};
    std::shared_ptr<OutputWatch> watch_;
};

// The instance's watcher thread. It registers the notification client on an
// enumerator of its own, in the multithreaded apartment, and unregisters it
// there before that enumerator goes, whichever threads make and release the
// instance.
class OutputWatcher {
  public:
    OutputWatcher(WasapiSystem system, std::shared_ptr<OutputWatch> watch)
        : system_(std::move(system)), watch_(std::move(watch)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return started_; });
    }
    ~OutputWatcher() { stop(); }
    OutputWatcher(const OutputWatcher&) = delete;
    OutputWatcher& operator=(const OutputWatcher&) = delete;

    // No `changed` runs once this returns.
    void stop() noexcept {
        {
            std::lock_guard lock(watch_->mutex);
            watch_->stopping = true;
            watch_->changed = nullptr;
        }
        watch_->cv.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run() noexcept {
        set_thread_name(L"wasapi-watch");
        std::optional<ComScope> com;
        ComRef<IMMDeviceEnumerator> enumerator;
        NotificationClient* client = nullptr;
        bool registered = false;
        try {
            com.emplace();
            make_enumerator(system_, enumerator);
            client = new NotificationClient(watch_);
            check(enumerator->RegisterEndpointNotificationCallback(client),
                  "cannot watch the output devices");
            registered = true;
        } catch (const std::exception& e) {
            // A lost device still reaches the capture through its stream.
            logger.warning("WASAPI: the default output is not followed", e.what());
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        cv_.notify_all();

        for (;;) {
            std::function<void()> changed;
            {
                std::unique_lock lock(watch_->mutex);
                watch_->cv.wait(lock, [this] { return watch_->pending || watch_->stopping; });
                if (watch_->stopping)
                    break;
                watch_->pending = false;
                changed = watch_->changed;
            }
            if (!changed)
                continue;
            try {
                changed();
            } catch (...) {
                logger.exception("WASAPI: output change handler failed");
            }
        }

        if (registered)
            enumerator->UnregisterEndpointNotificationCallback(client);
        if (client)
            client->Release();
        enumerator.reset();
        com.reset();
    }

    WasapiSystem system_;
    std::shared_ptr<OutputWatch> watch_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
};

// ---- the stream -------------------------------------------------------------------

// What a stream and its capture thread share. The thread owns every COM
// object of the stream: they are made, used and released in its apartment.
class StreamCore {
  public:
    struct Params {
        WasapiSystem system;
        std::wstring device_id;
        std::string device_name;
        int channels = 2;
        int sample_rate = 48000;
        unsigned long frames = 2400;
        Int16Sink sink;
        std::shared_ptr<OutputWatch> watch;  // woken when the device is lost
    };

    explicit StreamCore(Params p)
        : p_(std::move(p)),
          block_(new std::int16_t[static_cast<std::size_t>(p_.frames) *
                                  static_cast<std::size_t>(p_.channels)]) {
        wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!wake_)
            throw std::runtime_error("WASAPI: CreateEvent: " + win32_error_text(GetLastError()));
    }
    ~StreamCore() {
        if (wake_)
            CloseHandle(wake_);
    }
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;

    // Runs the capture thread and waits until it has opened the endpoint;
    // throws its error otherwise.
    void open(std::thread& thread, const std::shared_ptr<StreamCore>& self) {
        thread = std::thread([self] { self->thread_main(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return state_ != State::opening; });
        if (state_ == State::failed) {
            lock.unlock();
            thread.join();
            throw std::runtime_error(error_);
        }
    }

    void start() {
        std::unique_lock lock(mutex_);
        if (state_ == State::running)
            return;
        if (state_ != State::ready)
            throw std::runtime_error(error_.empty() ? "WASAPI: the stream is closed" : error_);
        command_ = Command::start;
        cv_.notify_all();
        cv_.wait(lock, [this] { return command_ == Command::none; });
        if (state_ != State::running)
            throw std::runtime_error(error_);
    }

    bool is_active() const { return active_.load(std::memory_order_acquire); }

    const std::wstring& device_id() const { return p_.device_id; }

    void stop() {
        std::unique_lock lock(mutex_);
        if (state_ != State::running)
            return;
        command_ = Command::stop;
        stop_requested_.store(true, std::memory_order_release);
        SetEvent(wake_);
        cv_.notify_all();
        cv_.wait(lock, [this] { return command_ == Command::none; });
    }

    // Ends the capture thread, which releases the COM objects, and waits
    // for it; `thread` is joined when this caller holds it.
    void close(std::thread& thread) {
        std::unique_lock lock(mutex_);
        if (!thread_done_) {
            command_ = Command::close;
            stop_requested_.store(true, std::memory_order_release);
            SetEvent(wake_);
            cv_.notify_all();
            cv_.wait(lock, [this] { return thread_done_; });
        }
        lock.unlock();
        if (thread.joinable())
            thread.join();
    }

  private:
    enum class State { opening, ready, running, failed, closed };
    enum class Command { none, start, stop, close };

    struct Session {
        ComRef<IMMDeviceEnumerator> enumerator;
        ComRef<IMMDevice> device;
        ComRef<IAudioClient> client;
        ComRef<IAudioCaptureClient> capture;
        TaskMem<WAVEFORMATEX> mix;
        MixFormat format;
        StereoDownmix downmix;
        milliseconds period{10};
        bool event_driven = false;

        // In the apartment they were made in, before COM ends.
        void release() {
            capture.reset();
            client.reset();
            device.reset();
            enumerator.reset();
            mix.reset();
        }
    };

    void thread_main() {
        set_thread_name(L"wasapi-loopback");
        const AudioTask task;
        std::optional<ComScope> com;
        Session s;
        try {
            com.emplace();
            open_session(s);
        } catch (const std::exception& e) {
            s.release();
            com.reset();
            finish_opening(State::failed, e.what());
            std::lock_guard lock(mutex_);
            thread_done_ = true;
            cv_.notify_all();
            return;
        }
        finish_opening(State::ready, {});

        for (;;) {
            Command command;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return command_ != Command::none; });
                command = command_;
                if (command == Command::stop) {
                    command_ = Command::none;  // not running: nothing to stop
                    cv_.notify_all();
                    continue;
                }
            }
            if (command == Command::close)
                break;
            // Start.
            const HRESULT hr = s.client->Start();
            {
                std::lock_guard lock(mutex_);
                if (FAILED(hr)) {
                    error_ = std::string("WASAPI: cannot start the stream: ") + hresult_text(hr);
                } else {
                    state_ = State::running;
                    stop_requested_.store(false, std::memory_order_release);
                    active_.store(true, std::memory_order_release);
                }
                command_ = Command::none;
                cv_.notify_all();
            }
            if (FAILED(hr))
                continue;

            const HRESULT end = capture_loop(s);
            s.client->Stop();
            s.client->Reset();
            if (FAILED(end)) {
                const std::string message = loss_message(end, p_.device_name);
                logger.error(message);
                {
                    std::lock_guard lock(mutex_);
                    state_ = State::failed;
                    error_ = message;
                    // Inactive only once the loss is logged and its reason
                    // readable: whoever sees the stream end may ask why at once.
                    active_.store(false, std::memory_order_release);
                    if (command_ == Command::stop)
                        command_ = Command::none;
                    cv_.notify_all();
                }
                // Whoever watches the outputs reopens now, not at its next check.
                if (p_.watch)
                    p_.watch->wake();
                // Nothing more to read; only a close is awaited now.
                continue;
            }
            active_.store(false, std::memory_order_release);
            std::lock_guard lock(mutex_);
            if (state_ == State::running)
                state_ = State::ready;
            if (command_ == Command::stop)
                command_ = Command::none;
            cv_.notify_all();
        }

        s.release();
        com.reset();
        std::lock_guard lock(mutex_);
        state_ = State::closed;
        command_ = Command::none;
        thread_done_ = true;
        cv_.notify_all();
    }

    void finish_opening(State state, std::string error) {
        std::lock_guard lock(mutex_);
        state_ = state;
        error_ = std::move(error);
        cv_.notify_all();
    }

    void open_session(Session& s) {
        make_enumerator(p_.system, s.enumerator);
        check(s.enumerator->GetDevice(p_.device_id.c_str(), s.device.put()),
              "cannot open the device");
        check(s.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(s.client.put())),
              "cannot activate the audio client");
        check(s.client->GetMixFormat(&s.mix.p), "cannot read the mix format");
        if (!s.mix.p)
            fail("cannot read the mix format", E_POINTER);
        const auto format = describe_mix_format(*s.mix.p);
        if (!format) {
            throw std::runtime_error("WASAPI: unsupported mix format (" +
                                     mix_format_text(*s.mix.p) + ")");
        }
        s.format = *format;
        s.downmix = stereo_downmix(s.format);
        if (s.format.sample_rate != p_.sample_rate) {
            throw std::runtime_error("WASAPI: the device now runs at " +
                                     std::to_string(s.format.sample_rate) + " Hz, not " +
                                     std::to_string(p_.sample_rate) + " Hz");
        }
        REFERENCE_TIME period = 0;
        if (SUCCEEDED(s.client->GetDevicePeriod(&period, nullptr)) && period > 0) {
            s.period = milliseconds(std::max<REFERENCE_TIME>(1, period / 10'000));
        }

        HRESULT hr = E_FAIL;
        if (p_.system.event_driven) {
            hr = s.client->Initialize(
                AUDCLNT_SHAREMODE_SHARED,
                AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, BUFFER_DURATION,
                0, s.mix.p, nullptr);
            if (SUCCEEDED(hr)) {
                check(s.client->SetEventHandle(wake_), "cannot set the event handle");
                s.event_driven = true;
            } else {
                // An audio client takes one Initialize: read the polling way on a new one.
                s.client.reset();
                check(s.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(s.client.put())),
                      "cannot activate the audio client");
            }
        }
        if (!s.event_driven) {
            check(s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                       BUFFER_DURATION, 0, s.mix.p, nullptr),
                  "cannot open the loopback stream");
        }
        check(s.client->GetService(__uuidof(IAudioCaptureClient),
                                   reinterpret_cast<void**>(s.capture.put())),
              "cannot open the capture service");
        if (!s.capture)
            fail("cannot open the capture service", E_POINTER);
    }

    // Reads until a stop or a failure; returns the failure. Allocates and
    // locks nothing.
    //
    // The stream keeps a timeline: frame `anchor_frames` played at `anchor`
    // (the end of the last packet, by the time stamp the packet carries).
    // Silence is made up to the clock less IDLE_AFTER; a packet that arrives
    // after silence, or after a gap, goes where its time stamp puts it. If
    // silence was made for time the packet covers, the silence still in the
    // unsent block is taken back and the rest is owed: later silence is
    // shorter by that much, so late packets never add time.
    HRESULT capture_loop(Session& s) noexcept {
        WasapiClock& clock = *p_.system.clock;
        const nanoseconds hold = std::max<nanoseconds>(IDLE_AFTER, s.period * 3);
        const nanoseconds tolerance = std::max<nanoseconds>(GAP_TOLERANCE, s.period);
        const double frames_per_ns = static_cast<double>(p_.sample_rate) / 1e9;
        const auto frames_in = [frames_per_ns](nanoseconds d) -> std::uint64_t {
            return d.count() > 0
                       ? static_cast<std::uint64_t>(static_cast<double>(d.count()) * frames_per_ns)
                       : 0;
        };
        nanoseconds anchor = clock.now();
        std::uint64_t anchor_frames = 0;
        nanoseconds previous = anchor;
        bool silence_made = false;  // since the last packet
        delivered_ = 0;
        filled_ = 0;
        silence_tail_ = 0;
        status_ = 0;

        while (!stop_requested_.load(std::memory_order_acquire)) {
            clock.wait(wake_, s.period);
            if (stop_requested_.load(std::memory_order_acquire))
                break;
            for (;;) {
                UINT32 next = 0;
                HRESULT hr = s.capture->GetNextPacketSize(&next);
                if (FAILED(hr))
                    return hr;
                if (next == 0)
                    break;
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD flags = 0;
                UINT64 qpc = 0;  // 100 ns units
                hr = s.capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
                if (hr == AUDCLNT_S_BUFFER_EMPTY)
                    break;
                if (FAILED(hr))
                    return hr;
                const nanoseconds read_at = clock.now();
                nanoseconds played = qpc != 0 && (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0
                                         ? nanoseconds(static_cast<std::int64_t>(qpc) * 100)
                                         : read_at;
                if (played > read_at)
                    played = read_at;
                const std::uint64_t at = anchor_frames + frames_in(played - anchor);
                const bool gap = played - anchor > tolerance;
                if (silence_made || gap) {
                    if (at > delivered_) {
                        feed(s, nullptr, at - delivered_);
                    } else {
                        take_back_silence(delivered_ - at);
                    }
                } else if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) && delivered_ > 0) {
                    // Frames were lost in the middle of the sound. After a
                    // silence the flag only marks the sound starting again,
                    // and the first packet of a stream always carries it.
                    status_ |= STREAM_INPUT_OVERFLOW;
                }
                const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) || data == nullptr;
                feed(s, silent ? nullptr : data, frames);
                silence_tail_ = 0;
                hr = s.capture->ReleaseBuffer(frames);
                if (FAILED(hr))
                    return hr;
                anchor_frames = (silence_made || gap ? at : anchor_frames) + frames;
                anchor = played + nanoseconds(static_cast<std::int64_t>(
                                      static_cast<double>(frames) / frames_per_ns));
                silence_made = false;
            }
            const nanoseconds now = clock.now();
            const nanoseconds stalled = now - previous;
            previous = now;
            // A stall longer than that (the machine slept) is not made up in full.
            if (stalled > MAX_SILENCE_GAP)
                anchor += stalled - MAX_SILENCE_GAP;
            if (now - anchor < hold)
                continue;
            const std::uint64_t due = anchor_frames + frames_in(now - hold - anchor);
            if (due > delivered_) {
                feed(s, nullptr, due - delivered_);
                silence_made = true;
            }
        }
        return S_OK;
    }

    // Silence made for time that a late packet covers: what is still in the
    // unsent block goes; the rest stays counted in `delivered_`, ahead of
    // the timeline, and the next silence is that much shorter.
    void take_back_silence(std::uint64_t frames) noexcept {
        const std::uint64_t n = std::min(frames, silence_tail_);
        filled_ -= n;
        delivered_ -= n;
        silence_tail_ -= n;
    }

    // Fills the block buffer (null data: silence) and hands out full blocks.
    void feed(const Session& s, const BYTE* data, std::uint64_t frames) noexcept {
        const auto block_frames = static_cast<std::uint64_t>(p_.frames);
        const auto ch = static_cast<std::size_t>(p_.channels);
        delivered_ += frames;
        while (frames > 0) {
            const std::uint64_t take = std::min(frames, block_frames - filled_);
            std::int16_t* dst = block_.get() + filled_ * ch;
            if (data) {
                convert_to_int16(s.format, s.downmix, data, static_cast<std::size_t>(take), dst,
                                 p_.channels);
                data += take * s.format.frame_bytes;
                silence_tail_ = 0;
            } else {
                std::fill(dst, dst + take * ch, std::int16_t{0});
                silence_tail_ += take;
            }
            filled_ += take;
            frames -= take;
            if (filled_ == block_frames) {
                filled_ = 0;
                silence_tail_ = 0;
                if (p_.sink.fn) {
                    const unsigned long status = status_;
                    status_ = 0;
                    p_.sink.fn(p_.sink.context, block_.get(), p_.frames, p_.channels, status);
                }
            }
        }
    }

    Params p_;
    std::unique_ptr<std::int16_t[]> block_;
    HANDLE wake_ = nullptr;

    // Capture thread only.
    std::uint64_t filled_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t silence_tail_ = 0;  // made-up silence at the end of the unsent block
    unsigned long status_ = 0;

    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> active_{false};

    // Commands and their answers: control calls only, never the read path.
    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::opening;
    Command command_ = Command::none;
    std::string error_;
    bool thread_done_ = false;
};

class WasapiStream final : public InputStream {
  public:
    explicit WasapiStream(StreamCore::Params params)
        : core_(std::make_shared<StreamCore>(std::move(params))) {
        core_->open(thread_, core_);
    }
    ~WasapiStream() override { core_->close(thread_); }

    void start() override { core_->start(); }
    bool is_active() override { return core_->is_active(); }
    void stop() override { core_->stop(); }
    void close() override { core_->close(thread_); }
    std::optional<std::string> device_id() override { return wide_to_utf8(core_->device_id()); }

    std::weak_ptr<StreamCore> core() const { return core_; }

  private:
    std::shared_ptr<StreamCore> core_;
    std::thread thread_;
};

// ---- the instance ----------------------------------------------------------------

class WasapiInstance final : public LoopbackInstance {
  public:
    explicit WasapiInstance(WasapiSystem system) : system_(std::move(system)) {
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
    }
    ~WasapiInstance() override { release(); }
    WasapiInstance(const WasapiInstance&) = delete;
    WasapiInstance& operator=(const WasapiInstance&) = delete;

    std::vector<LoopbackDeviceRecord> devices() override {
        std::lock_guard lock(mutex_);
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        std::vector<LoopbackDeviceRecord> out;
        for (const std::size_t i : list_active(enumerator.get())) {
            const Endpoint& e = known_[i];
            if (e.id.empty())
                continue;  // cannot be opened
            ComRef<IMMDevice> device;
            if (FAILED(enumerator->GetDevice(e.id.c_str(), device.put())) || !device) {
                LoopbackDeviceRecord rec;
                rec.index = static_cast<int>(i);
                rec.id = wide_to_utf8(e.id);
                if (e.name && !e.name->empty())
                    rec.name = pseudo_device_name(*e.name);
                out.push_back(std::move(rec));
                continue;
            }
            out.push_back(make_record(static_cast<int>(i), e.id, device.get(), e.name));
        }
        return out;
    }

    // The default endpoint's pseudo-device name, so that the name test marks
    // its pseudo-device and not one whose endpoint name merely begins alike.
    std::string default_output_name() override {
        std::lock_guard lock(mutex_);
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        ComRef<IMMDevice> device;
        const HRESULT hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
        if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || !device)
            return {};
        check(hr, "cannot read the default output");
        const auto name = friendly_name(device.get());
        return name && !name->empty() ? pseudo_device_name(*name) : std::string();
    }

    // The console role's default: the output of applications that name none.
    std::optional<LoopbackDeviceRecord> default_output() override {
        std::lock_guard lock(mutex_);
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        ComRef<IMMDevice> device;
        const HRESULT hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
        if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
            return std::nullopt;
        check(hr, "cannot read the default output");
        if (!device)
            return std::nullopt;
        const auto id = device_id(device.get());
        if (!id || id->empty())
            return std::nullopt;
        return make_record(index_of(enumerator.get(), *id), *id, device.get(),
                           friendly_name(device.get()));
    }

    LoopbackDeviceRecord device_info(int index) override {
        std::lock_guard lock(mutex_);
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        const std::wstring id = endpoint(enumerator.get(), index).id;
        ComRef<IMMDevice> device;
        open_present_device(enumerator.get(), id, device);
        return make_record(index, id, device.get(), friendly_name(device.get()));
    }

    // By the endpoint's id, which Windows keeps for the device: no position
    // in any enumeration is involved.
    LoopbackDeviceRecord device_info_by_id(const std::string& id) override {
        std::lock_guard lock(mutex_);
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        const std::wstring wide = utf8_to_wide(id);
        ComRef<IMMDevice> device;
        open_present_device(enumerator.get(), wide, device);
        return make_record(index_of(enumerator.get(), wide), wide, device.get(),
                           friendly_name(device.get()));
    }

    std::unique_ptr<InputStream> open_int16_stream_by_id(const std::string& id, int channels,
                                                         int sample_rate,
                                                         unsigned long frames_per_buffer,
                                                         Int16Sink sink) override {
        std::lock_guard lock(mutex_);
        require_live();
        std::wstring wide = utf8_to_wide(id);
        std::string name;
        {
            ComScope com;
            ComRef<IMMDeviceEnumerator> enumerator;
            make_enumerator(system_, enumerator);
            ComRef<IMMDevice> device;
            open_present_device(enumerator.get(), wide, device);
            name = friendly_name(device.get()).value_or("");
        }
        return open_stream(std::move(wide), std::move(name), channels, sample_rate,
                           frames_per_buffer, std::move(sink));
    }

    std::unique_ptr<InputStream> open_int16_stream(int index, int channels, int sample_rate,
                                                   unsigned long frames_per_buffer,
                                                   Int16Sink sink) override {
        std::lock_guard lock(mutex_);
        require_live();
        std::wstring id;
        std::string name;
        {
            ComScope com;
            ComRef<IMMDeviceEnumerator> enumerator;
            make_enumerator(system_, enumerator);
            const Endpoint& e = endpoint(enumerator.get(), index);
            id = e.id;
            name = e.name.value_or("");
        }
        return open_stream(std::move(id), std::move(name), channels, sample_rate, frames_per_buffer,
                           std::move(sink));
    }

    // The system's notifications and the streams' losses wake the watcher
    // thread, which runs `changed`.
    void watch_outputs(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        if (released_)
            return;
        const bool watching = static_cast<bool>(changed);
        std::function<void()> previous;
        {
            std::lock_guard watch_lock(watch_->mutex);
            previous = std::exchange(watch_->changed, std::move(changed));
        }
        if (watching && !watcher_)
            watcher_ = std::make_unique<OutputWatcher>(system_, watch_);
    }

    // Ends the watching and the streams still open, as PortAudio's
    // termination would.
    std::optional<std::string> release() noexcept override {
        std::unique_ptr<OutputWatcher> watcher;
        std::vector<std::weak_ptr<StreamCore>> streams;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            watcher = std::move(watcher_);
            streams.swap(streams_);
        }
        // Before the streams close, so that nothing is reported after this returns.
        if (watcher)
            watcher->stop();
        for (auto& weak : streams) {
            if (auto core = weak.lock()) {
                std::thread not_ours;
                core->close(not_ours);
            }
        }
        return std::nullopt;
    }

  private:
    std::unique_ptr<InputStream> open_stream(std::wstring id, std::string name, int channels,
                                             int sample_rate, unsigned long frames_per_buffer,
                                             Int16Sink sink) {
        if (channels < 1 || channels > 2 || sample_rate < 1 || frames_per_buffer == 0)
            throw std::runtime_error("WASAPI: invalid stream parameters");
        StreamCore::Params params;
        params.system = system_;
        params.device_id = std::move(id);
        params.device_name = std::move(name);
        params.channels = channels;
        params.sample_rate = sample_rate;
        params.frames = frames_per_buffer;
        params.sink = std::move(sink);
        params.watch = watch_;
        auto stream = std::make_unique<WasapiStream>(std::move(params));
        std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
        streams_.push_back(stream->core());
        return stream;
    }

    void require_live() const {
        if (released_)
            throw std::runtime_error("WASAPI: the loopback backend was released");
    }

    // The active render endpoints now, by their numbers in this instance. The
    // first enumeration numbers them by position, as every fresh instance
    // does; one that appears later gets the next free number. So a number
    // names one endpoint for the instance's lifetime while endpoints come and go.
    std::vector<std::size_t> list_active(IMMDeviceEnumerator* enumerator) {
        ComRef<IMMDeviceCollection> collection;
        check(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()),
              "cannot list the output devices");
        if (!collection)
            fail("cannot list the output devices", E_POINTER);
        UINT count = 0;
        check(collection->GetCount(&count), "cannot count the output devices");
        std::vector<std::size_t> listed;
        for (UINT i = 0; i < count; ++i) {
            Endpoint e;
            ComRef<IMMDevice> device;
            if (SUCCEEDED(collection->Item(i, device.put())) && device) {
                e.id = device_id(device.get()).value_or(L"");
                e.name = friendly_name(device.get());
            }
            std::optional<std::size_t> at = listed_ ? known_index(e.id) : std::nullopt;
            if (at) {
                known_[*at].name = std::move(e.name);
            } else if (!listed_ || !e.id.empty()) {
                known_.push_back(std::move(e));
                at = known_.size() - 1;
            } else {
                continue;
            }
            listed.push_back(*at);
        }
        listed_ = true;
        return listed;
    }

    std::optional<std::size_t> known_index(const std::wstring& id) const {
        if (id.empty())
            return std::nullopt;
        for (std::size_t i = 0; i < known_.size(); ++i) {
            if (known_[i].id == id)
                return i;
        }
        return std::nullopt;
    }

    // The endpoint's number in this instance; -1 when it is not an active output.
    int index_of(IMMDeviceEnumerator* enumerator, const std::wstring& id) {
        if (listed_) {
            if (const auto i = known_index(id))
                return static_cast<int>(*i);
        }
        list_active(enumerator);
        const auto i = known_index(id);
        return i ? static_cast<int>(*i) : -1;
    }

    const Endpoint& endpoint(IMMDeviceEnumerator* enumerator, int index) {
        if (!listed_)
            list_active(enumerator);
        if (index < 0 || static_cast<std::size_t>(index) >= known_.size() ||
            known_[static_cast<std::size_t>(index)].id.empty()) {
            throw std::runtime_error("WASAPI: no output device " + std::to_string(index));
        }
        return known_[static_cast<std::size_t>(index)];
    }

    WasapiSystem system_;
    std::mutex mutex_;             // the calls below may come from more than one thread
    std::vector<Endpoint> known_;  // by number
    bool listed_ = false;
    std::vector<std::weak_ptr<StreamCore>> streams_;
    std::shared_ptr<OutputWatch> watch_ = std::make_shared<OutputWatch>();
    std::unique_ptr<OutputWatcher> watcher_;
    bool released_ = false;
};

// ---- the system's own -----------------------------------------------------------

// The performance counter: the clock of the packets' time stamps.
class SteadyClock final : public WasapiClock {
  public:
    SteadyClock() {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        frequency_ = f.QuadPart > 0 ? f.QuadPart : 1;
    }
    nanoseconds now() override {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        const std::int64_t seconds = c.QuadPart / frequency_;
        const std::int64_t rest = c.QuadPart % frequency_;
        return nanoseconds(seconds * 1'000'000'000LL + rest * 1'000'000'000LL / frequency_);
    }
    void wait(HANDLE event, milliseconds timeout) noexcept override {
        const auto ms = static_cast<DWORD>(std::max<milliseconds::rep>(1, timeout.count()));
        if (event) {
            WaitForSingleObject(event, ms);
        } else {
            Sleep(ms);
        }
    }

  private:
    std::int64_t frequency_ = 1;
};

// Windows 10 1703 is build 15063.
bool loopback_events_supported() {
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return false;
    auto fn = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn)
        return false;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (fn(&info) != 0)
        return false;
    return info.dwMajorVersion > 10 || (info.dwMajorVersion == 10 && info.dwBuildNumber >= 15063);
}

}  // namespace

WasapiSystem WasapiSystem::real() {
    WasapiSystem s;
    s.create_enumerator = [](IMMDeviceEnumerator** out) {
        return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(out));
    };
    s.clock = std::make_shared<SteadyClock>();
    s.event_driven = loopback_events_supported();
    return s;
}

WasapiLoopbackBackend::WasapiLoopbackBackend() : system_(WasapiSystem::real()) {}

WasapiLoopbackBackend::WasapiLoopbackBackend(WasapiSystem system) : system_(std::move(system)) {}

bool WasapiLoopbackBackend::available() {
    try {
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        return true;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<LoopbackInstance> WasapiLoopbackBackend::open_instance() {
    return std::make_unique<WasapiInstance>(system_);
}

}  // namespace hintwell

#endif  // _WIN32
