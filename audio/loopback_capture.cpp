#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/capture_backend.h"
#include "audio/capture_run.h"
#include "audio/capture_sources.h"
#include "audio/segmenter.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/text.h"
#include "platform/thread_name.h"

namespace hintwell {
namespace {

constexpr Logger logger{"audio_capture"};
constexpr std::chrono::milliseconds COLLECTOR_WAIT{150};
constexpr std::chrono::milliseconds STOP_WAIT{1200};

// What the capture object shares with its collectors: settings, callback
// slots and the lock that hands utterances out one at a time.
struct SharedState {
    SegmenterConfig config;

    std::shared_ptr<const ChunkCallback> chunk() const {
        std::lock_guard lock(slot_mutex);
        return on_chunk;
    }
    std::shared_ptr<const LevelCallback> level() const {
        std::lock_guard lock(slot_mutex);
        return on_level;
    }
    void clear_slots() {
        std::lock_guard lock(slot_mutex);
        on_chunk.reset();
        on_level.reset();
    }

    mutable std::mutex slot_mutex;
    std::shared_ptr<const ChunkCallback> on_chunk;
    std::shared_ptr<const LevelCallback> on_level;
    std::mutex emit_lock;
};

std::string label_or_name(const CaptureTarget& t) {
    if (!t.label.empty())
        return t.label;
    return t.name.value_or("");
}

int positive_or(std::optional<int> v, int fallback) {
    return v && *v > 0 ? *v : fallback;
}

void emit_utterance(SharedState& shared, const SampleRun& samples, bool forced, int rate) {
    auto utterance = check_utterance(samples, forced, shared.config, rate);
    if (!utterance)
        return;
    std::lock_guard lock(shared.emit_lock);
    const auto callback = shared.chunk();
    if (!callback || !*callback)
        return;
    try {
        (*callback)(std::move(utterance->wav), utterance->rms);
    } catch (...) {
        logger.exception("on_chunk failed");
    }
}

void collector_main(std::shared_ptr<SharedState> shared, std::shared_ptr<CaptureRun> run) {
    set_current_thread_name("loopback-collector");
    try {
        const int rate = run->sample_rate;
        Segmenter segmenter(shared->config, rate, [&](const SampleRun& samples, bool forced) {
            emit_utterance(*shared, samples, forced, rate);
        });
        while (!run->stop.load(std::memory_order_acquire)) {
            if (run->force_flush.exchange(false))
                segmenter.force_flush();
            if (const unsigned long status = run->status.exchange(0, std::memory_order_relaxed)) {
                // Reported here rather than on the audio thread, which must not log.
                logger.debug(
                    format_s("%s status: %s", {run->backend_name, describe_stream_status(status)}));
            }
            const std::size_t block = run->queue.pop(COLLECTOR_WAIT);
            if (block == BlockQueue::NO_BLOCK)
                continue;
            const float* data = run->queue.block_data(block);
            std::vector<float> samples = segmenter.take_block();
            samples.assign(data, data + run->queue.block_size(block));
            run->queue.release(block);

            const double sum = sum_of_squares(samples.data(), samples.size());
            const double rms = rms_from_sum(sum, samples.size());
            if (const auto level = shared->level(); level && *level) {
                try {
                    (*level)(rms);
                } catch (...) {
                }
            }
            segmenter.push(std::move(samples), sum);
        }
        segmenter.finish(run->flush_on_stop.load(std::memory_order_acquire));
    } catch (...) {
        logger.exception("collector failed");
    }
    run->mark_done();
}

}  // namespace

// ---- CaptureRun -------------------------------------------------------------

void CaptureRun::on_float_frames(void* context, const float* in, unsigned long frames, int channels,
                                 unsigned long status) noexcept {
    auto* run = static_cast<CaptureRun*>(context);
    if (status != 0)
        run->status.fetch_or(status, std::memory_order_relaxed);
    const std::size_t stride = channels > 0 ? static_cast<std::size_t>(channels) : 1;
    const std::size_t capacity = run->queue.block_samples();
    std::size_t done = 0;
    // One buffer is one block; a buffer larger than a block (never asked
    // for) is split rather than lost.
    while (done < frames) {
        const std::size_t n = std::min<std::size_t>(frames - done, capacity);
        const std::size_t block = run->queue.acquire();
        if (block == BlockQueue::NO_BLOCK)
            return;
        float* dst = run->queue.data(block);
        if (in) {
            const float* src = in + done * stride;
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = src[i * stride];
        } else {
            std::fill(dst, dst + n, 0.0f);
        }
        run->queue.publish(block, n);
        done += n;
    }
}

void CaptureRun::on_int16_frames(void* context, const std::int16_t* in, unsigned long frames,
                                 int channels, unsigned long status) noexcept {
    auto* run = static_cast<CaptureRun*>(context);
    if (status != 0)
        run->status.fetch_or(status, std::memory_order_relaxed);
    const std::size_t stride = channels > 0 ? static_cast<std::size_t>(channels) : 1;
    const std::size_t capacity = run->queue.block_samples();
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min<std::size_t>(frames - done, capacity);
        const std::size_t block = run->queue.acquire();
        if (block == BlockQueue::NO_BLOCK)
            return;
        float* dst = run->queue.data(block);
        if (!in) {
            std::fill(dst, dst + n, 0.0f);
        } else if (stride >= 2) {
            const std::int16_t* src = in + done * stride;
            for (std::size_t i = 0; i < n; ++i) {
                const float left = static_cast<float>(src[i * stride]) / 32768.0f;
                const float right = static_cast<float>(src[i * stride + 1]) / 32768.0f;
                dst[i] = (left + right) * 0.5f;
            }
        } else {
            const std::int16_t* src = in + done;
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = static_cast<float>(src[i]) / 32768.0f;
        }
        run->queue.publish(block, n);
        done += n;
    }
}

FloatSink CaptureRun::float_sink(const std::shared_ptr<CaptureRun>& run) {
    FloatSink sink;
    sink.fn = &CaptureRun::on_float_frames;
    sink.context = run.get();
    sink.keep_alive = run;
    return sink;
}

Int16Sink CaptureRun::int16_sink(const std::shared_ptr<CaptureRun>& run) {
    Int16Sink sink;
    sink.fn = &CaptureRun::on_int16_frames;
    sink.context = run.get();
    sink.keep_alive = run;
    return sink;
}

void CaptureRun::mark_done() {
    {
        std::lock_guard lock(done_mutex_);
        done_ = true;
    }
    done_cv_.notify_all();
}

bool CaptureRun::done() const {
    std::lock_guard lock(done_mutex_);
    return done_;
}

bool CaptureRun::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(done_mutex_);
    return done_cv_.wait_for(lock, timeout, [this] { return done_; });
}

// ---- LoopbackCapture --------------------------------------------------------

struct LoopbackCapture::Impl {
    std::shared_ptr<const AudioBackends> backends;
    std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
    std::optional<int> device;
    std::optional<std::string> target_key;
    std::atomic<int> sample_rate{SAMPLE_RATE};

    std::mutex control;  // start and stop, one at a time

    // Read from any thread; written by start and stop.
    mutable std::mutex info_mutex;
    std::optional<CaptureTarget> resolved;
    std::string active_label;
    std::shared_ptr<CaptureRun> run;
    bool chosen_missing = false;

    std::string backend = "sd";
    std::unique_ptr<InputStream> stream;
    std::unique_ptr<LoopbackInstance> pa;
    std::thread thread;

    void set_resolved(const CaptureTarget& target, std::string label) {
        std::lock_guard lock(info_mutex);
        resolved = target;
        active_label = std::move(label);
    }
    std::shared_ptr<CaptureRun> current_run() const {
        std::lock_guard lock(info_mutex);
        return run;
    }
    void set_run(std::shared_ptr<CaptureRun> r) {
        std::lock_guard lock(info_mutex);
        run = std::move(r);
    }

    CaptureTarget resolve_target();
    bool try_open(const CaptureTarget& target, int channels, std::string& error);
    void open_stream(const CaptureTarget& target, int channels);
    void open_pawp_stream(const CaptureTarget& target);
    void open_default_input(unsigned long frames);
    void close_stream_and_backend();
};

CaptureTarget LoopbackCapture::Impl::resolve_target() {
    if (target_key && !target_key->empty()) {
        auto listing = list_capture_targets(*backends);
        for (auto& t : listing) {
            if (t.key == *target_key)
                return t;
        }
        // Unplugged since it was chosen: the automatic choice serves, and
        // the caller tells the user (chosen_device_missing).
        logger.warning(format_s("Устройство не найдено: %s — автоматический выбор", {*target_key}));
        {
            std::lock_guard lock(info_mutex);
            chosen_missing = true;
        }
        auto best = choose_best(listing);
        if (!best)
            throw AudioCaptureError("Нет доступных аудиоустройств");
        return *best;
    }
    if (device) {
        CaptureTarget t;
        t.key = "in:" + std::to_string(*device);
        t.mode = "input";
        t.index = *device;
        t.name = "input-" + std::to_string(*device);
        t.kind = DeviceKind::other;
        t.label = "input #" + std::to_string(*device);
        return t;
    }
    auto best = find_best_capture_target(*backends);
    if (!best)
        throw AudioCaptureError("Нет доступных аудиоустройств");
    return *best;
}

bool LoopbackCapture::Impl::try_open(const CaptureTarget& target, int channels,
                                     std::string& error) {
    try {
        if (target.mode == "pawp_loopback") {
            open_pawp_stream(target);
        } else {
            open_stream(target, channels);
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    return false;
}

void LoopbackCapture::Impl::open_stream(const CaptureTarget& target, int channels) {
    if (!backends->standard)
        throw std::runtime_error("No standard audio backend");
    auto& standard = *backends->standard;
    const bool wasapi = target.mode == "wasapi_loopback";
    int ch = std::max(1, channels);
    if (wasapi)
        ch = std::clamp(positive_or(target.channels, 2), 1, 2);

    std::vector<int> rates{sample_rate.load()};
    if (target.index) {
        try {
            const auto preferred = truncate_rate(standard.default_sample_rate(*target.index));
            if (preferred && std::find(rates.begin(), rates.end(), *preferred) == rates.end()) {
                rates.insert(rates.begin(), *preferred);
            }
        } catch (...) {
            // The list below still covers the common rates.
        }
    }
    for (int r : {48000, 44100, 16000}) {
        if (std::find(rates.begin(), rates.end(), r) == rates.end())
            rates.push_back(r);
    }

    std::string last_error = "no sample rate could be opened";
    for (const int rate : rates) {
        const auto frames =
            static_cast<unsigned long>(std::max(1.0, std::trunc(static_cast<double>(rate) * 0.1)));
        std::unique_ptr<InputStream> s;
        try {
            auto r =
                std::make_shared<CaptureRun>(frames, rate, std::string(standard.display_name()));
            FloatStreamParams params;
            params.device = target.index;
            params.sample_rate = rate;
            params.channels = ch;
            params.frames_per_buffer = frames;
            params.wasapi_loopback = wasapi;
            s = standard.open_float_stream(params, CaptureRun::float_sink(r));
            s->start();
            stream = std::move(s);
            set_run(std::move(r));
            backend = "sd";
            sample_rate.store(rate);
            return;
        } catch (const std::exception& e) {
            last_error = e.what();
        } catch (...) {
            last_error = "unknown error";
        }
        if (s) {
            try {
                s->close();
            } catch (...) {
            }
        }
    }
    throw std::runtime_error(last_error);
}

void LoopbackCapture::Impl::open_pawp_stream(const CaptureTarget& target) {
    if (!backends->loopback)
        throw std::runtime_error("No loopback audio backend");
    if (!target.index && !target.device_id)
        throw std::runtime_error("No device index");
    auto& loopback = *backends->loopback;
    int ch = std::clamp(positive_or(target.channels, 2), 1, 2);
    int rate = positive_or(target.sample_rate, 48000);

    auto instance = loopback.open_instance();
    try {
        // The device's rate now, which may differ from when it was listed.
        const LoopbackDeviceRecord info = target.device_id
                                              ? instance->device_info_by_id(*target.device_id)
                                              : instance->device_info(*target.index);
        if (const auto r = truncate_rate(info.default_sample_rate))
            rate = *r;
        if (info.max_input_channels && *info.max_input_channels > 0) {
            ch = std::clamp(*info.max_input_channels, 1, 2);
        }
    } catch (...) {
        // Keep the listed values.
    }
    const auto frames =
        static_cast<unsigned long>(std::max(256.0, std::trunc(static_cast<double>(rate) * 0.05)));

    std::unique_ptr<InputStream> s;
    try {
        auto r = std::make_shared<CaptureRun>(frames, rate, std::string(loopback.display_name()));
        // By the output's id where it has one: the same output that was listed,
        // wherever this enumeration puts it.
        s = target.device_id ? instance->open_int16_stream_by_id(*target.device_id, ch, rate,
                                                                 frames, CaptureRun::int16_sink(r))
                             : instance->open_int16_stream(*target.index, ch, rate, frames,
                                                           CaptureRun::int16_sink(r));
        s->start();
        pa = std::move(instance);
        stream = std::move(s);
        set_run(std::move(r));
        backend = "pawp";
        sample_rate.store(rate);
    } catch (...) {
        if (s) {
            try {
                s->close();
            } catch (...) {
            }
        }
        instance->release();  // the open's own failure is the one to report
        throw;
    }
}

void LoopbackCapture::Impl::open_default_input(unsigned long frames) {
    if (!backends->standard)
        throw std::runtime_error("No standard audio backend");
    auto& standard = *backends->standard;
    const int rate = sample_rate.load();
    auto r = std::make_shared<CaptureRun>(frames, rate, std::string(standard.display_name()));
    FloatStreamParams params;
    params.sample_rate = rate;
    params.channels = 1;
    params.frames_per_buffer = frames;
    std::unique_ptr<InputStream> s = standard.open_float_stream(params, CaptureRun::float_sink(r));
    try {
        s->start();
    } catch (...) {
        try {
            s->close();
        } catch (...) {
        }
        throw;
    }
    stream = std::move(s);
    set_run(std::move(r));
}

void LoopbackCapture::Impl::close_stream_and_backend() {
    if (stream) {
        try {
            if (backend == "pawp") {
                if (stream->is_active())
                    stream->stop();
                stream->close();
            } else {
                stream->stop();
                stream->close();
            }
        } catch (...) {
            logger.exception("stream stop failed");
        }
        stream.reset();
    }
    if (pa) {
        if (const auto error = pa->release()) {
            logger.error(
                std::string(backends->loopback ? backends->loopback->display_name() : "loopback") +
                    " terminate failed",
                *error);
        }
        pa.reset();
    }
}

LoopbackCapture::LoopbackCapture(CaptureSettings settings, ChunkCallback on_chunk,
                                 LevelCallback on_level)
    : LoopbackCapture(std::move(settings), std::move(on_chunk), std::move(on_level), nullptr) {}

LoopbackCapture::LoopbackCapture(CaptureSettings settings, ChunkCallback on_chunk,
                                 LevelCallback on_level,
                                 std::shared_ptr<const AudioBackends> backends)
    : impl_(std::make_shared<Impl>()) {
    impl_->backends = backends ? std::move(backends) : platform_audio_backends();
    impl_->shared->config = stored_segmenter_config(settings);
    if (on_chunk)
        impl_->shared->on_chunk = std::make_shared<const ChunkCallback>(std::move(on_chunk));
    if (on_level)
        impl_->shared->on_level = std::make_shared<const LevelCallback>(std::move(on_level));
    impl_->device = settings.device;
    impl_->target_key = settings.target_key;
    impl_->sample_rate.store(settings.sample_rate);
}

LoopbackCapture::~LoopbackCapture() {
    if (!impl_)
        return;
    try {
        stop(false);
    } catch (...) {
    }
}

CaptureTarget LoopbackCapture::start() {
    Impl& im = *impl_;
    std::lock_guard control(im.control);
    {
        const auto run = im.current_run();
        if (im.thread.joinable() && run && run->collector_running()) {
            std::lock_guard lock(im.info_mutex);
            return im.resolved.value_or(CaptureTarget{});
        }
    }
    if (im.thread.joinable())
        im.thread.join();  // a collector that has already ended

    CaptureTarget target = im.resolve_target();
    im.set_resolved(target, label_or_name(target));

    const auto default_frames = static_cast<unsigned long>(
        std::max(1.0, std::trunc(static_cast<double>(im.sample_rate.load()) * 0.1)));
    const int first_channels =
        target.mode == "input" ? 1 : std::min(2, positive_or(target.channels, 2));
    bool chosen_missing = false;
    {
        std::lock_guard lock(im.info_mutex);
        chosen_missing = im.chosen_missing;
    }
    const bool fallbacks = !im.target_key || im.target_key->empty() || chosen_missing;

    std::string last_error;
    bool opened = im.try_open(target, first_channels, last_error);
    if (!opened) {
        logger.warning(format_s("Не открыли %s: %s", {target.key, last_error}));
        if (!fallbacks) {
            throw AudioCaptureError("Не удалось открыть выбранное устройство:\n" +
                                    label_or_name(target) + "\n" + last_error);
        }
        logger.warning("Авто: пробуем fallback");

        for (const auto& candidate :
             fallback_candidates(list_capture_targets(*im.backends), target.key)) {
            if (im.try_open(candidate, candidate.mode == "input" ? 1 : 2, last_error)) {
                im.set_resolved(candidate, label_or_name(candidate));
                opened = true;
                break;
            }
        }
        if (!opened) {
            im.backend = "sd";
            try {
                im.open_default_input(default_frames);
                CaptureTarget def;
                def.key = "in:default";
                def.mode = "input";
                def.kind = DeviceKind::mic;
                def.label = "Default input (mic)";
                im.set_resolved(def, "Default input (mic)");
                opened = true;
            } catch (const std::exception& e) {
                last_error = e.what();
            } catch (...) {
                last_error = "unknown error";
            }
        }
        if (!opened)
            throw AudioCaptureError("Не удалось открыть захват звука: " + last_error);
    }

    const auto run = im.current_run();
    try {
        im.thread = std::thread(collector_main, im.shared, run);
        run->collector_started.store(true);
    } catch (const std::exception& e) {
        im.close_stream_and_backend();
        im.set_run(nullptr);
        throw AudioCaptureError(std::string("Не удалось открыть захват звука: ") + e.what());
    }

    std::string label;
    CaptureTarget resolved;
    {
        std::lock_guard lock(im.info_mutex);
        label = im.active_label;
        resolved = im.resolved.value_or(CaptureTarget{});
    }
    logger.info(
        format_s("Capture started target=%s label=%s rate=%s backend=%s vad max=%ss hang=%sms",
                 {resolved.key, label, std::to_string(im.sample_rate.load()), im.backend,
                  fixed_text(im.shared->config.max_utterance_seconds.count(), 1),
                  fixed_text(im.shared->config.hang_ms.count(), 0)}));
    return resolved;
}

void LoopbackCapture::stop(bool flush) {
    Impl& im = *impl_;
    std::lock_guard control(im.control);
    const auto run = im.current_run();
    if (run)
        run->flush_on_stop.store(flush, std::memory_order_release);
    if (!flush)
        im.shared->clear_slots();
    if (run) {
        run->stop.store(true, std::memory_order_release);
        run->force_flush.store(false);
        run->queue.wake();
    }

    im.close_stream_and_backend();

    if (im.thread.joinable()) {
        if (run && run->wait_done(STOP_WAIT)) {
            im.thread.join();
        } else {
            // It finishes on its own, holding its share of the state.
            im.thread.detach();
        }
    }
    if (run)
        run->queue.clear();
    im.set_run(nullptr);

    if (const auto level = im.shared->level(); level && *level) {
        try {
            (*level)(0.0);
        } catch (...) {
        }
    }
}

void LoopbackCapture::force_flush() {
    const auto run = impl_->current_run();
    if (run && run->collector_running()) {
        run->force_flush.store(true);
        run->queue.wake();
    }
}

std::optional<std::string> LoopbackCapture::failure() const {
    Impl& im = *impl_;
    std::lock_guard control(im.control);
    const auto run = im.current_run();
    if (!im.stream || !run || run->stop.load(std::memory_order_acquire))
        return std::nullopt;
    bool active = false;
    try {
        active = im.stream->is_active();
    } catch (...) {
    }
    if (active)
        return std::nullopt;
    return std::string(
        "звук больше не поступает — устройство отключено или звуковой сервер недоступен");
}

bool LoopbackCapture::chosen_device_missing() const {
    std::lock_guard lock(impl_->info_mutex);
    return impl_->chosen_missing;
}

std::string LoopbackCapture::active_label() const {
    std::lock_guard lock(impl_->info_mutex);
    return impl_->active_label;
}

int LoopbackCapture::sample_rate() const {
    return impl_->sample_rate.load();
}

std::uint64_t LoopbackCapture::dropped_blocks() const {
    const auto run = impl_->current_run();
    return run ? run->queue.dropped() : 0;
}

}  // namespace hintwell
