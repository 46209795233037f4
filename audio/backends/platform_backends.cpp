#include <sstream>

#include "audio/backends/portaudio_backend.h"
#include "audio/capture_backend.h"

#if defined(_WIN32)
#include "audio/backends/wasapi_loopback_backend.h"
#else
#include "audio/backends/pulse_backend.h"
#endif

namespace hintwell {

std::shared_ptr<const AudioBackends> platform_audio_backends() {
    static const std::shared_ptr<const AudioBackends> backends = [] {
        auto b = std::make_shared<AudioBackends>();
        b->standard = std::make_shared<PortAudioStandardBackend>();
#if defined(_WIN32)
        b->loopback = std::make_shared<WasapiLoopbackBackend>();
#else
        b->loopback = std::make_shared<PulseLoopbackBackend>();
#endif
        return b;
    }();
    return backends;
}

std::string_view loopback_backend_name() {
    return platform_audio_backends()->loopback->display_name();
}

std::string describe_stream_status(unsigned long status) {
    std::string text;
    auto add = [&text](const char* what) {
        if (!text.empty()) text += ", ";
        text += what;
    };
    if (status & STREAM_INPUT_UNDERFLOW) add("input underflow");
    if (status & STREAM_INPUT_OVERFLOW) add("input overflow");
    const unsigned long rest = status & ~(STREAM_INPUT_UNDERFLOW | STREAM_INPUT_OVERFLOW);
    if (rest != 0) {
        std::ostringstream hex;
        hex << "flags 0x" << std::hex << rest;
        add(hex.str().c_str());
    }
    return text;
}

}  // namespace hintwell
