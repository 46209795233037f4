// The loopback backend on Linux: PulseAudio (or PipeWire's pulse server)
// monitor sources, one per sink, read as int16 through libpulse.
#pragma once

#include "audio/capture_backend.h"

namespace hintwell {

class PulseLoopbackBackend final : public LoopbackBackend {
  public:
    std::string_view display_name() const override { return "PulseAudio monitor"; }
    std::string hostapi_text() const override { return "PulseAudio"; }
    // True when a server answers; never starts one.
    bool available() override;
    std::unique_ptr<LoopbackInstance> open_instance() override;
};

}  // namespace hintwell
