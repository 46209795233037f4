// What both PulseAudio backends share: one server connection with its own
// event thread (a threaded main loop), the server's sinks and sources, and a
// record stream that hands out fixed blocks of frames. libpulse itself is
// loaded with the first connection, not at start; without it there is no
// server to talk to.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/backends/sound_server.h"
#include "audio/capture_backend.h"

namespace hintwell::pulse {

using std::chrono::milliseconds;

// A connection that fails to come up within its time-out, or a call that the
// server leaves unanswered, gives up after these.
inline constexpr milliseconds CONNECT_TIMEOUT{5000};
inline constexpr milliseconds PROBE_TIMEOUT{2000};
inline constexpr milliseconds OPERATION_TIMEOUT{5000};

class MainloopLock {
  public:
    explicit MainloopLock(pa_threaded_mainloop* ml);
    ~MainloopLock();
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

  private:
    pa_threaded_mainloop* ml_;
};

class RecordStream;

// One connection to the server with its own event thread.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { shutdown(); }

    // Never starts a server. Throws NoSoundServerError when there is none to reach,
    // std::runtime_error when it does not come up in time or fails otherwise.
    void connect(milliseconds timeout);
    // Disconnects every stream, then the context; stops the event thread.
    void shutdown() noexcept;
    bool open() const { return ml_ != nullptr && running_; }
    // Throws when the connection is closed.
    void require_open() const;

    pa_threaded_mainloop* mainloop() const { return ml_; }
    pa_context* context() const { return ctx_; }

    // With the lock held: waits until `pred` holds or the time runs out.
    bool wait_until(const std::function<bool()>& pred, milliseconds timeout);
    // With the lock held: waits for an operation to finish; throws on failure.
    void wait_operation(pa_operation* op, const char* what);
    std::string error_text(const char* what) const;

    std::set<RecordStream*> streams;  // open streams, under the lock

    // With the lock held: `changed` runs on the event thread on every change
    // of the server, its sinks, sources and record streams, and when the
    // connection is lost; until shutdown() or another call.
    void watch_locked(std::function<void()> changed);
    // On the event thread (lock held): tells the watcher, if any.
    void notify_change();

  private:
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool running_ = false;
    bool subscribed_ = false;
    std::function<void()> on_change_;  // under the lock
};

struct SinkEntry {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
};

struct SourceEntry {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
    std::uint32_t rate = 0;
    int channels = 0;

    bool is_monitor() const { return monitor_of_sink != PA_INVALID_INDEX; }
};

struct ServerDefaults {
    std::string sink;    // name of the default sink; "" when none
    std::string source;  // name of the default source; "" when none
};

// With the connection's lock held; each throws with the server's text.
std::vector<SinkEntry> list_sinks(Connection& conn);
std::vector<SourceEntry> list_sources(Connection& conn);
SourceEntry source_by_index(Connection& conn, int index);
ServerDefaults server_defaults(Connection& conn);

// A record stream that hands out fixed blocks of `frames` frames, as int16 or
// float32 samples. The server delivers a fragment of `fragment_frames` at a
// time (a multiple of the block makes the fewest wake-ups for the latency).
class RecordStream final : public InputStream {
  public:
    RecordStream(std::shared_ptr<Connection> conn, Int16Sink sink, int channels,
                 unsigned long frames, unsigned long fragment_frames);
    RecordStream(std::shared_ptr<Connection> conn, FloatSink sink, int channels,
                 unsigned long frames, unsigned long fragment_frames);
    ~RecordStream() override;

    // With the lock held: connects to the source (by name; "" is the server's
    // default source), corked. Throws with the server's text.
    void connect_locked(const std::string& source, int rate);

    void start() override { cork(false); }
    bool is_active() override;
    // The source it records now, by name (the server may have moved it).
    std::optional<std::string> device_id() override;
    void stop() override;
    void close() override;

    // With the lock held (or the event thread stopped): no callbacks after this.
    void detach_locked() noexcept;

  private:
    RecordStream(std::shared_ptr<Connection> conn, int channels, unsigned long frames,
                 unsigned long fragment_frames, std::size_t sample_bytes);
    void cork(bool paused);
    static void on_read(pa_stream* s, std::size_t, void* user);
    static void on_overflow(pa_stream*, void* user);
    void feed(const std::uint8_t* data, std::size_t bytes) noexcept;

    std::shared_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    Int16Sink int16_sink_;
    FloatSink float_sink_;
    bool float_samples_ = false;
    int channels_;
    unsigned long frames_;
    unsigned long fragment_frames_;
    std::size_t block_bytes_;
    std::unique_ptr<std::byte[]> buffer_;  // one block (new[] aligns it for any sample type)
    std::size_t filled_ = 0;
    std::atomic<unsigned long> status_{0};
};

}  // namespace hintwell::pulse
