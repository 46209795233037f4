// The two capture backends behind small interfaces, so that listing, ranking
// and the capture session run the same way on real devices and on fakes.
//
// Standard backend ("sd"): float32 input streams on any device (PortAudio).
// Loopback backend ("pawp"): capture of what an output plays, int16 streams
// (PulseAudio monitor sources on Linux, PortAudio WASAPI loopback devices on
// Windows); available or not at run time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hintwell {

// Stream status bits handed to the sinks (same values as PortAudio's).
inline constexpr unsigned long STREAM_INPUT_UNDERFLOW = 0x1;
inline constexpr unsigned long STREAM_INPUT_OVERFLOW = 0x2;

// "input overflow", "input underflow, input overflow", or "flags 0x.." for others.
std::string describe_stream_status(unsigned long status);

// Where a stream delivers its frames, on the backend's audio thread. Plain
// function pointers: the audio path must not allocate.
struct FloatSink {
    void (*fn)(void* context, const float* interleaved, unsigned long frames, int channels,
               unsigned long status) noexcept = nullptr;
    void* context = nullptr;
    std::shared_ptr<void> keep_alive;  // what `context` points into; held by the stream
};

struct Int16Sink {
    void (*fn)(void* context, const std::int16_t* interleaved, unsigned long frames, int channels,
               unsigned long status) noexcept = nullptr;
    void* context = nullptr;
    std::shared_ptr<void> keep_alive;
};

// An open input stream. Errors are thrown as std::runtime_error with the
// backend's text. After close() no more frames reach the sink.
class InputStream {
  public:
    virtual ~InputStream() = default;
    virtual void start() = 0;
    virtual bool is_active() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
    // The output this stream captures now, by the identity its backend's
    // records carry in `id` (the server may have moved the stream since it
    // opened). Absent where the backend cannot tell.
    virtual std::optional<std::string> device_id() { return std::nullopt; }
};

// One device of the standard backend's list (real devices only).
struct StdDeviceRecord {
    int index = 0;  // the backend's own device index
    std::optional<std::string> name;
    std::optional<int> hostapi;  // host API index
    std::optional<int> max_input_channels;
    std::optional<int> max_output_channels;
    std::optional<double> default_sample_rate;
};

struct StdListing {
    std::vector<StdDeviceRecord> devices;
    std::map<int, std::string> hostapi_names;  // a missing entry: the lookup failed
    bool offers_wasapi_loopback = false;
    // The device indices move when devices come and go (PortAudio): inputs
    // are keyed by host API and name instead.
    bool keys_by_name = false;
};

struct FloatStreamParams {
    std::optional<int> device;  // absent: the default input device
    int sample_rate = 0;
    int channels = 1;
    unsigned long frames_per_buffer = 0;
    bool wasapi_loopback = false;
};

class StandardBackend {
  public:
    virtual ~StandardBackend() = default;
    virtual std::string_view display_name() const = 0;
    // Throws when the device query fails.
    virtual StdListing query() = 0;
    // Absent when the device is unknown or has none; may throw.
    virtual std::optional<double> default_sample_rate(int device) = 0;
    // Opened, not started. Throws with the backend's text.
    virtual std::unique_ptr<InputStream> open_float_stream(const FloatStreamParams& params,
                                                           FloatSink sink) = 0;
};

// One loopback pseudo-device: its name contains the name of its output.
struct LoopbackDeviceRecord {
    int index = 0;
    // The output's own identity where the backend has one that holds across
    // enumerations (a WASAPI endpoint id); its key then names it.
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<int> max_input_channels;
    std::optional<double> default_sample_rate;
};

// An opened loopback backend (PortAudio initialised / a server connection).
class LoopbackInstance {
  public:
    virtual ~LoopbackInstance() = default;
    virtual std::vector<LoopbackDeviceRecord> devices() = 0;  // throws
    virtual std::string default_output_name() = 0;            // "" when none; may throw
    virtual LoopbackDeviceRecord device_info(int index) = 0;  // throws
    // Opened, not started; fixed blocks of `frames_per_buffer` frames.
    virtual std::unique_ptr<InputStream> open_int16_stream(int index, int channels, int sample_rate,
                                                           unsigned long frames_per_buffer,
                                                           Int16Sink sink) = 0;
    // The same by a record's `id`, for backends that give one; throws when
    // that device is gone.
    virtual LoopbackDeviceRecord device_info_by_id(const std::string& id);
    virtual std::unique_ptr<InputStream> open_int16_stream_by_id(const std::string& id,
                                                                 int channels, int sample_rate,
                                                                 unsigned long frames_per_buffer,
                                                                 Int16Sink sink);
    // The output that is the default now, as devices() lists it; absent when
    // there is none or the backend cannot say. Throws when the backend cannot
    // answer (the sound server is gone).
    virtual std::optional<LoopbackDeviceRecord> default_output();
    // Watches the outputs: `changed` runs on the backend's own thread whenever
    // they may have changed (the default output moved; an output came, went
    // or changed state; the connection to the server was lost). It only
    // notes and wakes: the capture then reads the state itself. A second call
    // replaces the first; an empty function stops watching. After release()
    // returns, `changed` is never called again. Backends that cannot watch
    // ignore it.
    virtual void watch_outputs(std::function<void()> changed);
    // Closes what is still open; safe to call twice. A failure comes back as
    // its text (absent when all went well): the instance is gone either way.
    virtual std::optional<std::string> release() noexcept = 0;
};

class LoopbackBackend {
  public:
    virtual ~LoopbackBackend() = default;
    virtual std::string_view display_name() const = 0;              // "PulseAudio monitor"
    virtual std::string hostapi_text() const = 0;                   // host text of its records
    virtual bool available() = 0;                                   // never throws
    virtual std::unique_ptr<LoopbackInstance> open_instance() = 0;  // throws
};

struct AudioBackends {
    std::shared_ptr<StandardBackend> standard;
    std::shared_ptr<LoopbackBackend> loopback;  // null: this build has none
};

// The backends of this platform (one set for the process).
std::shared_ptr<const AudioBackends> platform_audio_backends();

}  // namespace hintwell
