// Capture sources, utterance segmentation and the capture session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/durations.h"

namespace hintwell {

struct AudioBackends;  // audio/capture_backend.h

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr std::string_view DTYPE = "float32";

enum class DeviceKind { wasapi_loopback, loopback_input, cable, mic, other };
std::string_view to_string(DeviceKind kind);  // "wasapi_loopback", "loopback_input", ...

// One capture source. Absent fields are distinct from zero or empty text.
struct CaptureTarget {
    // "pawp_lb:{endpoint id}" ("pawp_lb:{i}" where the backend has no ids),
    // "in:{host API}/{name}" ("in:{i}" where indices hold), "wasapi_lb:{i}",
    // "in:default"
    std::string key;
    std::string mode;  // "pawp_loopback", "input", "wasapi_loopback"
    std::optional<int> index;
    std::optional<std::string> device_id;  // the loopback output's id, where it has one
    std::optional<std::string> name;
    DeviceKind kind = DeviceKind::other;
    std::optional<int> channels;
    std::optional<std::string> hostapi;
    std::string label;
    std::optional<int> priority;
    std::optional<int> sample_rate;
    std::optional<bool> is_default;

    bool operator==(const CaptureTarget&) const = default;
};

// Capture failures; what() is a Russian message shown to the user as is.
class AudioCaptureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

DeviceKind classify_device_name(std::string_view name);
std::string _format_label(std::string_view name, DeviceKind kind, std::string_view host);
int _priority(DeviceKind kind);

// Display name of the loopback backend ("PulseAudio monitor" on Linux,
// "WASAPI loopback" on Windows), used in labels and log lines.
std::string_view loopback_backend_name();

std::vector<CaptureTarget> list_capture_targets();        // throws on backend errors
std::optional<CaptureTarget> find_best_capture_target();  // absent when nothing exists
bool wasapi_loopback_supported();
std::vector<CaptureTarget> list_input_devices();
std::optional<int> find_loopback_device_index();

// Mono float samples to a canonical 44-byte-header PCM16 mono WAV.
std::string float_to_wav_bytes(const std::vector<float>& samples, int sample_rate = SAMPLE_RATE);

// Terminates the audio library (PortAudio) so its native threads end.
// Throws on failure; the caller logs.
void terminate_audio_library();

// The voice detector's settings. The defaults are the ones every listening
// period captures with.
struct VadSettings {
    Seconds max_utterance_seconds{14.0};
    Seconds min_utterance_seconds{0.45};
    double speech_rms = 0.008;
    double silence_rms = 0.006;
    Milliseconds hang_ms{700.0};
    Milliseconds preroll_ms{280.0};
};

struct CaptureSettings : VadSettings {
    std::optional<int> device;
    std::optional<std::string> target_key;
    int sample_rate = SAMPLE_RATE;
    // When present it takes the place of max_utterance_seconds.
    std::optional<Seconds> chunk_seconds;
};

// Called on the collector thread: the WAV bytes of one utterance and its RMS.
using ChunkCallback = std::function<void(std::string wav_bytes, double rms)>;
// Called on the collector thread once per block, and with 0.0 by stop().
using LevelCallback = std::function<void(double rms)>;

// What a loopback capture did by itself while listening: it follows the
// default output, and outlives a lost device or sound server.
struct CaptureChange {
    enum class Kind {
        device_switched,     // capture moved from old_label's output to new_label's
        server_lost,         // the sound server is gone: reconnecting until it is back
        resumed,             // capture runs again after server_lost, on new_label
        chosen_device_lost,  // the device chosen by hand is gone (old_label): the
                             // automatic choice (new_label) serves from now on
    };
    Kind kind = Kind::device_switched;
    std::string old_label;
    std::string new_label;
    std::optional<CaptureTarget> target;  // the source in use now, where there is one
};
// Called on the capture's own follower thread, never on the audio thread.
using CaptureChangeCallback = std::function<void(const CaptureChange&)>;

// How the follower waits. `pause_for` maps each reconnect pause to the wait
// actually taken (tests shorten them); `backstop` is the check between events.
// The backends' events move the capture within milliseconds; the backstop
// only covers an event that never came, and each check asks the sound server
// for its outputs, which listening to silence would pay for every second.
struct FollowTiming {
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause_for;
    std::chrono::milliseconds backstop{5000};
};

// The pause before reconnect attempt `attempt` (0-based): 0.5 s, 1 s, 2 s,
// then 5 s each.
std::chrono::milliseconds reconnect_pause(int attempt);

class LoopbackCapture {
  public:
    LoopbackCapture(CaptureSettings settings, ChunkCallback on_chunk = {},
                    LevelCallback on_level = {});
    // The same on explicit backends (tests); null means the platform's.
    LoopbackCapture(CaptureSettings settings, ChunkCallback on_chunk, LevelCallback on_level,
                    std::shared_ptr<const AudioBackends> backends);
    ~LoopbackCapture();  // stops without flush
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Before start(): where changes of the source while listening go, and
    // how the follower waits.
    void set_change_callback(CaptureChangeCallback on_change);
    void set_follow_timing(FollowTiming timing);

    // Opens the capture; returns the resolved source. Throws AudioCaptureError.
    // A loopback capture then follows the default output in "Авто", falls back
    // to it when the chosen output goes, and reconnects to a lost server.
    CaptureTarget start();
    // Safe in any state; bounded by a 1.2 s wait for the collector.
    void stop(bool flush = true);
    // Ends the utterance in progress at once (Ctrl+Enter); no effect when idle.
    void force_flush();
    // Why the capture ended by itself while it should be running (the device
    // was unplugged, the sound server went away) and cannot go on; absent
    // while it runs, while a loopback capture reconnects, and after stop().
    // Cheap enough to ask a few times a second.
    std::optional<std::string> failure() const;

    // True when the chosen device (target_key) was gone at start and the
    // automatic choice took its place.
    bool chosen_device_missing() const;
    std::string active_label() const;  // "" until the first start
    int sample_rate() const;           // the rate the stream opened at
    // Blocks the full queue has dropped in the current run (0 when stopped).
    std::uint64_t dropped_blocks() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hintwell
