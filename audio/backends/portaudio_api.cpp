#include "audio/backends/portaudio_api.h"

#include <stdexcept>

#if defined(HINTWELL_PORTAUDIO_DLOPEN)
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/log.h"
#endif

namespace hintwell {

#if defined(HINTWELL_PORTAUDIO_DLOPEN)

namespace {

constexpr const char* PORTAUDIO_LIBRARY = "libportaudio.so.2";

// ALSA and JACK report every device they cannot open, on standard error.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void silence_dependencies(void* library) {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using JackHandler = void (*)(const char*);
    // dlsym on the handle also finds what the library itself links.
    if (auto* set =
            reinterpret_cast<int (*)(AlsaHandler)>(dlsym(library, "snd_lib_error_set_handler"))) {
        set(&quiet_alsa);
    }
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto* set = reinterpret_cast<void (*)(JackHandler)>(dlsym(library, name)))
            set(&quiet_jack);
    }
}

// Standard error goes to /dev/null for the length of one call: ALSA's plugins
// (the JACK one among them) print on their own, past any handler. The
// process log holds its records back meanwhile, so none of them is lost.
class QuietStderr {
  public:
    QuietStderr() : log_(hold_log_output()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    std::unique_lock<std::mutex> log_;
    int saved_ = -1;
};

template <class Fn>
bool resolve(void* library, const char* name, Fn& fn, std::string& error) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (!fn && error.empty())
        error = std::string("PortAudio: ") + name + " not found";
    return fn != nullptr;
}

}  // namespace

PortAudioLoad load_portaudio(const char* library) {
    PortAudioLoad load;
    dlerror();
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        load.error = std::string("PortAudio could not be loaded (") + (why ? why : library) + ")";
        return load;
    }
    silence_dependencies(handle);
    PortAudioApi& a = load.api;
    std::string& e = load.error;
    resolve(handle, "Pa_Initialize", a.Initialize, e);
    resolve(handle, "Pa_Terminate", a.Terminate, e);
    resolve(handle, "Pa_GetErrorText", a.GetErrorText, e);
    resolve(handle, "Pa_GetLastHostErrorInfo", a.GetLastHostErrorInfo, e);
    resolve(handle, "Pa_GetDeviceCount", a.GetDeviceCount, e);
    resolve(handle, "Pa_GetDeviceInfo", a.GetDeviceInfo, e);
    resolve(handle, "Pa_GetHostApiCount", a.GetHostApiCount, e);
    resolve(handle, "Pa_GetHostApiInfo", a.GetHostApiInfo, e);
    resolve(handle, "Pa_GetDefaultInputDevice", a.GetDefaultInputDevice, e);
    resolve(handle, "Pa_OpenStream", a.OpenStream, e);
    resolve(handle, "Pa_StartStream", a.StartStream, e);
    resolve(handle, "Pa_StopStream", a.StopStream, e);
    resolve(handle, "Pa_CloseStream", a.CloseStream, e);
    resolve(handle, "Pa_IsStreamActive", a.IsStreamActive, e);
    // Kept loaded even when incomplete: its threads and handlers may be in use.
    return load;
}

namespace {

const PortAudioLoad& loaded() {
    static const PortAudioLoad library = [] {
        // Loading runs the libraries' constructors, which may print too.
        QuietStderr quiet;
        return load_portaudio(PORTAUDIO_LIBRARY);
    }();
    return library;
}

const PortAudioApi& raw() {
    return loaded().api;
}

// The calls that open devices (probing all of them, in Pa_Initialize) run quiet.
PaError quiet_initialize() {
    QuietStderr quiet;
    return raw().Initialize();
}
PaError quiet_terminate() {
    QuietStderr quiet;
    return raw().Terminate();
}
PaError quiet_open_stream(PaStream** stream, const PaStreamParameters* in,
                          const PaStreamParameters* out, double rate, unsigned long frames,
                          PaStreamFlags flags, PaStreamCallback* callback, void* user) {
    QuietStderr quiet;
    return raw().OpenStream(stream, in, out, rate, frames, flags, callback, user);
}
PaError quiet_close_stream(PaStream* stream) {
    QuietStderr quiet;
    return raw().CloseStream(stream);
}

}  // namespace

const PortAudioApi& portaudio() {
    if (!loaded().error.empty())
        throw std::runtime_error(loaded().error);
    static const PortAudioApi api = [] {
        PortAudioApi a = raw();
        a.Initialize = &quiet_initialize;
        a.Terminate = &quiet_terminate;
        a.OpenStream = &quiet_open_stream;
        a.CloseStream = &quiet_close_stream;
        return a;
    }();
    return api;
}

#else

const PortAudioApi& portaudio() {
    static const PortAudioApi linked{
        &Pa_Initialize,           &Pa_Terminate,      &Pa_GetErrorText,
        &Pa_GetLastHostErrorInfo, &Pa_GetDeviceCount, &Pa_GetDeviceInfo,
        &Pa_GetHostApiCount,      &Pa_GetHostApiInfo, &Pa_GetDefaultInputDevice,
        &Pa_OpenStream,           &Pa_StartStream,    &Pa_StopStream,
        &Pa_CloseStream,          &Pa_IsStreamActive,
    };
    return linked;
}

PortAudioLoad load_portaudio(const char*) {
    return PortAudioLoad{portaudio(), {}};
}

#endif

}  // namespace hintwell
