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
            active_.store(false, std::memory_order_release);
            if (FAILED(end)) {
                const std::string message = loss_message(end, p_.device_name);
                logger.error(message);
                std::lock_guard lock(mutex_);
                state_ = State::failed;
                error_ = message;
                if (command_ == Command::stop)
                    command_ = Command::none;
                cv_.notify_all();
                // Nothing more to read; only a close is awaited now.
                continue;
            }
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

    std::vector<LoopbackDeviceRecord> devices() override {
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        std::vector<LoopbackDeviceRecord> out;
        const auto& endpoints = snapshot(enumerator.get());
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            const Endpoint& e = endpoints[i];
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

    LoopbackDeviceRecord device_info(int index) override {
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        const Endpoint& e = endpoint(enumerator.get(), index);
        ComRef<IMMDevice> device;
        check(enumerator->GetDevice(e.id.c_str(), device.put()), "cannot open the device");
        return make_record(index, e.id, device.get(), friendly_name(device.get()));
    }

    // By the endpoint's id, which Windows keeps for the device: no position
    // in any enumeration is involved.
    LoopbackDeviceRecord device_info_by_id(const std::string& id) override {
        require_live();
        ComScope com;
        ComRef<IMMDeviceEnumerator> enumerator;
        make_enumerator(system_, enumerator);
        const std::wstring wide = utf8_to_wide(id);
        ComRef<IMMDevice> device;
        check(enumerator->GetDevice(wide.c_str(), device.put()), "cannot open the device");
        if (!device)
            fail("cannot open the device", E_POINTER);
        return make_record(position_of(enumerator.get(), wide), wide, device.get(),
                           friendly_name(device.get()));
    }

    std::unique_ptr<InputStream> open_int16_stream_by_id(const std::string& id, int channels,
                                                         int sample_rate,
                                                         unsigned long frames_per_buffer,
                                                         Int16Sink sink) override {
        require_live();
        std::wstring wide = utf8_to_wide(id);
        std::string name;
        {
            ComScope com;
            ComRef<IMMDeviceEnumerator> enumerator;
            make_enumerator(system_, enumerator);
            ComRef<IMMDevice> device;
            check(enumerator->GetDevice(wide.c_str(), device.put()), "cannot open the device");
            if (!device)
                fail("cannot open the device", E_POINTER);
            name = friendly_name(device.get()).value_or("");
        }
        return open_stream(std::move(wide), std::move(name), channels, sample_rate,
                           frames_per_buffer, std::move(sink));
    }

    std::unique_ptr<InputStream> open_int16_stream(int index, int channels, int sample_rate,
                                                   unsigned long frames_per_buffer,
                                                   Int16Sink sink) override {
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

    // Ends the streams still open, as PortAudio's termination would.
    std::optional<std::string> release() noexcept override {
        released_ = true;
        for (auto& weak : streams_) {
            if (auto core = weak.lock()) {
                std::thread not_ours;
                core->close(not_ours);
            }
        }
        streams_.clear();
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
        auto stream = std::make_unique<WasapiStream>(std::move(params));
        streams_.push_back(stream->core());
        return stream;
    }

    // The endpoint's place in this instance's enumeration; -1 when not there.
    int position_of(IMMDeviceEnumerator* enumerator, const std::wstring& id) {
        const auto& list = snapshot(enumerator);
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].id == id)
                return static_cast<int>(i);
        }
        return -1;
    }

    void require_live() const {
        if (released_)
            throw std::runtime_error("WASAPI: the loopback backend was released");
    }

    // The active render endpoints, enumerated once per instance so that
    // indices hold for its lifetime.
    const std::vector<Endpoint>& snapshot(IMMDeviceEnumerator* enumerator) {
        if (endpoints_)
            return *endpoints_;
        ComRef<IMMDeviceCollection> collection;
        check(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()),
              "cannot list the output devices");
        if (!collection)
            fail("cannot list the output devices", E_POINTER);
        UINT count = 0;
        check(collection->GetCount(&count), "cannot count the output devices");
        std::vector<Endpoint> list;
        for (UINT i = 0; i < count; ++i) {
            Endpoint e;
            ComRef<IMMDevice> device;
            if (SUCCEEDED(collection->Item(i, device.put())) && device) {
                e.id = device_id(device.get()).value_or(L"");
                e.name = friendly_name(device.get());
            }
            list.push_back(std::move(e));
        }
        endpoints_ = std::move(list);
        return *endpoints_;
    }

    const Endpoint& endpoint(IMMDeviceEnumerator* enumerator, int index) {
        const auto& list = snapshot(enumerator);
        if (index < 0 || static_cast<std::size_t>(index) >= list.size() ||
            list[static_cast<std::size_t>(index)].id.empty()) {
            throw std::runtime_error("WASAPI: no output device " + std::to_string(index));
        }
        return list[static_cast<std::size_t>(index)];
    }

    WasapiSystem system_;
    std::optional<std::vector<Endpoint>> endpoints_;
    std::vector<std::weak_ptr<StreamCore>> streams_;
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
