// A standard backend that asks the sound server first and falls back on
// another backend only when no server is there (not when one fails).
#pragma once

#include <atomic>
#include <memory>

#include "audio/backends/sound_server.h"
#include "audio/capture_backend.h"

namespace hintwell {

// On Linux: the sound server's inputs while a server answers; PortAudio
// (ALSA), loaded only then, on machines without one. Device indices belong
// to the backend that listed them: a device of one listing is opened by the
// same backend, never by the other.
class ServerFirstStandardBackend final : public StandardBackend {
  public:
    ServerFirstStandardBackend(std::shared_ptr<StandardBackend> server,
                               std::shared_ptr<StandardBackend> fallback);
    std::string_view display_name() const override;
    StdListing query() override;
    std::optional<double> default_sample_rate(int device) override;
    std::unique_ptr<InputStream> open_float_stream(const FloatStreamParams& params,
                                                   FloatSink sink) override;

  private:
    enum Used { NONE, SERVER, FALLBACK };
    // Runs `call` on the server, or on the fallback when no server is there.
    // `device_of_listing`: the call names a device of the last listing.
    template <class Call>
    auto dispatch(bool device_of_listing, Call call);

    std::shared_ptr<StandardBackend> server_;
    std::shared_ptr<StandardBackend> fallback_;
    std::atomic<Used> listed_by_{NONE};  // who made the last listing
    std::atomic<Used> used_{SERVER};     // who answered last (for log lines)
};

}  // namespace hintwell
