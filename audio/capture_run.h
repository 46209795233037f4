// One feed of a capture: the queue that the open stream fills and the
// collector drains, at one sample rate. A listening period keeps its feed
// across a change of stream at the same rate and takes a new one otherwise.
// The stream's sink and the collector each hold a share, so a collector that
// outlives stop() (or the capture object) only touches live state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/block_queue.h"
#include "audio/capture_backend.h"

namespace hintwell {

inline constexpr std::size_t CAPTURE_QUEUE_BLOCKS = 200;

struct CaptureRun {
    // `block_samples`: the frames of one stream buffer; `sample_rate`: the
    // rate the stream opened at; `backend_name`: for status log lines.
    CaptureRun(std::size_t block_samples, int sample_rate, std::string backend_name)
        : queue(CAPTURE_QUEUE_BLOCKS, block_samples),
          sample_rate(sample_rate),
          backend_name(std::move(backend_name)) {}

    BlockQueue queue;
    const int sample_rate;
    const std::string backend_name;

    std::atomic<unsigned long> status{0};  // stream conditions not yet logged

    // The audio-thread entry points: mono conversion and queueing only.
    // Float frames: the first channel of every frame.
    static void on_float_frames(void* run, const float* interleaved, unsigned long frames,
                                int channels, unsigned long status) noexcept;
    // Int16 frames: divided by 32768; two channels are averaged.
    static void on_int16_frames(void* run, const std::int16_t* interleaved, unsigned long frames,
                                int channels, unsigned long status) noexcept;

    static FloatSink float_sink(const std::shared_ptr<CaptureRun>& run);
    static Int16Sink int16_sink(const std::shared_ptr<CaptureRun>& run);
};

}  // namespace hintwell
