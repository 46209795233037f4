// The standard backend on Linux: the sound server's sources that are not
// monitors (microphones, line inputs, virtual sources), read as float32
// through libpulse. Named after their descriptions; no device given means the
// server's default source.
#pragma once

#include "audio/capture_backend.h"

namespace hintwell {

class PulseStandardBackend final : public StandardBackend {
  public:
    std::string_view display_name() const override { return "PulseAudio"; }
    // Each throws NoSoundServerError (audio/backends/sound_server.h) when no
    // server is there to ask.
    StdListing query() override;
    std::optional<double> default_sample_rate(int device) override;
    std::unique_ptr<InputStream> open_float_stream(const FloatStreamParams& params,
                                                   FloatSink sink) override;
};

}  // namespace hintwell
