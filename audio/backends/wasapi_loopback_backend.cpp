// The loopback backend on Windows: PortAudio's WASAPI loopback
// pseudo-devices (PortAudio 19.7 or later), read as int16.
#if defined(_WIN32)

#include "audio/backends/wasapi_loopback_backend.h"

#include <pa_win_wasapi.h>

#include <stdexcept>

#include "audio/backends/portaudio_backend.h"

namespace hintwell {
namespace {

class WasapiLoopbackInstance final : public LoopbackInstance {
  public:
    WasapiLoopbackInstance() : ref_(PortAudioRef::acquire()) {}

    std::vector<LoopbackDeviceRecord> devices() override {
        require_live();
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0)
            throw std::runtime_error(portaudio_error_text("Error querying devices", count));
        std::vector<LoopbackDeviceRecord> out;
        for (PaDeviceIndex i = 0; i < count; ++i) {
            if (PaWasapi_IsLoopback(i) != 1)
                continue;
            out.push_back(record(i));
        }
        return out;
    }

    std::string default_output_name() override {
        require_live();
        const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
        if (api < 0)
            return {};
        const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
        if (!info || info->defaultOutputDevice < 0)
            return {};
        const PaDeviceInfo* dev = Pa_GetDeviceInfo(info->defaultOutputDevice);
        return dev && dev->name ? std::string(dev->name) : std::string();
    }

    LoopbackDeviceRecord device_info(int index) override {
        require_live();
        if (index < 0 || index >= Pa_GetDeviceCount() || !Pa_GetDeviceInfo(index)) {
            throw std::runtime_error(
                portaudio_error_text("Error querying device", paInvalidDevice));
        }
        return record(index);
    }

    std::unique_ptr<InputStream> open_int16_stream(int index, int channels, int sample_rate,
                                                   unsigned long frames_per_buffer,
                                                   Int16Sink sink) override {
        // The stream's own reference keeps PortAudio up until the stream closes.
        return PortAudioStream::open_int16(PortAudioRef::acquire(), index, channels, sample_rate,
                                           frames_per_buffer, std::move(sink));
    }

    std::optional<std::string> release() noexcept override { return ref_.release(); }

  private:
    void require_live() const {
        if (!ref_.live())
            throw std::runtime_error("PortAudio is not initialized");
    }

    static LoopbackDeviceRecord record(PaDeviceIndex i) {
        LoopbackDeviceRecord rec;
        rec.index = i;
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
            if (info->name)
                rec.name = std::string(info->name);
            rec.max_input_channels = info->maxInputChannels;
            rec.default_sample_rate = info->defaultSampleRate;
        }
        return rec;
    }

    PortAudioRef ref_;
};

}  // namespace

bool WasapiLoopbackBackend::available() {
    try {
        auto ref = PortAudioRef::acquire();
        return Pa_HostApiTypeIdToHostApiIndex(paWASAPI) >= 0;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<LoopbackInstance> WasapiLoopbackBackend::open_instance() {
    return std::make_unique<WasapiLoopbackInstance>();
}

}  // namespace hintwell

#endif  // _WIN32
