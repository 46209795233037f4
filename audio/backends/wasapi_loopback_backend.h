// The loopback backend on Windows (built only there).
#pragma once

#include "audio/capture_backend.h"

namespace hintwell {

class WasapiLoopbackBackend final : public LoopbackBackend {
  public:
    std::string_view display_name() const override { return "WASAPI loopback"; }
    std::string hostapi_text() const override { return "WASAPI loopback (PortAudio)"; }
    bool available() override;
    std::unique_ptr<LoopbackInstance> open_instance() override;
};

}  // namespace hintwell
