// The loopback backend on Windows (built only there): WASAPI loopback
// capture of every active render endpoint, through COM directly.
//
// One pseudo-device per active render endpoint, named "{friendly name}
// [Loopback]", numbered in the order the enumerator lists them (an endpoint
// that appears later takes the next number; a number holds for one instance)
// and known by the endpoint's id, which streams open. A stream opens the endpoint in
// shared loopback mode on its mix format and reads it on a capture thread of its own, which
// converts to int16 blocks for the sink and paces silent blocks by the clock while nothing plays
// (WASAPI then delivers no packets).
//
// An instance that watches the outputs registers an IMMNotificationClient on
// a thread of its own: a new default render endpoint (console role), an
// endpoint added, removed or changing state, and a stream whose device is
// lost wake that thread, which tells the watcher (that call must not release
// the instance: the release waits for the thread).
#pragma once

#if defined(_WIN32)

#include "audio/backends/wasapi_system.h"
#include "audio/capture_backend.h"

namespace hintwell {

class WasapiLoopbackBackend final : public LoopbackBackend {
  public:
    WasapiLoopbackBackend();  // the system's own
    explicit WasapiLoopbackBackend(WasapiSystem system);

    std::string_view display_name() const override { return "WASAPI loopback"; }
    std::string hostapi_text() const override { return "WASAPI loopback (WASAPI loopback)"; }
    // True when the device enumerator can be made.
    bool available() override;
    std::unique_ptr<LoopbackInstance> open_instance() override;

  private:
    WasapiSystem system_;
};

}  // namespace hintwell

#endif  // _WIN32
