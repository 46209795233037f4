#include "audio/backends/pulse_standard_backend.h"

#include <stdexcept>

#include "audio/backends/pulse_connection.h"

namespace hintwell {
namespace {

// The host API of every record: the server is the one "host API" there is.
constexpr int PULSE_HOSTAPI = 0;
// Input streams take 100 ms blocks, two per fragment (as the monitors, about
// 200 ms: five wake-ups a second).
constexpr unsigned long FRAGMENT_BLOCKS = 2;

std::shared_ptr<pulse::Connection> connect() {
    auto conn = std::make_shared<pulse::Connection>();
    conn->connect(pulse::CONNECT_TIMEOUT);
    return conn;
}

}  // namespace

StdListing PulseStandardBackend::query() {
    const auto conn = connect();
    StdListing listing;
    {
        pulse::MainloopLock lock(conn->mainloop());
        for (const auto& src : pulse::list_sources(*conn)) {
            if (src.is_monitor())
                continue;  // the loopback backend's
            StdDeviceRecord rec;
            rec.index = static_cast<int>(src.index);
            rec.name = src.description.empty() ? src.name : src.description;
            rec.hostapi = PULSE_HOSTAPI;
            rec.max_input_channels = src.channels;
            rec.max_output_channels = 0;
            rec.default_sample_rate = static_cast<double>(src.rate);
            listing.devices.push_back(std::move(rec));
        }
    }
    listing.hostapi_names[PULSE_HOSTAPI] = std::string(display_name());
    conn->shutdown();
    return listing;
}

std::optional<double> PulseStandardBackend::default_sample_rate(int device) {
    const auto conn = connect();
    pulse::MainloopLock lock(conn->mainloop());
    try {
        const pulse::SourceEntry src = pulse::source_by_index(*conn, device);
        if (src.rate == 0)
            return std::nullopt;
        return static_cast<double>(src.rate);
    } catch (const std::runtime_error&) {
        return std::nullopt;  // no such source
    }
}

std::unique_ptr<InputStream> PulseStandardBackend::open_float_stream(
    const FloatStreamParams& params, FloatSink sink) {
    if (params.wasapi_loopback)
        throw std::runtime_error("WASAPI loopback is not available on PulseAudio");
    if (params.channels < 1 || params.frames_per_buffer == 0 || params.sample_rate <= 0)
        throw std::runtime_error("PulseAudio: invalid stream parameters");
    // The stream holds its own connection: it lives as long as the stream.
    const auto conn = connect();
    std::unique_ptr<pulse::RecordStream> stream;
    pulse::MainloopLock lock(conn->mainloop());
    std::string source;  // "": the server's default source
    if (params.device)
        source = pulse::source_by_index(*conn, *params.device).name;
    stream = std::make_unique<pulse::RecordStream>(conn, std::move(sink), params.channels,
                                                   params.frames_per_buffer,
                                                   params.frames_per_buffer * FRAGMENT_BLOCKS);
    stream->connect_locked(source, params.sample_rate);
    return stream;
}

}  // namespace hintwell
