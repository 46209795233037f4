// The standard backend on PortAudio and its float32 input streams.
#pragma once

#include <memory>

#include "audio/backends/portaudio_library.h"
#include "audio/capture_backend.h"

namespace hintwell {

// The stream is opened by open_float() but delivers nothing until start(). After close(), start()
// throws, is_active() returns false, and stop() and close() do nothing. PortAudio holds a raw
// pointer to the object while the stream is open, so it can be neither moved nor copied.
class PortAudioStream final : public InputStream {
  public:
    // Opens (not starts) an input stream; throws with PortAudio's text.
    // `host_info` is PortAudio's host-API specific stream info, or null.
    static std::unique_ptr<PortAudioStream> open_float(PortAudioRef ref, int device, int channels,
                                                       int sample_rate,
                                                       unsigned long frames_per_buffer,
                                                       void* host_info, FloatSink sink);
    ~PortAudioStream() override;

    void start() override;
    bool is_active() override;
    void stop() override;
    void close() override;

  private:
    PortAudioStream() = default;
    void open(int device, int channels, PaSampleFormat format, int sample_rate,
              unsigned long frames_per_buffer, void* host_info, PaStreamCallback* callback);

    static int float_callback(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags status,
                              void* user);

    // Released in close() only after the stream itself is closed, since CloseStream needs
    // PortAudio still initialised.
    PortAudioRef ref_;
    // Null means not open: before a successful open() and from close() on.
    PaStream* stream_ = nullptr;
    // Set before the stream opens, then passed to the sink with each block.
    int channels_ = 1;
    FloatSink float_sink_;
};

// Keeps no state between calls; of the references it acquires, only the one for a new stream
// outlives the call.
class PortAudioStandardBackend final : public StandardBackend {
  public:
    std::string_view display_name() const override { return "PortAudio"; }
    StdListing query() override;
    std::optional<double> default_sample_rate(int device) override;
    std::unique_ptr<InputStream> open_float_stream(const FloatStreamParams& params,
                                                   FloatSink sink) override;
};

}  // namespace hintwell
