// Builds without an audio device library (the portable set that is
// cross-built and tested under Wine): no backend at all, so listing finds
// nothing and opening a capture fails with "No standard audio backend".
#include "audio/audio_capture.h"
#include "audio/capture_backend.h"

namespace hintwell {

std::shared_ptr<const AudioBackends> platform_audio_backends() {
    static const auto none = std::make_shared<const AudioBackends>();
    return none;
}

std::string_view loopback_backend_name() {
    return "none";
}

}  // namespace hintwell
