/*
 * Presents PulseAudio sources as loopback devices and opens record streams on them. An instance
 * owns one connection and shares it with its streams. Queries check that the connection is open,
 * take the main loop lock and then ask the server through the pulse helpers, which wait for the
 * answer under that lock. Releasing the instance shuts the connection down, and that detaches its
 * streams as well.
 */
#include "audio/backends/pulse_backend.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "audio/backends/pulse_connection.h"

namespace hintwell {
namespace {

using pulse::Connection;
using pulse::MainloopLock;
using pulse::SinkEntry;
using pulse::SourceEntry;

// The server delivers four 50 ms blocks at a time: the event thread (and the
// collector after it) wakes five times a second instead of twenty, for at most
// 150 ms more before the end of an utterance is seen.
constexpr unsigned long FRAGMENT_BLOCKS = 4;

// The text that names a sink in the device list and in the default test.
std::string sink_display(const SinkEntry& sink) {
    // The description is optional; the name stands in when it is empty.
    return sink.description.empty() ? sink.name : sink.description;
}

class PulseInstance final : public LoopbackInstance {
  public:
    PulseInstance() : conn_(std::make_shared<Connection>()) {
        conn_->connect(pulse::CONNECT_TIMEOUT);
    }
    // Harmless after release(): a second shutdown() finds no main loop and returns. Streams may
    // still share the connection object, but they are detached by then.
    ~PulseInstance() override { conn_->shutdown(); }

    std::vector<LoopbackDeviceRecord> devices() override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        // Sinks are fetched only to name the monitors. The lock is let go while waiting for each
        // answer, so the lists can differ; record_of() copes with a monitor whose sink is not
        // listed.
        const auto sinks = pulse::list_sinks(*conn_);
        const auto sources = pulse::list_sources(*conn_);
        std::vector<LoopbackDeviceRecord> out;
        for (const auto& src : sources) {
            if (src.is_monitor())
                out.push_back(record_of(src, sinks));
        }
        return out;
    }

    // The default sink's monitor. A server that is gone throws.
    std::optional<LoopbackDeviceRecord> default_output() override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        // The server gives its default sink by name, but a source points to its sink by index. So
        // the name is looked up among the sinks first, and the index found there picks the
        // monitor.
        const std::string default_sink = pulse::server_defaults(*conn_).sink;
        if (default_sink.empty())
            return std::nullopt;
        const auto sinks = pulse::list_sinks(*conn_);
        const auto sink = std::find_if(sinks.begin(), sinks.end(),
                                       [&](const SinkEntry& e) { return e.name == default_sink; });
        if (sink == sinks.end())
            return std::nullopt;
        for (const auto& src : pulse::list_sources(*conn_)) {
            if (src.monitor_of_sink == sink->index)
                return record_of(src, sinks);
        }
        return std::nullopt;
    }

    LoopbackDeviceRecord device_info_by_id(const std::string& id) override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        // Takes any source with that name, not just a monitor.
        return record_of(source_named(id), pulse::list_sinks(*conn_));
    }

    std::unique_ptr<InputStream> open_int16_stream_by_id(const std::string& id, int channels,
                                                         int sample_rate,
                                                         unsigned long frames_per_buffer,
                                                         Int16Sink sink) override {
        // The lookup is passed as a function because it needs the lock, which record_stream()
        // takes. Capturing by reference is fine: it is called before record_stream() returns.
        return record_stream([&] { return source_named(id); }, channels, sample_rate,
                             frames_per_buffer, std::move(sink));
    }

    void watch_outputs(std::function<void()> changed) override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        // The function is called on libpulse's event thread, where the main loop lock may not be
        // taken. It must therefore not call the methods here that lock, only pass the news on to
        // another thread.
        conn_->watch_locked(std::move(changed));
    }

    std::string default_output_name() override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        const std::string default_sink = pulse::server_defaults(*conn_).sink;
        if (default_sink.empty())
            return {};
        for (const auto& sink : pulse::list_sinks(*conn_)) {
            if (sink.name == default_sink)
                return sink_display(sink);
        }
        return {};
    }

    LoopbackDeviceRecord device_info(int index) override {
        require_open();
        MainloopLock lock(conn_->mainloop());
        // Looks up by index, so any source will do. The record's id is left unset, and its name
        // too when the source has no description.
        const SourceEntry src = pulse::source_by_index(*conn_, index);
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
        return record_stream([&] { return pulse::source_by_index(*conn_, index); }, channels,
                             sample_rate, frames_per_buffer, std::move(sink));
    }

    std::optional<std::string> release() noexcept override {
        conn_->shutdown();
        return std::nullopt;
    }

  private:
    void require_open() const { conn_->require_open(); }

    // A monitor's record. Its id is the monitor source's name, which a sink
    // keeps across a reload and a server restart (its index does not).
    static LoopbackDeviceRecord record_of(const SourceEntry& src,
                                          const std::vector<SinkEntry>& sinks) {
        LoopbackDeviceRecord rec;
        rec.index = static_cast<int>(src.index);
        rec.id = src.name;
        std::string sink_name;
        // A source that monitors no sink matches nothing here and falls back to its own
        // description below. A sink shown as "Speakers" gives "Monitor of Speakers".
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
        return rec;
    }

    // A record stream on the source `find` names (with the lock held).
    std::unique_ptr<InputStream> record_stream(const std::function<SourceEntry()>& find,
                                               int channels, int sample_rate,
                                               unsigned long frames_per_buffer, Int16Sink sink) {
        require_open();
        // Zero frames would make the block size 0, and connect_locked() divides by the frame
        // count. A channel count below 1 would turn into a wrong or huge buffer size.
        if (channels < 1 || frames_per_buffer == 0) {
            throw std::runtime_error("PulseAudio: invalid stream parameters");
        }
        // Declared before the lock: on failure the lock goes first, then the
        // half-open stream closes itself.
        std::unique_ptr<pulse::RecordStream> stream;
        MainloopLock lock(conn_->mainloop());
        const SourceEntry src = find();
        // With 800 frames per buffer the sink still gets blocks of 800, but the server is asked
        // for fragments of 3200.
        stream = std::make_unique<pulse::RecordStream>(conn_, std::move(sink), channels,
                                                       frames_per_buffer,
                                                       frames_per_buffer * FRAGMENT_BLOCKS);
        stream->connect_locked(src.name, sample_rate);
        return stream;
    }

    // With the lock held; throws when there is none of that name.
    SourceEntry source_named(const std::string& name) {
        for (auto& src : pulse::list_sources(*conn_)) {
            if (src.name == name)
                return src;
        }
        throw std::runtime_error("PulseAudio: no source " + name);
    }

    std::shared_ptr<Connection> conn_;
};

}  // namespace

bool PulseLoopbackBackend::available() {
    // Tries a real connection, with its own timeout. Any failure counts as not available,
    // including a client library that cannot be loaded.
    try {
        Connection probe;
        probe.connect(pulse::PROBE_TIMEOUT);
        return true;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<LoopbackInstance> PulseLoopbackBackend::open_instance() {
    // The constructor connects, so this throws when no server answers in time.
    return std::make_unique<PulseInstance>();
}

}  // namespace hintwell
