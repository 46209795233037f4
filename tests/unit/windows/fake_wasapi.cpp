/*
 * Plays scripted Windows audio endpoints through the WASAPI interfaces, on a clock of its own.
 * system() hands out a factory for the enumerator together with that clock; devices, clients and
 * capture objects then follow in the usual WASAPI order. They share one FakeWasapi, which must
 * outlive them, and find their script and log by endpoint index. FakeClock::wait moves time
 * forward up to the horizon set by run_until, and a packet can be read once the clock reaches its
 * due time. Plugging changes the shared state first and then notifies the registered clients.
 */
#include "unit/windows/fake_wasapi.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace hintwell::test {
namespace {

// Counts the fake COM objects of the whole process, not of one world. A count that does not return
// to its earlier value points to a reference that was never released.
std::atomic<long> live_objects{0};

// IUnknown for one interface.
template <class Interface>
class Com : public Interface {
  public:
    Com() { ++live_objects; }
    virtual ~Com() { --live_objects; }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    // Knows only IUnknown and the one interface it was made for. Each success adds a reference
    // that the caller has to release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local, because the object and its counter are gone after the delete. The
        // virtual destructor lets the delete reach the derived fake.
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

  private:
    // Starts at one: a new object already belongs to whoever asked for it, so the methods that
    // create objects hand them out without AddRef.
    std::atomic<ULONG> refs_{1};
};

// Passes the creator's reference on to the out pointer. Callers name the interface as T, which
// turns the pointer to the concrete fake into the interface type that the out pointer expects.
template <class T>
T* give(T* object, T** out) {
    *out = object;
    return object;
}

// The copy belongs to the receiver, who frees it with CoTaskMemFree or PropVariantClear. The
// terminator is copied too: "ab" takes three characters.
WCHAR* task_string(const std::wstring& s) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

const PROPERTYKEY FRIENDLY_NAME = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Records which thread and which kind of apartment a stream call came from, so tests can check
// COM's threading. It takes the mutex itself, so callers must not hold it yet.
void note_stream_call(FakeWasapi& world, std::size_t endpoint) {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(CoGetApartmentType(&type, &qualifier)))
        type = APTTYPE_CURRENT;  // no COM on this thread
    std::lock_guard lock(world.mutex);
    world.logs[endpoint].stream_threads.push_back(GetCurrentThreadId());
    world.logs[endpoint].stream_apartments.push_back(type);
}

class FakeStore final : public Com<IPropertyStore> {
  public:
    explicit FakeStore(std::optional<std::wstring> name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override {
        *n = name_ ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        PropVariantInit(pv);
        // An endpoint scripted without a name falls through to the empty variant and still
        // succeeds, so the code under test has to cope with a nameless device.
        if (key.fmtid == FRIENDLY_NAME.fmtid && key.pid == FRIENDLY_NAME.pid && name_) {
            pv->vt = VT_LPWSTR;
            pv->pwszVal = task_string(*name_);
        }
        return S_OK;  // a missing value is VT_EMPTY
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

  private:
    std::optional<std::wstring> name_;
};

class FakeCapture final : public Com<IAudioCaptureClient> {
  public:
    FakeCapture(FakeWasapi& world, std::size_t endpoint) : world_(world), endpoint_(endpoint) {}

    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        // The hook gets the number of packets released so far and runs before the checks below, so
        // a change it makes to the script already counts for this call.
        if (world_.on_read)
            world_.on_read(read_);
        // Loss comes before the packets: from lost_at on, even packets that are already due are no
        // longer delivered.
        if (lost())
            return script().lost_hr;
        const FakePacket* p = due_packet();
        *frames = p ? p->frames : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                        UINT64* device_position, UINT64* qpc) override {
        // Logged until the first packet is released, so a long stream does not fill the log with
        // one entry per packet.
        if (read_ == 0)
            note_stream_call(world_, endpoint_);
        if (lost())
            return script().lost_hr;
        const FakePacket* p = due_packet();
        // The empty result is a success code, so FAILED() does not catch it; a caller has to look
        // at the frame count or at the code itself.
        if (!p) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        *data = p->bytes.empty() ? nullptr : const_cast<BYTE*>(p->bytes.data());
        *frames = p->frames;
        if (device_position)
            *device_position = position_;
        // The time is in units of 100 ns, the script in nanoseconds: a packet due at 10 ms reports
        // 100000. A scripted played time takes the place of the due time, so a packet can arrive
        // later than it sounded.
        if (qpc)
            *qpc = static_cast<UINT64>(p->played.value_or(p->due).count() / 100);
        *flags = p->flags | (p->bytes.empty() ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override {
        if (lost())
            return script().lost_hr;
        // The position counts frames, so three packets of 480 frames report 0, 480 and 960. It has
        // to be moved before next_, which decides the packet that due_packet() returns.
        if (const FakePacket* p = due_packet())
            position_ += p->frames;
        ++next_;
        ++read_;
        world_.logs_packets_read(endpoint_);
        return S_OK;
    }

  private:
    FakeEndpointScript& script() { return world_.endpoints[endpoint_]; }
    bool lost() { return script().lost_at && world_.clock().now() >= *script().lost_at; }
    // Looks only at the packet next in line, so a script must list its packets by due time: one
    // due later holds back all those behind it. A packet is due at the exact moment, not just
    // after it.
    const FakePacket* due_packet() {
        const auto& packets = script().packets;
        if (next_ >= packets.size() || packets[next_].due > world_.clock().now())
            return nullptr;
        return &packets[next_];
    }

    FakeWasapi& world_;
    std::size_t endpoint_;
    std::size_t next_ = 0;
    int read_ = 0;
    UINT64 position_ = 0;
};

class FakeClient final : public Com<IAudioClient> {
  public:
    FakeClient(FakeWasapi& world, std::size_t endpoint) : world_(world), endpoint_(endpoint) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                         LPCGUID) override {
        note_stream_call(world_, endpoint_);
        {
            std::lock_guard lock(world_.mutex);
            // Logged before any check, so refused attempts show up too and a test can see the
            // flags of each try.
            world_.logs[endpoint_].initialize_flags.push_back(flags);
        }
        if (initialized_)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (mode != AUDCLNT_SHAREMODE_SHARED || periodicity != 0 || !format)
            return E_INVALIDARG;
        // Accepts only the endpoint's own mix format, byte for byte. The shorter of the two sizes
        // limits the comparison: a plain 18-byte format against a 40-byte extensible mix compares
        // 18 bytes and already differs in the tag.
        if (std::memcmp(format, script().mix.data(),
                        std::min(script().mix.size(), sizeof(WAVEFORMATEX) + format->cbSize)) != 0)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Applies only when event mode was asked for. The client stays uninitialized, so a second
        // try without the flag can succeed on the same object.
        if ((flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && FAILED(script().event_initialize_hr))
            return script().event_initialize_hr;
        if (FAILED(script().initialize_hr))
            return script().initialize_hr;
        initialized_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                                WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** out) override {
        if (FAILED(script().mix_format_hr))
            return script().mix_format_hr;
        // A copy that the caller frees with CoTaskMemFree; the script keeps its own bytes.
        auto* p = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(script().mix.size()));
        std::memcpy(p, script().mix.data(), script().mix.size());
        *out = p;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* def, REFERENCE_TIME* min) override {
        if (def)
            *def = script().period;
        if (min)
            *min = script().period / 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        // Logged before the lock below is taken, because this call locks the same mutex.
        note_stream_call(world_, endpoint_);
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (FAILED(script().start_hr))
            return script().start_hr;
        std::lock_guard lock(world_.mutex);
        ++world_.logs[endpoint_].starts;
        // Tells the clock whose packets should wake an event-driven wait; the stream started last
        // wins. The pointer leads into the endpoint list, so that list must not grow or shrink
        // while the clock may read it.
        world_.streaming = &script();
        world_.events = event_set_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        note_stream_call(world_, endpoint_);
        std::lock_guard lock(world_.mutex);
        ++world_.logs[endpoint_].stops;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        if (!event)
            return E_INVALIDARG;
        // The handle is not kept and never signalled. Remembering that there was one is enough:
        // FakeClock::wait ends at the next due time instead.
        event_set_ = true;
        std::lock_guard lock(world_.mutex);
        ++world_.logs[endpoint_].event_handles;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
        note_stream_call(world_, endpoint_);
        *out = nullptr;
        if (!initialized_)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (FAILED(script().get_service_hr))
            return script().get_service_hr;
        if (iid != __uuidof(IAudioCaptureClient))
            return E_NOINTERFACE;
        *out = static_cast<IAudioCaptureClient*>(new FakeCapture(world_, endpoint_));
        return S_OK;
    }

  private:
    FakeEndpointScript& script() { return world_.endpoints[endpoint_]; }
    FakeWasapi& world_;
    std::size_t endpoint_;
    bool initialized_ = false;
    bool event_set_ = false;
};

class FakeDevice final : public Com<IMMDevice> {
  public:
    FakeDevice(FakeWasapi& world, std::size_t endpoint) : world_(world), endpoint_(endpoint) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        *out = nullptr;
        {
            // A device object obtained before the unplugging fails here too, since the list is
            // looked up at each call. The lock ends with this block, before the client is made.
            std::lock_guard lock(world_.mutex);
            if (std::find(world_.removed.begin(), world_.removed.end(), script().id) !=
                world_.removed.end())
                return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (FAILED(script().activate_hr))
            return script().activate_hr;
        if (iid != __uuidof(IAudioClient))
            return E_NOINTERFACE;
        *out = static_cast<IAudioClient*>(new FakeClient(world_, endpoint_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** out) override {
        give<IPropertyStore>(new FakeStore(script().name), out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        *out = task_string(script().id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        std::lock_guard lock(world_.mutex);
        const bool gone = std::find(world_.removed.begin(), world_.removed.end(), script().id) !=
                          world_.removed.end();
        *state = gone ? DEVICE_STATE_NOTPRESENT : DEVICE_STATE_ACTIVE;
        return S_OK;
    }

  private:
    FakeEndpointScript& script() { return world_.endpoints[endpoint_]; }
    FakeWasapi& world_;
    std::size_t endpoint_;
};

// Takes no lock itself; the caller must hold the world's mutex.
bool is_removed(FakeWasapi& world, const std::wstring& id) {
    return std::find(world.removed.begin(), world.removed.end(), id) != world.removed.end();
}

class FakeCollection final : public Com<IMMDeviceCollection> {
  public:
    // Takes a snapshot, so later plugging does not change a collection in use. With three
    // endpoints and the middle one unplugged it holds indexes 0 and 2, and Item(1) gives endpoint
    // 2.
    explicit FakeCollection(FakeWasapi& world) : world_(world) {
        std::lock_guard lock(world.mutex);
        for (std::size_t i = 0; i < world.endpoints.size(); ++i) {
            if (!is_removed(world, world.endpoints[i].id))
                listed_.push_back(i);
        }
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT* n) override {
        *n = static_cast<UINT>(listed_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
        *out = nullptr;
        if (i >= listed_.size())
            return E_INVALIDARG;
        give<IMMDevice>(new FakeDevice(world_, listed_[i]), out);
        return S_OK;
    }

  private:
    FakeWasapi& world_;
    std::vector<std::size_t> listed_;  // the active endpoints when it was made
};

class FakeEnumerator final : public Com<IMMDeviceEnumerator> {
  public:
    explicit FakeEnumerator(FakeWasapi& world) : world_(world) {}

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask,
                                                 IMMDeviceCollection** out) override {
        *out = nullptr;
        if (FAILED(world_.enumerate_hr))
            return world_.enumerate_hr;
        // Only active output endpoints can be listed; a query for microphones or for other states
        // is refused rather than answered with an empty list.
        if (flow != eRender || mask != DEVICE_STATE_ACTIVE)
            return E_INVALIDARG;
        // Made without holding the mutex, because the constructor of the collection locks it.
        give<IMMDeviceCollection>(new FakeCollection(world_), out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                      IMMDevice** out) override {
        *out = nullptr;
        std::lock_guard lock(world_.mutex);
        if (flow != eRender || !world_.default_endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        // Making the device under the lock works because its constructor only stores the world and
        // the index.
        give<IMMDevice>(new FakeDevice(world_, *world_.default_endpoint), out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
        *out = nullptr;
        // An unplugged endpoint is still found, as on Windows; its state says it is gone.
        std::lock_guard lock(world_.mutex);
        for (std::size_t i = 0; i < world_.endpoints.size(); ++i) {
            if (world_.endpoints[i].id == id) {
                give<IMMDevice>(new FakeDevice(world_, i), out);
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (!client)
            return E_POINTER;
        std::lock_guard lock(world_.mutex);
        if (FAILED(world_.register_hr))
            return world_.register_hr;
        // The registration holds its own reference until drop_clients() releases it. Unregistering
        // does not give it back.
        client->AddRef();
        world_.clients.push_back({client, true});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        std::lock_guard lock(world_.mutex);
        // Ends one active registration per call, so a client registered twice has to unregister
        // twice; a further call reports not found.
        for (auto& r : world_.clients) {
            if (r.client == client && r.active) {
                r.active = false;  // kept, for the late notifications tests play
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }

  private:
    FakeWasapi& world_;
};

std::vector<std::uint8_t> format_bytes(WORD tag, int channels, int rate, int bits, int valid_bits,
                                       bool extensible, unsigned long subformat_tag) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
    f.Format.nChannels = static_cast<WORD>(channels);
    f.Format.nSamplesPerSec = static_cast<DWORD>(rate);
    f.Format.wBitsPerSample = static_cast<WORD>(bits);
    // Bytes per frame over all channels: 6 channels of 24 bits make 18, and at 48000 frames per
    // second the byte rate is 864000.
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
    std::size_t size = sizeof(WAVEFORMATEX);
    if (extensible) {
        // The number of bytes after the basic header, which FakeClient::Initialize adds to the
        // header size to learn how much of a format it may compare.
        f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        // Zero means that all bits of the container are valid; 24 valid bits in a container of 32
        // have to be named.
        f.Samples.wValidBitsPerSample = static_cast<WORD>(valid_bits ? valid_bits : bits);
        // Mono, 7.1 with side surrounds, else the first speakers in bit order
        // (stereo, 5.1 with back surrounds).
        f.dwChannelMask = channels == 1   ? SPEAKER_FRONT_CENTER
                          : channels == 8 ? 0x63Fu  // KSAUDIO_SPEAKER_7POINT1_SURROUND
                                          : (1u << channels) - 1;
        // In the extensible form the tag in the header only says "extensible"; the real sample
        // type sits in the first field of this identifier.
        f.SubFormat =
            GUID{subformat_tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
        size = sizeof(WAVEFORMATEXTENSIBLE);
    }
    // Only the used part is copied, so a plain format has no channel mask or subformat behind its
    // header.
    std::vector<std::uint8_t> out(size);
    std::memcpy(out.data(), &f, size);
    return out;
}

}  // namespace

long fake_com_objects() {
    return live_objects.load();
}

std::vector<std::uint8_t> float_format(int channels, int rate, bool extensible) {
    // The tag goes in twice: the first is used for the plain form, the last for the subformat of
    // the extensible form.
    return format_bytes(WAVE_FORMAT_IEEE_FLOAT, channels, rate, 32, 0, extensible,
                        WAVE_FORMAT_IEEE_FLOAT);
}

std::vector<std::uint8_t> pcm_format(int channels, int rate, int bits, int valid_bits,
                                     bool extensible) {
    return format_bytes(WAVE_FORMAT_PCM, channels, rate, bits, valid_bits, extensible,
                        WAVE_FORMAT_PCM);
}

// The clock keeps a reference to this world. It is shared with the code under test, which must
// have stopped waiting on it before the world is destroyed.
FakeWasapi::FakeWasapi() : clock_(std::make_shared<FakeClock>(*this)) {}

FakeWasapi::~FakeWasapi() {
    drop_clients();
}

// Calls the clients one after another on the calling thread, in the order of registration. With
// to_unregistered it also reaches clients that have already unregistered, which plays a
// notification arriving late.
void FakeWasapi::notify(const std::function<void(IMMNotificationClient*)>& call,
                        bool to_unregistered) {
    std::vector<IMMNotificationClient*> targets;
    {
        std::lock_guard lock(mutex);
        for (const auto& r : clients) {
            if (r.active || to_unregistered) {
                // Keeps the client alive if drop_clients() runs on another thread before its call.
                // The calls are made outside the lock, since a client may ask the enumerator for
                // the new default, which locks the same mutex.
                r.client->AddRef();
                targets.push_back(r.client);
            }
        }
    }
    for (IMMNotificationClient* c : targets) {
        call(c);
        c->Release();
    }
}

void FakeWasapi::set_default(std::optional<std::size_t> endpoint, bool to_unregistered) {
    std::wstring id;
    {
        std::lock_guard lock(mutex);
        // Set before the clients are told, so one that asks for the default from inside its
        // callback gets the new endpoint.
        default_endpoint = endpoint;
        if (endpoint)
            id = endpoints.at(*endpoint).id;
    }
    // Windows tells every role; only an empty id says there is no default now.
    notify(
        [&](IMMNotificationClient* c) {
            for (const ERole role : {eConsole, eMultimedia, eCommunications})
                c->OnDefaultDeviceChanged(eRender, role, endpoint ? id.c_str() : nullptr);
        },
        to_unregistered);
}

void FakeWasapi::unplug(std::size_t endpoint, bool to_unregistered) {
    std::wstring id;
    {
        std::lock_guard lock(mutex);
        id = endpoints.at(endpoint).id;
        // Only the id is marked as gone. The endpoint keeps its place in the list, so the indexes
        // held by tests and by live objects stay valid.
        removed.push_back(id);
    }
    notify(
        [&](IMMNotificationClient* c) {
            c->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_NOTPRESENT);
            c->OnDeviceRemoved(id.c_str());
        },
        to_unregistered);
}

void FakeWasapi::plug_in(std::size_t endpoint, bool to_unregistered) {
    std::wstring id;
    {
        std::lock_guard lock(mutex);
        id = endpoints.at(endpoint).id;
        // Removes every entry with this id, so one call brings back an endpoint that was unplugged
        // twice.
        removed.erase(std::remove(removed.begin(), removed.end(), id), removed.end());
    }
    notify(
        [&](IMMNotificationClient* c) {
            c->OnDeviceAdded(id.c_str());
            c->OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE);
        },
        to_unregistered);
}

int FakeWasapi::registered() {
    std::lock_guard lock(mutex);
    return static_cast<int>(
        std::count_if(clients.begin(), clients.end(), [](const auto& r) { return r.active; }));
}

// Returns the reference count left at each client after the world's own is given up, so 0 means
// that nobody else held it. Later notifications reach none of these clients.
std::vector<ULONG> FakeWasapi::drop_clients() {
    std::vector<Registration> kept;
    {
        std::lock_guard lock(mutex);
        // Taken out under the lock but released outside it, since the last release may run a
        // client's destructor.
        kept.swap(clients);
    }
    std::vector<ULONG> left;
    for (const auto& r : kept)
        left.push_back(r.client->Release());
    return left;
}

WasapiSystem FakeWasapi::system(bool event_driven) {
    {
        std::lock_guard lock(mutex);
        // Needs the endpoints to be in place: stream calls index the logs without a check. Calling
        // it again keeps what is already logged.
        logs.resize(endpoints.size());
    }
    WasapiSystem s;
    s.create_enumerator = [this](IMMDeviceEnumerator** out) -> HRESULT {
        *out = nullptr;
        // Read at each call, not when the system is made, so a test can let creation fail at first
        // and succeed later.
        if (FAILED(create_hr))
            return create_hr;
        *out = new FakeEnumerator(*this);
        return S_OK;
    };
    s.clock = clock_;
    s.event_driven = event_driven;
    return s;
}

FakeEndpointLog FakeWasapi::log(std::size_t endpoint) {
    std::lock_guard lock(mutex);
    return logs.at(endpoint);
}

// Counted without the mutex, so a test can poll while the stream runs. Endpoints beyond the array
// are not counted, and packets() gives 0 for them.
void FakeWasapi::logs_packets_read(std::size_t endpoint) {
    if (endpoint < std::size(packets_read))
        packets_read[endpoint].fetch_add(1);
}

int FakeWasapi::packets(std::size_t endpoint) const {
    return endpoint < std::size(packets_read) ? packets_read[endpoint].load() : 0;
}

// Takes the place of a real wait in the capture code: it moves the fake time forward and returns
// at once. Only at the horizon does it really sleep.
void FakeClock::wait(HANDLE event, milliseconds timeout) noexcept {
    const int n = waits_.fetch_add(1);
    if (n < 64) {
        timeouts_[n] = timeout.count();
        // Stored after the value, so timeouts() reads only slots that are filled. Beyond the first
        // 64 waits nothing more is kept.
        kept_.store(n + 1);
    }
    // Checked before the time moves, so a stop takes effect at the current moment and no further
    // packet falls due.
    if (event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
        return;  // a stop
    const std::int64_t now = now_.load();
    const std::int64_t horizon = horizon_.load();
    if (now >= horizon) {
        // Tells run_until() that the reader has come back to wait with the time used up. The short
        // real sleep keeps the thread from spinning until the horizon is raised, and a stop event
        // ends it early.
        idle_at_.store(now);
        if (event) {
            WaitForSingleObject(event, 2);
        } else {
            Sleep(1);
        }
        return;
    }
    std::int64_t target = now + std::chrono::duration_cast<nanoseconds>(timeout).count();
    // Event-driven streams wake when their next packet is due.
    if (world_.events.load()) {
        // Finds the first packet that lies ahead, relying on the order by due time. At 0 ms with a
        // timeout of 5 ms and a packet due at 3 ms, the wait ends at 3 ms.
        if (const FakeEndpointScript* s = world_.streaming.load()) {
            for (const FakePacket& p : s->packets) {
                const std::int64_t due = p.due.count();
                if (due > now) {
                    target = std::min(target, due);
                    break;
                }
            }
        }
    }
    target = std::min(target, horizon);
    const std::int64_t from = jump_from_.load();
    // A jump happens once, at the first wait from its start on, and may pass the horizon, which is
    // then raised to match. With a jump from 1 s to 5 s and a horizon of 2 s, a wait at 1 s ends
    // at 5 s, and so does the horizon.
    if (from >= 0 && now >= from) {
        jump_from_.store(-1);
        target = std::max(target, jump_to_.load());
        horizon_.store(std::max(horizon, target));
    }
    now_.store(target);
}

// Lets the fake time run to t and returns once the reader waits there with nothing left to do. It
// gives false when that takes more than 20 real seconds, for example because no thread is waiting
// on the clock.
bool FakeClock::run_until(nanoseconds t) {
    // Cleared before the horizon is raised; otherwise the mark left by an earlier run to the same
    // time would end this one at once.
    idle_at_.store(-1);
    horizon_.store(t.count());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (idle_at_.load() < t.count()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        Sleep(1);
    }
    return true;
}

std::vector<long long> FakeClock::timeouts() {
    const int n = kept_.load();
    return std::vector<long long>(timeouts_, timeouts_ + n);
}

}  // namespace hintwell::test
