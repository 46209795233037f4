/*
 * Builds the capture backends once per process, on first use, and hands the same shared pointer to
 * every later caller. Windows pairs PortAudio for inputs with WASAPI loopback; other platforms use
 * PulseAudio for both, with PortAudio as second choice for inputs.
 */
#include "audio/backends/portaudio_backend.h"
#include "audio/capture_backend.h"

#if defined(_WIN32)
#include "audio/backends/wasapi_loopback_backend.h"
#else
#include "audio/backends/pulse_backend.h"
#include "audio/backends/pulse_standard_backend.h"
#include "audio/backends/server_first_backend.h"
#endif

namespace hintwell {

std::shared_ptr<const AudioBackends> platform_audio_backends() {
    static const std::shared_ptr<const AudioBackends> backends = [] {
        auto b = std::make_shared<AudioBackends>();
#if defined(_WIN32)
        b->standard = std::make_shared<PortAudioStandardBackend>();
        b->loopback = std::make_shared<WasapiLoopbackBackend>();
#else
        b->standard = std::make_shared<ServerFirstStandardBackend>(
            std::make_shared<PulseStandardBackend>(), std::make_shared<PortAudioStandardBackend>());
        b->loopback = std::make_shared<PulseLoopbackBackend>();
#endif
        return b;
    }();
    return backends;
}

std::string_view loopback_backend_name() {
    // No null check is needed, because both branches above set loopback.
    return platform_audio_backends()->loopback->display_name();
}

}  // namespace hintwell
