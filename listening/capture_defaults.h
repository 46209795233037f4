// What each listening period captures with: the chosen source and the voice
// detector's settings, which are the capture session's own defaults.
#pragma once

#include <optional>
#include <string>

#include "audio/audio_capture.h"

namespace hintwell {

// The settings of one listening period; an absent key is the automatic choice.
CaptureSettings listening_capture_settings(std::optional<std::string> target_key);

}  // namespace hintwell
