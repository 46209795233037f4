#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
    // Reports one change; after clear_change() returns none is under way.
    void report(const CaptureChange& change) {
        std::lock_guard lock(change_lock);
        if (!on_change || !*on_change)
            return;
        try {
            (*on_change)(change);
        } catch (...) {
            logger.exception("on_change failed");
        }
    }
    void clear_change() {
        std::lock_guard lock(change_lock);
        on_change.reset();
    }

    mutable std::mutex slot_mutex;
    std::shared_ptr<const ChunkCallback> on_chunk;
    std::shared_ptr<const LevelCallback> on_level;
    std::mutex emit_lock;
    std::mutex change_lock;
    std::shared_ptr<const CaptureChangeCallback> on_change;  // under change_lock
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

// One listening period: its flags and the feed the collector drains now.
struct Period {
    std::atomic<bool> stop{false};
    std::atomic<bool> force_flush{false};
    std::atomic<bool> flush_on_stop{true};
    std::atomic<bool> collector_started{false};

    explicit Period(std::shared_ptr<CaptureRun> first) : feed_(std::move(first)) {}

    std::shared_ptr<CaptureRun> feed() const {
        std::lock_guard lock(mutex_);
        return feed_;
    }
    // After the old feed's stream is closed: the collector drains what it
    // left, then goes on with the new one.
    void set_feed(std::shared_ptr<CaptureRun> next) {
        std::shared_ptr<CaptureRun> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(feed_, std::move(next));
        }
        if (old)
            old->queue.wake();
    }
    void wake() {
        if (const auto f = feed())
            f->queue.wake();
    }

    void mark_done() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
    }
    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    bool wait_done(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return done_cv_.wait_for(lock, timeout, [this] { return done_; });
    }
    bool collector_running() const { return collector_started.load() && !done(); }

  private:
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    std::shared_ptr<CaptureRun> feed_;
    bool done_ = false;
};

// Starts on `run`, the period's first feed, whenever the thread gets going.
void collector_main(std::shared_ptr<SharedState> shared, std::shared_ptr<Period> period,
                    std::shared_ptr<CaptureRun> run) {
    set_current_thread_name("loopback-collector");
    try {
        int rate = run->sample_rate;
        auto make_segmenter = [&shared, &rate] {
            return std::make_unique<Segmenter>(
                shared->config, rate, [&shared, &rate](const SampleRun& samples, bool forced) {
                    emit_utterance(*shared, samples, forced, rate);
                });
        };
        std::unique_ptr<Segmenter> segmenter = make_segmenter();

        auto take = [&](CaptureRun& from, std::size_t block) {
            const float* data = from.queue.block_data(block);
            std::vector<float> samples = segmenter->take_block();
            samples.assign(data, data + from.queue.block_size(block));
            from.queue.release(block);

            const double sum = sum_of_squares(samples.data(), samples.size());
            const double rms = rms_from_sum(sum, samples.size());
            if (const auto level = shared->level(); level && *level) {
                try {
                    (*level)(rms);
                } catch (...) {
                }
            }
            segmenter->push(std::move(samples), sum);
        };

        while (!period->stop.load(std::memory_order_acquire)) {
            if (period->force_flush.exchange(false))
                segmenter->force_flush();
            if (const unsigned long status = run->status.exchange(0, std::memory_order_relaxed)) {
                // Reported here rather than on the audio thread, which must not log.
                logger.debug(
                    format_s("%s status: %s", {run->backend_name, describe_stream_status(status)}));
            }
            if (auto next = period->feed(); next && next != run) {
                // The old stream is closed: what it left belongs before the new one.
                for (std::size_t b = run->queue.try_pop(); b != BlockQueue::NO_BLOCK;
                     b = run->queue.try_pop()) {
                    take(*run, b);
                }
                if (next->sample_rate != rate) {
                    // Another rate: the utterance in progress goes out as it is.
                    segmenter->finish(true);
                    rate = next->sample_rate;
                    segmenter = make_segmenter();
                }
                run = std::move(next);
                continue;
            }
            const std::size_t block = run->queue.pop(COLLECTOR_WAIT);
            if (block != BlockQueue::NO_BLOCK)
                take(*run, block);
        }
        const bool flush = period->flush_on_stop.load(std::memory_order_acquire);
        if (flush) {
            // What the stream delivered before it closed belongs to the last utterance.
            for (std::size_t b = run->queue.try_pop(); b != BlockQueue::NO_BLOCK;
                 b = run->queue.try_pop()) {
                take(*run, b);
            }
        }
        segmenter->finish(flush);
    } catch (...) {
        logger.exception("collector failed");
    }
    period->mark_done();
}

// Starts an opened stream; one that does not start is closed.
void start_or_close(InputStream& stream) {
    try {
        stream.start();
    } catch (...) {
        try {
            stream.close();
        } catch (...) {
        }
        throw;
    }
}

// How the follower names an output: its id where it has one, else its index.
std::string identity_of(const LoopbackDeviceRecord& record) {
    return record.id ? *record.id : "#" + std::to_string(record.index);
}

}  // namespace

std::chrono::milliseconds reconnect_pause(int attempt) {
    static constexpr std::chrono::milliseconds PAUSES[] = {std::chrono::milliseconds(500),
                                                           std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(2000)};
    if (attempt >= 0 && attempt < 3)
        return PAUSES[attempt];
    return std::chrono::milliseconds(5000);
}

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

// ---- LoopbackCapture --------------------------------------------------------

// What wakes the follower: an output event, a stop, or its own timer. The
// backend's watch holds a share of it, never the capture itself.
struct FollowSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool changed = false;
    bool stop = false;
    bool done = false;

    void notify_changed() {
        {
            std::lock_guard lock(mutex);
            changed = true;
        }
        cv.notify_all();
    }
};

struct LoopbackCapture::Impl {
    std::shared_ptr<const AudioBackends> backends;
    std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
    std::optional<int> device;
    std::optional<std::string> target_key;
    std::atomic<int> sample_rate{SAMPLE_RATE};
    FollowTiming timing;

    std::mutex control;  // start and stop, one at a time

    // Read from any thread; written by start, stop and the follower.
    mutable std::mutex info_mutex;
    std::optional<CaptureTarget> resolved;
    std::string active_label;
    std::shared_ptr<Period> period;
    std::shared_ptr<CaptureRun> opened_run;  // the feed of the stream start opened
    bool chosen_missing = false;

    // The stream in use and what it was opened with; start, stop, failure()
    // and the follower take turns.
    mutable std::mutex stream_mutex;
    std::string backend = "sd";
    std::unique_ptr<InputStream> stream;
    std::unique_ptr<LoopbackInstance> pa;
    int stream_channels = 2;
    std::string in_use;  // identity_of the output the stream captures

    std::thread thread;  // the collector
    std::thread follower;
    std::shared_ptr<FollowSignal> signal;  // of the follower started last
    std::atomic<bool> following{false};
    // The follower's own state.
    bool automatic = true;
    std::atomic<bool> reconnecting{false};

    void set_resolved(const CaptureTarget& target, std::string label) {
        std::lock_guard lock(info_mutex);
        resolved = target;
        active_label = std::move(label);
    }
    std::shared_ptr<Period> current_period() const {
        std::lock_guard lock(info_mutex);
        return period;
    }
    void set_run(std::shared_ptr<CaptureRun> r) {
        std::lock_guard lock(info_mutex);
        opened_run = std::move(r);
    }

    CaptureTarget resolve_target();
    bool try_open(const CaptureTarget& target, int channels, std::string& error);
    void open_stream(const CaptureTarget& target, int channels);
    void open_pawp_stream(const CaptureTarget& target);
    void open_default_input(unsigned long frames);
    void close_stream_and_backend();

    // ---- following the outputs (the follower thread) ----
    void follow_main(const std::shared_ptr<FollowSignal>& sig);
    // One look at the outputs and the stream; reopens or starts reconnecting.
    void follow_check(std::vector<CaptureChange>& changes);
    bool reconnect(std::vector<CaptureChange>& changes, const std::shared_ptr<FollowSignal>& sig);
    // With stream_mutex held and `pa` open: the record to capture now.
    std::optional<LoopbackDeviceRecord> wanted_record(LoopbackInstance& instance,
                                                      std::vector<CaptureChange>& changes);
    // With stream_mutex held: a started stream on `record` of `instance` at the
    // feed's rate, or at the device's own where the backend refuses that.
    std::unique_ptr<InputStream> open_follow_stream(LoopbackInstance& instance,
                                                    const LoopbackDeviceRecord& record);
    CaptureTarget target_of(const LoopbackDeviceRecord& record) const;
    static void watch(LoopbackInstance& instance, const std::shared_ptr<FollowSignal>& sig);
    void drop_stream_locked();
    void report(std::vector<CaptureChange>& changes);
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
        stream_channels = ch;
        in_use = target.device_id ? *target.device_id : "#" + std::to_string(*target.index);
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
    start_or_close(*s);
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

// ---- following the outputs ------------------------------------------------------

CaptureTarget LoopbackCapture::Impl::target_of(const LoopbackDeviceRecord& record) const {
    const auto& loopback = *backends->loopback;
    auto targets =
        make_pawp_targets({record}, "", loopback.display_name(), loopback.hostapi_text());
    CaptureTarget t;
    if (!targets.empty()) {
        t = std::move(targets.front());
    } else {
        t.key = "pawp_lb:" + (record.id ? *record.id : std::to_string(record.index));
        t.mode = "pawp_loopback";
        t.index = record.index;
        t.device_id = record.id;
        t.kind = DeviceKind::wasapi_loopback;
        t.name = record.name;
        t.label = record.name.value_or(t.key);
    }
    t.is_default = automatic;
    t.priority = automatic ? 7 : 6;
    return t;
}

void LoopbackCapture::Impl::watch(LoopbackInstance& instance,
                                  const std::shared_ptr<FollowSignal>& sig) {
    instance.watch_outputs([sig] { sig->notify_changed(); });
}

void LoopbackCapture::Impl::drop_stream_locked() {
    if (!stream)
        return;
    try {
        if (stream->is_active())
            stream->stop();
        stream->close();
    } catch (...) {
        logger.exception("stream stop failed");
    }
    stream.reset();
}

void LoopbackCapture::Impl::report(std::vector<CaptureChange>& changes) {
    for (const auto& change : changes)
        shared->report(change);
    changes.clear();
}

std::unique_ptr<InputStream> LoopbackCapture::Impl::open_follow_stream(
    LoopbackInstance& instance, const LoopbackDeviceRecord& record) {
    const auto period_now = current_period();
    if (!period_now)
        throw std::runtime_error("capture stopped");
    const auto run = period_now->feed();
    auto open = [&](int rate, unsigned long frames, const std::shared_ptr<CaptureRun>& feed) {
        std::unique_ptr<InputStream> s =
            record.id ? instance.open_int16_stream_by_id(*record.id, stream_channels, rate, frames,
                                                         CaptureRun::int16_sink(feed))
                      : instance.open_int16_stream(record.index, stream_channels, rate, frames,
                                                   CaptureRun::int16_sink(feed));
        start_or_close(*s);
        return s;
    };
    // The rate and blocks of the stream before, so the segmenter goes on as it was.
    try {
        return open(run->sample_rate, static_cast<unsigned long>(run->queue.block_samples()), run);
    } catch (const std::exception& e) {
        const auto own = truncate_rate(record.default_sample_rate);
        if (!own || *own == run->sample_rate)
            throw;
        logger.warning(
            format_s("%s Hz не открылось (%s) — открываем %s Hz",
                     {std::to_string(run->sample_rate), e.what(), std::to_string(*own)}));
        const auto frames = static_cast<unsigned long>(
            std::max(256.0, std::trunc(static_cast<double>(*own) * 0.05)));
        auto next = std::make_shared<CaptureRun>(frames, *own, run->backend_name);
        auto s = open(*own, frames, next);
        period_now->set_feed(next);
        sample_rate.store(*own);
        return s;
    }
}

std::optional<LoopbackDeviceRecord> LoopbackCapture::Impl::wanted_record(
    LoopbackInstance& instance, std::vector<CaptureChange>& changes) {
    if (!automatic) {
        std::optional<CaptureTarget> chosen;
        {
            std::lock_guard lock(info_mutex);
            chosen = resolved;
        }
        if (chosen && chosen->device_id) {
            try {
                LoopbackDeviceRecord record = instance.device_info_by_id(*chosen->device_id);
                record.id = chosen->device_id;
                return record;
            } catch (...) {
            }
        }
        // The chosen output did not come back with its server.
        automatic = true;
        CaptureChange change;
        change.kind = CaptureChange::Kind::chosen_device_lost;
        change.old_label = chosen ? label_or_name(*chosen) : std::string();
        changes.push_back(std::move(change));
    }
    return instance.default_output();
}

void LoopbackCapture::Impl::follow_check(std::vector<CaptureChange>& changes) {
    std::lock_guard lock(stream_mutex);
    if (!stream || !pa)
        return;  // stopped
    bool active = false;
    try {
        active = stream->is_active();
    } catch (...) {
    }
    std::optional<std::string> now_on;
    try {
        now_on = stream->device_id();
    } catch (...) {
    }
    std::string old_label;
    {
        std::lock_guard info(info_mutex);
        old_label = active_label;
    }
    auto lose_server = [&](const std::string& why) {
        logger.warning(format_s("Захват прерван (%s) — переподключаемся", {why}));
        drop_stream_locked();
        if (const auto error = pa->release())
            logger.error("loopback release failed", *error);
        pa.reset();
        reconnecting.store(true);
        CaptureChange change;
        change.kind = CaptureChange::Kind::server_lost;
        change.old_label = old_label;
        changes.push_back(std::move(change));
    };

    std::optional<LoopbackDeviceRecord> def;
    try {
        def = pa->default_output();
    } catch (const std::exception& e) {
        lose_server(e.what());
        return;
    }
    const bool moved = now_on && *now_on != in_use;
    if (active && !moved && (!automatic || !def || identity_of(*def) == in_use))
        return;
    if (active && moved && automatic && def && identity_of(*def) == *now_on) {
        // The server has moved the stream to the new default itself.
        const CaptureTarget target = target_of(*def);
        in_use = *now_on;
        set_resolved(target, label_or_name(target));
        logger.info(format_s("Output moved: %s -> %s", {old_label, label_or_name(target)}));
        CaptureChange change;
        change.kind = CaptureChange::Kind::device_switched;
        change.old_label = old_label;
        change.new_label = label_or_name(target);
        change.target = target;
        changes.push_back(std::move(change));
        return;
    }

    // The default moved, the stream ended, or the chosen output is gone: the
    // automatic choice from here on.
    const bool chosen_lost = !automatic;
    automatic = true;
    drop_stream_locked();
    // Nothing to open now: the chosen device is reported gone, then the
    // capture waits as for a lost server.
    auto wait_for_output = [&](const std::string& why) {
        if (chosen_lost) {
            CaptureChange change;
            change.kind = CaptureChange::Kind::chosen_device_lost;
            change.old_label = old_label;
            changes.push_back(std::move(change));
        }
        lose_server(why);
    };
    if (!def) {
        wait_for_output("нет устройства вывода");
        return;
    }
    try {
        stream = open_follow_stream(*pa, *def);
    } catch (const std::exception& e) {
        wait_for_output(e.what());
        return;
    }
    in_use = identity_of(*def);
    const CaptureTarget target = target_of(*def);
    set_resolved(target, label_or_name(target));
    logger.info(format_s("Capture switched: %s -> %s", {old_label, label_or_name(target)}));
    CaptureChange change;
    change.kind = chosen_lost ? CaptureChange::Kind::chosen_device_lost
                              : CaptureChange::Kind::device_switched;
    change.old_label = old_label;
    change.new_label = label_or_name(target);
    change.target = target;
    changes.push_back(std::move(change));
}

bool LoopbackCapture::Impl::reconnect(std::vector<CaptureChange>& changes,
                                      const std::shared_ptr<FollowSignal>& sig) {
    std::unique_ptr<LoopbackInstance> instance;
    try {
        instance = backends->loopback->open_instance();
    } catch (const std::exception& e) {
        logger.debug(format_s("reconnect: %s", {e.what()}));
        return false;
    }
    std::lock_guard lock(stream_mutex);
    {
        std::lock_guard stop_lock(sig->mutex);
        if (sig->stop) {
            instance->release();
            return true;
        }
    }
    std::string old_label;
    {
        std::lock_guard info(info_mutex);
        old_label = active_label;
    }
    std::vector<CaptureChange> found;
    try {
        const auto record = wanted_record(*instance, found);
        if (!record)
            throw std::runtime_error("нет устройства вывода");
        watch(*instance, sig);
        stream = open_follow_stream(*instance, *record);
        pa = std::move(instance);
        in_use = identity_of(*record);
        const CaptureTarget target = target_of(*record);
        set_resolved(target, label_or_name(target));
        reconnecting.store(false);
        logger.info(format_s("Capture resumed on %s", {label_or_name(target)}));
        for (auto& change : found) {
            change.new_label = label_or_name(target);
            change.target = target;
            changes.push_back(std::move(change));
        }
        CaptureChange change;
        change.kind = CaptureChange::Kind::resumed;
        change.old_label = old_label;
        change.new_label = label_or_name(target);
        change.target = target;
        changes.push_back(std::move(change));
        return true;
    } catch (const std::exception& e) {
        logger.debug(format_s("reconnect: %s", {e.what()}));
    }
    instance->release();
    // What was learnt holds: a chosen output that did not come back is let go.
    for (auto& change : found)
        changes.push_back(std::move(change));
    return false;
}

void LoopbackCapture::Impl::follow_main(const std::shared_ptr<FollowSignal>& sig) {
    set_current_thread_name("capture-follow");
    std::vector<CaptureChange> changes;
    int attempt = 0;
    try {
        while (true) {
            const bool waiting = reconnecting.load();
            {
                std::unique_lock lock(sig->mutex);
                std::chrono::milliseconds wait = timing.backstop;
                if (waiting) {
                    wait = reconnect_pause(attempt++);
                    if (timing.pause_for)
                        wait = timing.pause_for(wait);
                }
                sig->cv.wait_for(lock, wait,
                                 [&] { return sig->stop || (!waiting && sig->changed); });
                if (sig->stop)
                    break;
                sig->changed = false;
            }
            if (waiting) {
                if (reconnect(changes, sig))
                    attempt = 0;
            } else {
                follow_check(changes);
                attempt = 0;
            }
            report(changes);
        }
    } catch (...) {
        logger.exception("follower failed");
    }
    {
        std::lock_guard lock(sig->mutex);
        sig->done = true;
    }
    sig->cv.notify_all();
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

void LoopbackCapture::set_change_callback(CaptureChangeCallback on_change) {
    std::lock_guard lock(impl_->shared->change_lock);
    impl_->shared->on_change =
        on_change ? std::make_shared<const CaptureChangeCallback>(std::move(on_change)) : nullptr;
}

void LoopbackCapture::set_follow_timing(FollowTiming timing) {
    std::lock_guard control(impl_->control);
    impl_->timing = std::move(timing);
}

CaptureTarget LoopbackCapture::start() {
    Impl& im = *impl_;
    std::lock_guard control(im.control);
    {
        const auto period = im.current_period();
        if (im.thread.joinable() && period && period->collector_running()) {
            std::lock_guard lock(im.info_mutex);
            return im.resolved.value_or(CaptureTarget{});
        }
    }
    if (im.thread.joinable())
        im.thread.join();  // a collector that has already ended
    if (im.follower.joinable())
        im.follower.join();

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

    std::unique_lock stream_lock(im.stream_mutex);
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

    std::shared_ptr<CaptureRun> first;
    {
        std::lock_guard lock(im.info_mutex);
        first = std::exchange(im.opened_run, nullptr);
        im.period = std::make_shared<Period>(first);
    }
    const auto period = im.current_period();
    try {
        im.thread = std::thread(collector_main, im.shared, period, first);
        period->collector_started.store(true);
    } catch (const std::exception& e) {
        im.close_stream_and_backend();
        {
            std::lock_guard lock(im.info_mutex);
            im.period.reset();
        }
        throw AudioCaptureError(std::string("Не удалось открыть захват звука: ") + e.what());
    }

    // A loopback capture follows the outputs: the default in "Авто" (or once
    // the chosen one is gone), a lost device or server.
    im.following.store(false);
    im.reconnecting.store(false);
    if (im.backend == "pawp" && im.pa) {
        im.automatic = fallbacks;
        im.signal = std::make_shared<FollowSignal>();
        try {
            im.watch(*im.pa, im.signal);
            im.follower = std::thread([self = impl_, sig = im.signal] { self->follow_main(sig); });
            im.following.store(true);
        } catch (const std::exception& e) {
            logger.error("capture follower failed to start", e.what());
        }
    }
    stream_lock.unlock();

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
    const auto period = im.current_period();
    if (period)
        period->flush_on_stop.store(flush, std::memory_order_release);
    if (!flush)
        im.shared->clear_slots();
    if (im.signal) {
        {
            std::lock_guard lock(im.signal->mutex);
            im.signal->stop = true;
        }
        im.signal->cv.notify_all();
    }
    if (period) {
        period->stop.store(true, std::memory_order_release);
        period->force_flush.store(false);
        period->wake();
    }

    {
        std::lock_guard lock(im.stream_mutex);
        im.close_stream_and_backend();
    }

    if (im.follower.joinable()) {
        bool done = false;
        {
            std::unique_lock lock(im.signal->mutex);
            done = im.signal->cv.wait_for(lock, STOP_WAIT, [&] { return im.signal->done; });
        }
        if (done) {
            im.follower.join();
        } else {
            // Stuck in the backend: it lets go of what it opens, and reports nothing more.
            im.follower.detach();
            im.shared->clear_change();
        }
    }
    im.following.store(false);

    if (im.thread.joinable()) {
        if (period && period->wait_done(STOP_WAIT)) {
            im.thread.join();
        } else {
            // It finishes on its own, holding its share of the state.
            im.thread.detach();
        }
    }
    if (period) {
        if (const auto feed = period->feed())
            feed->queue.clear();
    }
    {
        std::lock_guard lock(im.info_mutex);
        im.period.reset();
    }

    if (const auto level = im.shared->level(); level && *level) {
        try {
            (*level)(0.0);
        } catch (...) {
        }
    }
}

void LoopbackCapture::force_flush() {
    const auto period = impl_->current_period();
    if (period && period->collector_running()) {
        period->force_flush.store(true);
        period->wake();
    }
}

std::optional<std::string> LoopbackCapture::failure() const {
    Impl& im = *impl_;
    const auto period = im.current_period();
    if (!period || period->stop.load(std::memory_order_acquire))
        return std::nullopt;
    // A loopback capture reopens and reconnects by itself until stopped.
    if (im.following.load())
        return std::nullopt;
    std::lock_guard lock(im.stream_mutex);
    if (!im.stream)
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
    const auto period = impl_->current_period();
    const auto feed = period ? period->feed() : nullptr;
    return feed ? feed->queue.dropped() : 0;
}

}  // namespace hintwell
