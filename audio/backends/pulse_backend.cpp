#include "audio/backends/pulse_backend.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

namespace hintwell {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds CONNECT_TIMEOUT{5000};
constexpr milliseconds PROBE_TIMEOUT{2000};
constexpr milliseconds OPERATION_TIMEOUT{5000};

class PulseStream;

class MainloopLock {
  public:
    explicit MainloopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(ml_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

  private:
    pa_threaded_mainloop* ml_;
};

void signal_mainloop(pa_threaded_mainloop* ml) {
    pa_threaded_mainloop_signal(ml, 0);
}

// One connection to the server with its own event thread.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { shutdown(); }

    void connect(milliseconds timeout);
    // Disconnects every stream, then the context; stops the event thread.
    void shutdown() noexcept;
    bool open() const { return ml_ != nullptr && running_; }

    pa_threaded_mainloop* mainloop() const { return ml_; }
    pa_context* context() const { return ctx_; }

    // With the lock held: waits until `pred` holds or the time runs out.
    template <class Pred>
    bool wait_until(Pred pred, milliseconds timeout);
    // With the lock held: waits for an operation to finish; throws on failure.
    void wait_operation(pa_operation* op, const char* what);
    std::string error_text(const char* what) const;

    std::set<PulseStream*> streams;  // open streams, under the lock

  private:
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool running_ = false;
};

struct TimerFlag {
    pa_threaded_mainloop* ml;
    bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* flag = static_cast<TimerFlag*>(user);
    flag->fired = true;
    signal_mainloop(flag->ml);
}

template <class Pred>
bool Connection::wait_until(Pred pred, milliseconds timeout) {
    if (pred())
        return true;
    TimerFlag flag{ml_};
    pa_time_event* event = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000, on_timer, &flag);
    while (!pred() && !flag.fired)
        pa_threaded_mainloop_wait(ml_);
    if (event)
        pa_threaded_mainloop_get_api(ml_)->time_free(event);
    return pred();
}

std::string Connection::error_text(const char* what) const {
    std::string text = "PulseAudio: ";
    text += what;
    if (ctx_) {
        text += ": ";
        text += pa_strerror(pa_context_errno(ctx_));
    }
    return text;
}

void Connection::wait_operation(pa_operation* op, const char* what) {
    if (!op)
        throw std::runtime_error(error_text(what));
    pa_operation_set_state_callback(
        op,
        [](pa_operation*, void* ml) { signal_mainloop(static_cast<pa_threaded_mainloop*>(ml)); },
        ml_);
    const bool done = wait_until(
        [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, OPERATION_TIMEOUT);
    if (!done)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done)
        throw std::runtime_error(std::string("PulseAudio: ") + what + ": timed out");
}

void Connection::connect(milliseconds timeout) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_)
        throw std::runtime_error("PulseAudio: cannot create a main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Hintwell");
    if (!ctx_)
        throw std::runtime_error("PulseAudio: cannot create a context");
    pa_context_set_state_callback(
        ctx_,
        [](pa_context*, void* ml) { signal_mainloop(static_cast<pa_threaded_mainloop*>(ml)); },
        ml_);
    // Never spawn a server: no server simply means no loopback backend.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw std::runtime_error(error_text("connection failed"));
    }
    if (pa_threaded_mainloop_start(ml_) < 0) {
        throw std::runtime_error("PulseAudio: cannot start the main loop");
    }
    running_ = true;
    MainloopLock lock(ml_);
    const bool settled = wait_until(
        [this] {
            const pa_context_state_t st = pa_context_get_state(ctx_);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        timeout);
    if (!settled)
        throw std::runtime_error("PulseAudio: connection timed out");
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
        throw std::runtime_error(error_text("connection failed"));
    }
}

// An int16 record stream that hands out fixed blocks of frames.
class PulseStream final : public InputStream {
  public:
    PulseStream(std::shared_ptr<Connection> conn, Int16Sink sink, int channels,
                unsigned long frames)
        : conn_(std::move(conn)),
          sink_(std::move(sink)),
          channels_(channels),
          frames_(frames),
          block_bytes_(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * 2),
          buffer_(new std::int16_t[static_cast<std::size_t>(frames) *
                                   static_cast<std::size_t>(channels)]) {}

    ~PulseStream() override {
        try {
            close();
        } catch (...) {
        }
    }

    // With the lock held.
    void connect_locked(const std::string& source, int rate) {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = static_cast<std::uint32_t>(rate);
        spec.channels = static_cast<std::uint8_t>(channels_);
        if (!pa_sample_spec_valid(&spec)) {
            throw std::runtime_error("PulseAudio: invalid sample format (" + std::to_string(rate) +
                                     " Hz, " + std::to_string(channels_) + " channels)");
        }
        pa_channel_map map;
        const bool have_map =
            pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) != nullptr;
        stream_ =
            pa_stream_new(conn_->context(), "Hintwell capture", &spec, have_map ? &map : nullptr);
        if (!stream_)
            throw std::runtime_error(conn_->error_text("cannot create a stream"));
        pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* ml) { signal_mainloop(static_cast<pa_threaded_mainloop*>(ml)); },
            conn_->mainloop());
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);

        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(block_bytes_);
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            throw std::runtime_error(conn_->error_text("cannot open the stream"));
        }
        const bool settled = conn_->wait_until(
            [this] {
                const pa_stream_state_t st = pa_stream_get_state(stream_);
                return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
            },
            OPERATION_TIMEOUT);
        if (!settled)
            throw std::runtime_error("PulseAudio: opening the stream timed out");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            throw std::runtime_error(conn_->error_text("cannot open the stream"));
        }
        conn_->streams.insert(this);
    }

    void start() override { cork(false); }

    bool is_active() override {
        if (!stream_ || !conn_->open())
            return false;
        MainloopLock lock(conn_->mainloop());
        return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY &&
               pa_stream_is_corked(stream_) == 0;
    }

    void stop() override {
        if (!stream_ || !conn_->open())
            return;
        cork(true);
    }

    void close() override {
        if (!stream_ || !conn_->open()) {
            stream_ = nullptr;
            return;
        }
        MainloopLock lock(conn_->mainloop());
        detach_locked();
        conn_->streams.erase(this);
    }

    // With the lock held (or the event thread stopped): no callbacks after this.
    void detach_locked() noexcept {
        if (!stream_)
            return;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

  private:
    void cork(bool paused) {
        if (!stream_ || !conn_->open())
            throw std::runtime_error("PulseAudio: the stream is closed");
        MainloopLock lock(conn_->mainloop());
        int success = 0;
        pa_operation* op = pa_stream_cork(
            stream_, paused ? 1 : 0,
            [](pa_stream*, int ok, void* result) { *static_cast<int*>(result) = ok; }, &success);
        conn_->wait_operation(op, paused ? "pausing the stream" : "starting the stream");
        if (!success) {
            throw std::runtime_error(
                conn_->error_text(paused ? "pausing the stream" : "starting the stream"));
        }
    }

    // Runs on the event thread: copies into the block buffer, hands out full blocks.
    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            if (data)
                self->feed(static_cast<const std::uint8_t*>(data), bytes);  // else a hole
            pa_stream_drop(s);
        }
    }

    static void on_overflow(pa_stream*, void* user) {
        static_cast<PulseStream*>(user)->status_.fetch_or(STREAM_INPUT_OVERFLOW,
                                                          std::memory_order_relaxed);
    }

    void feed(const std::uint8_t* data, std::size_t bytes) noexcept {
        auto* dst = reinterpret_cast<std::uint8_t*>(buffer_.get());
        while (bytes > 0) {
            const std::size_t take = std::min(bytes, block_bytes_ - filled_);
            std::memcpy(dst + filled_, data, take);
            filled_ += take;
            data += take;
            bytes -= take;
            if (filled_ == block_bytes_) {
                filled_ = 0;
                if (sink_.fn) {
                    sink_.fn(sink_.context, buffer_.get(), frames_, channels_,
                             status_.exchange(0, std::memory_order_relaxed));
                }
            }
        }
    }

    std::shared_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    Int16Sink sink_;
    int channels_;
    unsigned long frames_;
    std::size_t block_bytes_;
    std::unique_ptr<std::int16_t[]> buffer_;
    std::size_t filled_ = 0;
    std::atomic<unsigned long> status_{0};
};

void Connection::shutdown() noexcept {
    if (!ml_)
        return;
    if (running_) {
        {
            MainloopLock lock(ml_);
            for (PulseStream* s : streams)
                s->detach_locked();
            streams.clear();
            if (ctx_)
                pa_context_disconnect(ctx_);
        }
        pa_threaded_mainloop_stop(ml_);
        running_ = false;
    } else if (ctx_) {
        pa_context_disconnect(ctx_);
    }
    if (ctx_)
        pa_context_unref(ctx_);
    ctx_ = nullptr;
    pa_threaded_mainloop_free(ml_);
    ml_ = nullptr;
}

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
};

template <class T>
struct Collect {
    std::vector<T> items;
    bool failed = false;
};

SourceEntry source_entry(const pa_source_info* i) {
    SourceEntry e;
    e.index = i->index;
    if (i->name)
        e.name = i->name;
    if (i->description)
        e.description = i->description;
    e.monitor_of_sink = i->monitor_of_sink;
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    return e;
}

// The text that names a sink in the device list and in the default test.
std::string sink_display(const SinkEntry& sink) {
    return sink.description.empty() ? sink.name : sink.description;
}

class PulseInstance final : public LoopbackInstance {
  public:
    PulseInstance() : conn_(std::make_shared<Connection>()) { conn_->connect(CONNECT_TIMEOUT); }
    ~PulseInstance() override { conn_->shutdown(); }

    std::vector<LoopbackDeviceRecord> devices() override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        const auto sinks = list_sinks();
        const auto sources = list_sources();
        std::vector<LoopbackDeviceRecord> out;
        for (const auto& src : sources) {
            if (src.monitor_of_sink == PA_INVALID_INDEX)
                continue;
            LoopbackDeviceRecord rec;
            rec.index = static_cast<int>(src.index);
            std::string sink_name;
            for (const auto& sink : sinks) {
                if (sink.index == src.monitor_of_sink)
                    sink_name = sink_display(sink);
            }
            if (!sink_name.empty()) {
                rec.name = "Monitor of " + sink_name;
            } else if (!src.description.empty()) {
                rec.name = src.description;
            }
            rec.max_input_channels = src.channels;
            rec.default_sample_rate = static_cast<double>(src.rate);
            out.push_back(std::move(rec));
        }
        return out;
    }

    std::string default_output_name() override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        std::string default_sink;
        pa_operation* op = pa_context_get_server_info(
            conn_->context(),
            [](pa_context*, const pa_server_info* info, void* user) {
                if (info && info->default_sink_name) {
                    *static_cast<std::string*>(user) = info->default_sink_name;
                }
            },
            &default_sink);
        conn_->wait_operation(op, "server info");
        if (default_sink.empty())
            return {};
        for (const auto& sink : list_sinks()) {
            if (sink.name == default_sink)
                return sink_display(sink);
        }
        return {};
    }

    LoopbackDeviceRecord device_info(int index) override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        const SourceEntry src = source_by_index(index);
        LoopbackDeviceRecord rec;
        rec.index = index;
        if (!src.description.empty())
            rec.name = src.description;
        rec.max_input_channels = src.channels;
        rec.default_sample_rate = static_cast<double>(src.rate);
        return rec;
    }

    std::unique_ptr<InputStream> open_int16_stream(int index, int channels, int sample_rate,
                                                   unsigned long frames_per_buffer,
                                                   Int16Sink sink) override {
        require_open();
        if (channels < 1 || frames_per_buffer == 0) {
            throw std::runtime_error("PulseAudio: invalid stream parameters");
        }
        // Declared before the lock: on failure the lock goes first, then the
        // half-open stream closes itself.
        std::unique_ptr<PulseStream> stream;
        MainloopLock lock(conn_->mainloop());
        const SourceEntry src = source_by_index(index);
        stream = std::make_unique<PulseStream>(conn_, std::move(sink), channels, frames_per_buffer);
        stream->connect_locked(src.name, sample_rate);
        return stream;
    }

    std::optional<std::string> release() noexcept override {
        conn_->shutdown();
        return std::nullopt;
    }

  private:
    void require_open() const {
        if (!conn_->open())
            throw std::runtime_error("PulseAudio: the connection is closed");
    }

    std::vector<SinkEntry> list_sinks() {
        Collect<SinkEntry> c;
        pa_operation* op = pa_context_get_sink_info_list(
            conn_->context(),
            [](pa_context*, const pa_sink_info* i, int eol, void* user) {
                auto* out = static_cast<Collect<SinkEntry>*>(user);
                if (eol < 0)
                    out->failed = true;
                if (eol != 0 || !i)
                    return;
                SinkEntry e;
                e.index = i->index;
                if (i->name)
                    e.name = i->name;
                if (i->description)
                    e.description = i->description;
                out->items.push_back(std::move(e));
            },
            &c);
        conn_->wait_operation(op, "listing sinks");
        if (c.failed)
            throw std::runtime_error(conn_->error_text("listing sinks"));
        return c.items;
    }

    std::vector<SourceEntry> list_sources() {
        Collect<SourceEntry> c;
        pa_operation* op = pa_context_get_source_info_list(
            conn_->context(),
            [](pa_context*, const pa_source_info* i, int eol, void* user) {
                auto* out = static_cast<Collect<SourceEntry>*>(user);
                if (eol < 0)
                    out->failed = true;
                if (eol != 0 || !i)
                    return;
                out->items.push_back(source_entry(i));
            },
            &c);
        conn_->wait_operation(op, "listing sources");
        if (c.failed)
            throw std::runtime_error(conn_->error_text("listing sources"));
        return c.items;
    }

    SourceEntry source_by_index(int index) {
        if (index < 0)
            throw std::runtime_error("PulseAudio: no source " + std::to_string(index));
        Collect<SourceEntry> c;
        pa_operation* op = pa_context_get_source_info_by_index(
            conn_->context(), static_cast<std::uint32_t>(index),
            [](pa_context*, const pa_source_info* i, int eol, void* user) {
                auto* out = static_cast<Collect<SourceEntry>*>(user);
                if (eol != 0 || !i)
                    return;
                out->items.push_back(source_entry(i));
            },
            &c);
        conn_->wait_operation(op, "device info");
        if (c.items.empty()) {
            throw std::runtime_error("PulseAudio: no source " + std::to_string(index));
        }
        return c.items.front();
    }

    std::shared_ptr<Connection> conn_;
};

}  // namespace

bool PulseLoopbackBackend::available() {
    try {
        Connection probe;
        probe.connect(PROBE_TIMEOUT);
        return true;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<LoopbackInstance> PulseLoopbackBackend::open_instance() {
    return std::make_unique<PulseInstance>();
}

}  // namespace hintwell
