/*
 * Lists PortAudio's devices and opens float32 input streams on them. Each query or open first
 * acquires a PortAudioRef; a listing drops it on return, while an opened stream takes it over and
 * releases it in close(). Samples travel from PortAudio's callback through float_callback to the
 * caller's FloatSink. PortAudio's error codes become std::runtime_error, except in the destructor,
 * which swallows them.
 */
#include "audio/backends/portaudio_backend.h"

#include <stdexcept>

#include "audio/backends/portaudio_api.h"

namespace hintwell {

std::unique_ptr<PortAudioStream> PortAudioStream::open_float(PortAudioRef ref, int device,
                                                             int channels, int sample_rate,
                                                             unsigned long frames_per_buffer,
                                                             void* host_info, FloatSink sink) {
    std::unique_ptr<PortAudioStream> s(new PortAudioStream());
    s->ref_ = std::move(ref);
    // The sink is in place before open(), because the callback registered there reads it through
    // the object's pointer.
    s->float_sink_ = std::move(sink);
    s->open(device, channels, paFloat32, sample_rate, frames_per_buffer, host_info,
            &PortAudioStream::float_callback);
    return s;
}

void PortAudioStream::open(int device, int channels, PaSampleFormat format, int sample_rate,
                           unsigned long frames_per_buffer, void* host_info,
                           PaStreamCallback* callback) {
    channels_ = channels;
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels;
    in.sampleFormat = format;
    // An index out of range leaves info null and the latency 0.0; OpenStream then reports the bad
    // device.
    const PaDeviceInfo* info = device >= 0 && device < portaudio().GetDeviceCount()
                                   ? portaudio().GetDeviceInfo(device)
                                   : nullptr;
    in.suggestedLatency = info ? info->defaultHighInputLatency : 0.0;
    in.hostApiSpecificStreamInfo = host_info;
    const PaError err =
        portaudio().OpenStream(&stream_, &in, nullptr, static_cast<double>(sample_rate),
                               frames_per_buffer, paNoFlag, callback, this);
    if (err != paNoError) {
        // Keeps close(), which the destructor runs, from closing a stream that never opened.
        stream_ = nullptr;
        throw std::runtime_error(portaudio_error_text("Error opening InputStream", err));
    }
}

PortAudioStream::~PortAudioStream() {
    // close() can throw, and an exception leaving a destructor would end the process.
    try {
        close();
    } catch (...) {
    }
}

int PortAudioStream::float_callback(const void* input, void*, unsigned long frames,
                                    const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags status,
                                    void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (self->float_sink_.fn) {
        // frames counts samples per channel and the data is interleaved: 480 frames of 2 channels
        // are 960 floats.
        self->float_sink_.fn(self->float_sink_.context, static_cast<const float*>(input), frames,
                             self->channels_, status);
    }
    return paContinue;
}

void PortAudioStream::start() {
    if (!stream_ || !ref_.live())
        throw std::runtime_error("Stream is closed");
    const PaError err = portaudio().StartStream(stream_);
    if (err != paNoError)
        throw std::runtime_error(portaudio_error_text("Error starting stream", err));
}

bool PortAudioStream::is_active() {
    if (!stream_ || !ref_.live())
        return false;
    const PaError r = portaudio().IsStreamActive(stream_);
    // One result carries three meanings: negative is an error code, 1 is active and 0 is inactive.
    if (r < 0)
        throw std::runtime_error(portaudio_error_text("Error querying stream", r));
    return r == 1;
}

void PortAudioStream::stop() {
    if (!stream_ || !ref_.live())
        return;
    const PaError err = portaudio().StopStream(stream_);
    // A stream that is already stopped, or was never started, counts as success, so stop() can be
    // repeated.
    if (err != paNoError && err != paStreamIsStopped) {
        throw std::runtime_error(portaudio_error_text("Error stopping stream", err));
    }
}

void PortAudioStream::close() {
    if (!stream_)
        return;
    PaStream* s = stream_;
    // Cleared before anything can throw, so a second close(), such as the destructor's, returns at
    // once.
    stream_ = nullptr;
    PaError err = paNoError;
    // After terminate_audio_library() PortAudio has closed the stream itself.
    if (ref_.live())
        err = portaudio().CloseStream(s);
    // The reference is released even when CloseStream failed. If both fail, the release error is
    // the one thrown.
    if (const auto error = ref_.release())
        throw std::runtime_error(*error);
    if (err != paNoError)
        throw std::runtime_error(portaudio_error_text("Error closing stream", err));
}

StdListing PortAudioStandardBackend::query() {
    auto ref = PortAudioRef::acquire();
    StdListing listing;
    const PaDeviceIndex count = portaudio().GetDeviceCount();
    // A negative count is an error code; zero devices is a valid, empty listing.
    if (count < 0)
        throw std::runtime_error(portaudio_error_text("Error querying devices", count));
    for (PaDeviceIndex i = 0; i < count; ++i) {
        StdDeviceRecord rec;
        rec.index = i;
        // A device without info still gets a record, so a record's position in the list equals its
        // device index.
        if (const PaDeviceInfo* info = portaudio().GetDeviceInfo(i)) {
            if (info->name)
                rec.name = std::string(info->name);
            rec.hostapi = info->hostApi;
            rec.max_input_channels = info->maxInputChannels;
            rec.max_output_channels = info->maxOutputChannels;
            rec.default_sample_rate = info->defaultSampleRate;
        }
        listing.devices.push_back(std::move(rec));
    }
    const PaHostApiIndex apis = portaudio().GetHostApiCount();
    // A negative count skips the loop, so the devices are still returned, just without host API
    // names.
    for (PaHostApiIndex h = 0; h < apis; ++h) {
        const PaHostApiInfo* info = portaudio().GetHostApiInfo(h);
        if (!info || !info->name)
            continue;
        listing.hostapi_names[h] = info->name;
    }
    // No PortAudio release opens an input stream on an output device: the
    // loopback backend (WASAPI itself on Windows) captures outputs.
    listing.offers_wasapi_loopback = false;
    // PortAudio numbers devices anew at each initialisation.
    listing.keys_by_name = true;
    return listing;
}

std::optional<double> PortAudioStandardBackend::default_sample_rate(int device) {
    auto ref = PortAudioRef::acquire();
    // Device numbers may have changed since the caller's listing, so the index is checked against
    // the current count.
    if (device < 0 || device >= portaudio().GetDeviceCount())
        return std::nullopt;
    const PaDeviceInfo* info = portaudio().GetDeviceInfo(device);
    if (!info)
        return std::nullopt;
    return info->defaultSampleRate;
}

std::unique_ptr<InputStream> PortAudioStandardBackend::open_float_stream(
    const FloatStreamParams& params, FloatSink sink) {
    auto ref = PortAudioRef::acquire();
    const int device = params.device ? *params.device : portaudio().GetDefaultInputDevice();
    // Reached when no device was given and PortAudio has no default input. An explicit index equal
    // to paNoDevice ends here too; other bad indices fail in OpenStream.
    if (device == paNoDevice)
        throw std::runtime_error("No default input device");
    if (params.wasapi_loopback)
        throw std::runtime_error("WASAPI loopback is not available in this PortAudio build");
    return PortAudioStream::open_float(std::move(ref), device, params.channels, params.sample_rate,
                                       params.frames_per_buffer, nullptr, std::move(sink));
}

}  // namespace hintwell
