// TEMPORARY: stands in for audio/ until that component is merged. Removed then.
#include "audio/audio_capture.h"

namespace hintwell {
struct LoopbackCapture::Impl {};
std::string_view loopback_backend_name() { return "PulseAudio monitor"; }
std::vector<CaptureTarget> list_capture_targets() { return {}; }
void terminate_audio_library() {}
LoopbackCapture::LoopbackCapture(CaptureSettings, ChunkCallback, LevelCallback) {}
LoopbackCapture::~LoopbackCapture() = default;
void LoopbackCapture::stop(bool) {}
}  // namespace hintwell
