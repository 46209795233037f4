/*
 * Provides the table of PortAudio function pointers that the rest of the program calls through.
 * With HINTWELL_PORTAUDIO_DLOPEN the pointers are looked up in a shared library, which is loaded
 * once; a failure is kept as text and thrown by portaudio(). In that build, initialising,
 * terminating, opening and closing go through wrappers that mute standard error during the call.
 * Otherwise the table holds the addresses of the linked functions.
 */
#include "audio/backends/portaudio_api.h"

#include <stdexcept>

#if defined(HINTWELL_PORTAUDIO_DLOPEN)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "common/shared_library.h"
#endif

namespace hintwell {

#if defined(HINTWELL_PORTAUDIO_DLOPEN)

namespace {

constexpr const char* PORTAUDIO_LIBRARY = "libportaudio.so.2";

// ALSA and JACK report every device they cannot open, on standard error.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void silence_dependencies(const SharedLibrary& library) {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using JackHandler = void (*)(const char*);
    // Also found in what the library itself links.
    if (auto* set =
            reinterpret_cast<int (*)(AlsaHandler)>(library.find("snd_lib_error_set_handler"))) {
        set(&quiet_alsa);
    }
    // Both setters take the same handler type. A name that is not found is skipped, so JACK need
    // not be present.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto* set = reinterpret_cast<void (*)(JackHandler)>(library.find(name)))
            set(&quiet_jack);
    }
}

// Standard error goes to /dev/null for the length of one call: ALSA's plugins
// (the JACK one among them) print on their own, past any handler. The
// process log holds its records back meanwhile, so none of them is lost.
class QuietStderr {
  public:
    QuietStderr() : log_(hold_log_output()) {
        // Pushes out text buffered earlier while the real standard error is still in place;
        // otherwise it would end up in /dev/null.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Redirects only when the original was saved, since the destructor could not restore it
        // otherwise.
        if (saved_ >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    ~QuietStderr() {
        // Text still buffered from the muted call must go to /dev/null before the descriptor is
        // switched back.
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    // Members are destroyed after the destructor's body, so the log resumes only once standard
    // error is restored.
    std::unique_lock<std::mutex> log_;
    int saved_ = -1;
};

}  // namespace

PortAudioLoad load_portaudio(const char* library) {
    PortAudioLoad load;
    try {
        // The pointers copied into the table outlive this local object, so they rely on the
        // library staying loaded after it is gone.
        const SharedLibrary lib(library, "PortAudio");
        silence_dependencies(lib);
        PortAudioApi& a = load.api;
        lib.get("Pa_Initialize", a.Initialize);
        lib.get("Pa_Terminate", a.Terminate);
        lib.get("Pa_GetErrorText", a.GetErrorText);
        lib.get("Pa_GetLastHostErrorInfo", a.GetLastHostErrorInfo);
        lib.get("Pa_GetDeviceCount", a.GetDeviceCount);
        lib.get("Pa_GetDeviceInfo", a.GetDeviceInfo);
        lib.get("Pa_GetHostApiCount", a.GetHostApiCount);
        lib.get("Pa_GetHostApiInfo", a.GetHostApiInfo);
        lib.get("Pa_GetDefaultInputDevice", a.GetDefaultInputDevice);
        lib.get("Pa_OpenStream", a.OpenStream);
        lib.get("Pa_StartStream", a.StartStream);
        lib.get("Pa_StopStream", a.StopStream);
        lib.get("Pa_CloseStream", a.CloseStream);
        lib.get("Pa_IsStreamActive", a.IsStreamActive);
    } catch (const std::exception& e) {
        // Entries filled before the failure stay set: if the lookup of Pa_OpenStream throws, the
        // nine before it are filled and the four after it are null. Check error before using api.
        load.error = e.what();
    }
    return load;
}

namespace {

const PortAudioLoad& loaded() {
    // A failed load is stored like a successful one, so it is not tried again in this process.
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
    // The log is held here, and loading the library would hold it again. portaudio() has already
    // loaded it before handing out this wrapper, so raw() only reads the table.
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
        // Works on a copy: the wrappers call through raw(), so replacing its entries in place
        // would make them call themselves without end.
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
    // The order must match the fields of PortAudioApi. Several functions share a signature, such
    // as Pa_StartStream and Pa_StopStream, so a swap would still compile.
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
