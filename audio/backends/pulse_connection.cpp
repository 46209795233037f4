/*
 * Turns libpulse's asynchronous API into blocking calls and delivers recorded audio in blocks of
 * fixed size. connect() starts the event thread; from then on a caller holds MainloopLock, starts
 * an operation and sleeps in wait_until(), while callbacks on the event thread store the result
 * and signal. Record streams are fed on that same thread, which cuts the data into blocks and
 * calls the sink. shutdown() detaches the registered streams, disconnects the context, stops the
 * thread and only then frees the loop.
 */
#include "audio/backends/pulse_connection.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>

#include "common/shared_library.h"

namespace hintwell::pulse {
namespace {

// Every libpulse function this file calls.
#define HINTWELL_PULSE_FUNCTIONS(X)        \
    X(pa_channel_map_init_auto)            \
    X(pa_context_connect)                  \
    X(pa_context_disconnect)               \
    X(pa_context_errno)                    \
    X(pa_context_get_server_info)          \
    X(pa_context_get_sink_info_list)       \
    X(pa_context_get_source_info_by_index) \
    X(pa_context_get_source_info_list)     \
    X(pa_context_get_state)                \
    X(pa_context_new)                      \
    X(pa_context_rttime_new)               \
    X(pa_context_set_state_callback)       \
    X(pa_context_set_subscribe_callback)   \
    X(pa_context_subscribe)                \
    X(pa_context_unref)                    \
    X(pa_operation_cancel)                 \
    X(pa_operation_get_state)              \
    X(pa_operation_set_state_callback)     \
    X(pa_operation_unref)                  \
    X(pa_rtclock_now)                      \
    X(pa_sample_spec_valid)                \
    X(pa_stream_connect_record)            \
    X(pa_stream_cork)                      \
    X(pa_stream_disconnect)                \
    X(pa_stream_drop)                      \
    X(pa_stream_get_device_name)           \
    X(pa_stream_get_state)                 \
    X(pa_stream_is_corked)                 \
    X(pa_stream_new)                       \
    X(pa_stream_peek)                      \
    X(pa_stream_set_moved_callback)        \
    X(pa_stream_set_overflow_callback)     \
    X(pa_stream_set_read_callback)         \
    X(pa_stream_set_state_callback)        \
    X(pa_stream_unref)                     \
    X(pa_strerror)                         \
    X(pa_threaded_mainloop_free)           \
    X(pa_threaded_mainloop_get_api)        \
    X(pa_threaded_mainloop_lock)           \
    X(pa_threaded_mainloop_new)            \
    X(pa_threaded_mainloop_signal)         \
    X(pa_threaded_mainloop_start)          \
    X(pa_threaded_mainloop_stop)           \
    X(pa_threaded_mainloop_unlock)         \
    X(pa_threaded_mainloop_wait)

// Holds one function pointer per name in the list above, typed from the libpulse headers. The list
// is expanded twice, to declare the pointers and to look them up, so a function must be added
// there before it can be called through pa().
struct PulseLibrary {
#define HINTWELL_PULSE_DECLARE(name) decltype(&::name) name = nullptr;
    HINTWELL_PULSE_FUNCTIONS(HINTWELL_PULSE_DECLARE)
#undef HINTWELL_PULSE_DECLARE

    explicit PulseLibrary(const SharedLibrary& library) {
#define HINTWELL_PULSE_GET(name) library.get(#name, name);
        HINTWELL_PULSE_FUNCTIONS(HINTWELL_PULSE_GET)
#undef HINTWELL_PULSE_GET
    }
};

// libpulse, loaded by the first connection. Throws NoSoundServerError when it
// cannot be: without the client library no server can be reached either.
const PulseLibrary& pa() {
    // Loaded once, on first use, and the outcome is kept even if it is a failure: later calls
    // throw the stored error without trying again.
    static const auto loaded = try_load([] {
        return PulseLibrary(SharedLibrary("libpulse.so.0", "The PulseAudio client library"));
    });
    if (!loaded.table)
        throw NoSoundServerError(loaded.error);
    return *loaded.table;
}

void signal_mainloop(pa_threaded_mainloop* ml) {
    // Wakes all waiting threads, so each waiter has to check its own condition again. The 0 means
    // the signaller does not wait for them to take notice.
    pa().pa_threaded_mainloop_signal(ml, 0);
}

// Lives on the stack of the thread in wait_until(), so its timer must be freed before that
// function returns.
struct TimerFlag {
    pa_threaded_mainloop* ml;
    bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* flag = static_cast<TimerFlag*>(user);
    flag->fired = true;
    signal_mainloop(flag->ml);
}

}  // namespace

MainloopLock::MainloopLock(pa_threaded_mainloop* ml) : ml_(ml) {
    // Not to be called on the event thread, which already holds this lock while it runs callbacks.
    pa().pa_threaded_mainloop_lock(ml_);
}

MainloopLock::~MainloopLock() {
    pa().pa_threaded_mainloop_unlock(ml_);
}

// The caller holds the main loop lock. Waiting releases it while asleep and takes it back before
// returning, which lets the event thread run callbacks; pred is thus evaluated under the lock.
// Returns whether pred holds at the end, be it through a signal or the timer.
bool Connection::wait_until(const std::function<bool()>& pred, milliseconds timeout) {
    if (pred())
        return true;
    TimerFlag flag{ml_};
    // The timer's callback signals the loop, so the sleep ends even if nothing else happens. Its
    // time is in microseconds: a timeout of 1500 ms adds 1500000 to the current clock.
    pa_time_event* event = pa().pa_context_rttime_new(
        ctx_, pa().pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000, on_timer,
        &flag);
    while (!pred() && !flag.fired)
        pa().pa_threaded_mainloop_wait(ml_);
    if (event)
        pa().pa_threaded_mainloop_get_api(ml_)->time_free(event);
    // Asked once more, so a condition met just as the timer fired still counts as met.
    return pred();
}

std::string Connection::error_text(const char* what) const {
    std::string text = "PulseAudio: ";
    text += what;
    // The reason comes from the context's last error, so call this before another request can
    // replace it. Without a context, only the given text is used.
    if (ctx_) {
        text += ": ";
        text += pa().pa_strerror(pa().pa_context_errno(ctx_));
    }
    return text;
}

void Connection::require_open() const {
    if (!open())
        throw std::runtime_error("PulseAudio: the connection is closed");
}

// Takes over the caller's reference to op and drops it on both outcomes; a null op means the
// request could not be made. Returning only says that op is no longer running. Whether it
// succeeded is for the caller's own callback to record.
void Connection::wait_operation(pa_operation* op, const char* what) {
    if (!op)
        throw std::runtime_error(error_text(what));
    // The result callbacks in this file only store data and do not signal. This one wakes the
    // waiter when the operation ends.
    pa().pa_operation_set_state_callback(
        op,
        [](pa_operation*, void* ml) { signal_mainloop(static_cast<pa_threaded_mainloop*>(ml)); },
        ml_);
    const bool done =
        wait_until([op] { return pa().pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                   OPERATION_TIMEOUT);
    // After a cancel libpulse no longer calls the result callback. That matters because the
    // callback writes to variables on the caller's stack, which are gone once the exception below
    // leaves.
    if (!done)
        pa().pa_operation_cancel(op);
    pa().pa_operation_unref(op);
    if (!done)
        throw std::runtime_error(std::string("PulseAudio: ") + what + ": timed out");
}

void Connection::connect(milliseconds timeout) {
    ml_ = pa().pa_threaded_mainloop_new();
    if (!ml_)
        throw std::runtime_error("PulseAudio: cannot create a main loop");
    ctx_ = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(ml_), "Hintwell");
    if (!ctx_)
        throw std::runtime_error("PulseAudio: cannot create a context");
    // Set before connecting, so no state change is missed. The lock is not needed until the event
    // thread starts further down.
    pa().pa_context_set_state_callback(
        ctx_,
        [](pa_context* c, void* user) {
            auto* self = static_cast<Connection*>(user);
            signal_mainloop(self->ml_);
            // A server that went away: the watcher looks again.
            if (!PA_CONTEXT_IS_GOOD(pa().pa_context_get_state(c)))
                self->notify_change();
        },
        this);
    // Never spawn a server: none running means none to use.
    if (pa().pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw NoSoundServerError(error_text("connection failed"));
    }
    if (pa().pa_threaded_mainloop_start(ml_) < 0) {
        throw std::runtime_error("PulseAudio: cannot start the main loop");
    }
    // Tells shutdown() that there is a thread to lock against and to stop. If an earlier step
    // threw, it only has to drop what was created.
    running_ = true;
    MainloopLock lock(ml_);
    const bool settled = wait_until(
        [this] {
            // The states between start and ready all count as good, so the wait ends on either
            // ready or failure. Which of the two it was is checked after the timeout.
            const pa_context_state_t st = pa().pa_context_get_state(ctx_);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        timeout);
    if (!settled)
        throw std::runtime_error("PulseAudio: connection timed out");
    if (pa().pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
        // Refused, no socket, no such host: nobody is there.
        throw NoSoundServerError(error_text("connection failed"));
    }
}

// Can be repeated and copes with a connect() that failed halfway. It must not run on the event
// thread, since it takes the lock and waits for that thread to finish.
void Connection::shutdown() noexcept {
    if (!ml_)
        return;
    if (running_) {
        {
            MainloopLock lock(ml_);
            // Cleared before disconnecting: the disconnect changes the context's state, and the
            // state callback would otherwise notify a watcher of our own shutdown.
            on_change_ = nullptr;
            // detach_locked() leaves the set alone, so looping over it here is fine. The stream
            // objects live on with a null stream_, and closing them later does nothing more.
            for (RecordStream* s : streams)
                s->detach_locked();
            streams.clear();
            if (ctx_) {
                pa().pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
                pa().pa_context_disconnect(ctx_);
            }
        }
        // Called after the lock's scope has ended: stopping joins the event thread, which needs
        // the lock to finish.
        pa().pa_threaded_mainloop_stop(ml_);
        running_ = false;
    } else if (ctx_) {
        pa().pa_context_disconnect(ctx_);
    }
    // The context uses the loop's API, so its reference goes before the loop is freed.
    if (ctx_)
        pa().pa_context_unref(ctx_);
    ctx_ = nullptr;
    pa().pa_threaded_mainloop_free(ml_);
    ml_ = nullptr;
}

void Connection::notify_change() {
    // Empty until someone watches, and again once shutdown() has begun.
    if (on_change_)
        on_change_();
}

// Called with the lock held. A new function replaces the old one, and an empty one ends the
// notifications. The subscription is made once per connection and then kept. The function is not
// told what changed, so it has to look again itself.
void Connection::watch_locked(std::function<void()> changed) {
    on_change_ = std::move(changed);
    if (subscribed_ || !on_change_ || !ctx_)
        return;
    pa().pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
            static_cast<Connection*>(user)->notify_change();
        },
        this);
    // Source outputs are the server's side of record streams, so changes to those are reported as
    // well as changes to devices and defaults.
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    pa_operation* op = pa().pa_context_subscribe(ctx_, mask, nullptr, nullptr);
    if (!op)
        throw std::runtime_error(error_text("subscribing to events"));
    pa().pa_operation_unref(op);  // the answer changes nothing: events follow
    subscribed_ = true;
}

// ---- sinks and sources ------------------------------------------------------

namespace {

template <class T>
struct Collect {
    // Filled on the event thread while the caller sleeps in wait_operation().
    std::vector<T> items;
    bool failed = false;
};

// Copies the strings, because libpulse's info is valid only during the callback. A null name or
// description becomes an empty string.
SinkEntry entry_of(const pa_sink_info* i) {
    SinkEntry e;
    e.index = i->index;
    if (i->name)
        e.name = i->name;
    if (i->description)
        e.description = i->description;
    return e;
}

SourceEntry entry_of(const pa_source_info* i) {
    SourceEntry e;
    e.index = i->index;
    if (i->name)
        e.name = i->name;
    if (i->description)
        e.description = i->description;
    // libpulse puts PA_INVALID_INDEX here for a source that monitors no sink.
    e.monitor_of_sink = i->monitor_of_sink;
    e.rate = i->sample_spec.rate;
    e.channels = i->sample_spec.channels;
    return e;
}

// libpulse's info callback: an entry per call, then the end (negative: failed).
template <class Info>
void collect(pa_context*, const Info* i, int eol, void* user) {
    // The entry type follows from the entry_of() overload for Info, so user must point to the
    // Collect of that same type. Two sinks, for example, mean two calls with eol 0 and a last one
    // with a positive eol and no info.
    auto* out = static_cast<Collect<decltype(entry_of(i))>*>(user);
    if (eol < 0)
        out->failed = true;
    if (eol != 0 || !i)
        return;
    out->items.push_back(entry_of(i));
}

}  // namespace

// Like the other queries below, called with the lock held. Passing the address of a local is sound
// because wait_operation() returns or throws only when the callback can no longer run.
std::vector<SinkEntry> list_sinks(Connection& conn) {
    Collect<SinkEntry> c;
    pa_operation* op =
        pa().pa_context_get_sink_info_list(conn.context(), &collect<pa_sink_info>, &c);
    conn.wait_operation(op, "listing sinks");
    if (c.failed)
        throw std::runtime_error(conn.error_text("listing sinks"));
    return c.items;
}

std::vector<SourceEntry> list_sources(Connection& conn) {
    Collect<SourceEntry> c;
    pa_operation* op =
        pa().pa_context_get_source_info_list(conn.context(), &collect<pa_source_info>, &c);
    conn.wait_operation(op, "listing sources");
    if (c.failed)
        throw std::runtime_error(conn.error_text("listing sources"));
    return c.items;
}

SourceEntry source_by_index(Connection& conn, int index) {
    // Checked before the cast to unsigned, which would turn -1 into 4294967295.
    if (index < 0)
        throw std::runtime_error("PulseAudio: no source " + std::to_string(index));
    Collect<SourceEntry> c;
    pa_operation* op = pa().pa_context_get_source_info_by_index(
        conn.context(), static_cast<std::uint32_t>(index), &collect<pa_source_info>, &c);
    conn.wait_operation(op, "device info");
    // An index the server does not know yields no entry, so an empty result is the test for it.
    if (c.items.empty())
        throw std::runtime_error("PulseAudio: no source " + std::to_string(index));
    return c.items.front();
}

ServerDefaults server_defaults(Connection& conn) {
    ServerDefaults defaults;
    pa_operation* op = pa().pa_context_get_server_info(
        conn.context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* out = static_cast<ServerDefaults*>(user);
            // A null info or name leaves the string empty, which callers read as no default.
            if (info && info->default_sink_name)
                out->sink = info->default_sink_name;
            if (info && info->default_source_name)
                out->source = info->default_source_name;
        },
        &defaults);
    conn.wait_operation(op, "server info");
    return defaults;
}

// ---- record stream ----------------------------------------------------------

RecordStream::RecordStream(std::shared_ptr<Connection> conn, int channels, unsigned long frames,
                           unsigned long fragment_frames, std::size_t sample_bytes)
    : conn_(std::move(conn)),
      channels_(channels),
      frames_(frames),
      fragment_frames_(std::max(frames, fragment_frames)),
      block_bytes_(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) *
                   sample_bytes),
      buffer_(new std::byte[block_bytes_]) {}

// The delegated constructor sizes the block buffer from the sample size. For 800 frames of 2
// channels in int16 that is 800 * 2 * 2 = 3200 bytes; the float constructor below would get 6400.
RecordStream::RecordStream(std::shared_ptr<Connection> conn, Int16Sink sink, int channels,
                           unsigned long frames, unsigned long fragment_frames)
    : RecordStream(std::move(conn), channels, frames, fragment_frames, sizeof(std::int16_t)) {
    int16_sink_ = std::move(sink);
}

RecordStream::RecordStream(std::shared_ptr<Connection> conn, FloatSink sink, int channels,
                           unsigned long frames, unsigned long fragment_frames)
    : RecordStream(std::move(conn), channels, frames, fragment_frames, sizeof(float)) {
    float_sink_ = std::move(sink);
    // Chooses both the format requested in connect_locked() and the sink called in feed(), so it
    // must be set before connecting.
    float_samples_ = true;
}

RecordStream::~RecordStream() {
    // The callbacks hold a bare pointer to this object, so they must be detached before it goes.
    // Exceptions are swallowed because one leaving a destructor would end the process.
    try {
        close();
    } catch (...) {
    }
}

// Called with the lock held. Creates the stream, sets its callbacks, connects and waits until it
// is ready. If a step throws, stream_ stays set and the destructor's close() drops it. The stream
// starts paused, so no audio arrives before cork(false).
void RecordStream::connect_locked(const std::string& source, int rate) {
    pa_sample_spec spec{};
    spec.format = float_samples_ ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    spec.rate = static_cast<std::uint32_t>(rate);
    spec.channels = static_cast<std::uint8_t>(channels_);
    // The range is tested on the int, since the 8-bit field would turn 257 channels into 1.
    if (channels_ < 1 || channels_ > static_cast<int>(PA_CHANNELS_MAX) ||
        !pa().pa_sample_spec_valid(&spec)) {
        throw std::runtime_error("PulseAudio: invalid sample format (" + std::to_string(rate) +
                                 " Hz, " + std::to_string(channels_) + " channels)");
    }
    pa_channel_map map;
    const bool have_map =
        pa().pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) != nullptr;
    stream_ =
        pa().pa_stream_new(conn_->context(), "Hintwell capture", &spec, have_map ? &map : nullptr);
    if (!stream_)
        throw std::runtime_error(conn_->error_text("cannot create a stream"));
    pa().pa_stream_set_state_callback(
        stream_,
        [](pa_stream* st, void* user) {
            auto* self = static_cast<RecordStream*>(user);
            signal_mainloop(self->conn_->mainloop());
            // Its source is gone or the server failed it: the watcher looks again.
            if (!PA_STREAM_IS_GOOD(pa().pa_stream_get_state(st)))
                self->conn_->notify_change();
        },
        this);
    // After a move device_id() gives another source's name, so the watcher is told.
    pa().pa_stream_set_moved_callback(
        stream_,
        [](pa_stream*, void* user) { static_cast<RecordStream*>(user)->conn_->notify_change(); },
        this);
    pa().pa_stream_set_read_callback(stream_, &RecordStream::on_read, this);
    pa().pa_stream_set_overflow_callback(stream_, &RecordStream::on_overflow, this);

    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server. Of these fields, tlength, prebuf and minreq
    // concern playback only; fragsize is the one chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Bytes per frame times frames per fragment: 3200 / 800 * 3200 = 12800 bytes for the stereo
    // int16 block above. The division leaves no remainder, as the block size is a multiple of
    // frames_.
    attr.fragsize = static_cast<std::uint32_t>(block_bytes_ / frames_ * fragment_frames_);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    // An empty name becomes null, which lets the server pick its default source.
    if (pa().pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr,
                                      flags) < 0) {
        throw std::runtime_error(conn_->error_text("cannot open the stream"));
    }
    const bool settled = conn_->wait_until(
        [this] {
            const pa_stream_state_t st = pa().pa_stream_get_state(stream_);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        OPERATION_TIMEOUT);
    if (!settled)
        throw std::runtime_error("PulseAudio: opening the stream timed out");
    if (pa().pa_stream_get_state(stream_) != PA_STREAM_READY)
        throw std::runtime_error(conn_->error_text("cannot open the stream"));
    // Registered only once it is ready, so that shutdown() can detach it while the loop still
    // exists.
    conn_->streams.insert(this);
}

bool RecordStream::is_active() {
    if (!stream_ || !conn_->open())
        return false;
    MainloopLock lock(conn_->mainloop());
    // stream_ is tested again because shutdown() may have detached it while this thread waited for
    // the lock. A negative answer from the cork query is an error and counts as not active.
    return stream_ && pa().pa_stream_get_state(stream_) == PA_STREAM_READY &&
           pa().pa_stream_is_corked(stream_) == 0;
}

std::optional<std::string> RecordStream::device_id() {
    if (!stream_ || !conn_->open())
        return std::nullopt;
    MainloopLock lock(conn_->mainloop());
    if (!stream_ || pa().pa_stream_get_state(stream_) != PA_STREAM_READY)
        return std::nullopt;
    // This is the source the stream is on now, not necessarily the one it was opened on. The text
    // belongs to the stream, so it is copied while the lock is held.
    const char* name = pa().pa_stream_get_device_name(stream_);
    if (!name)
        return std::nullopt;
    return std::string(name);
}

void RecordStream::stop() {
    // Stopping a closed stream is accepted quietly, whereas cork() itself throws for one. The
    // stream stays connected and can be resumed.
    if (!stream_ || !conn_->open())
        return;
    cork(true);
}

void RecordStream::close() {
    // With the connection closed there is no loop left to lock, so only the pointer is cleared.
    if (!stream_ || !conn_->open()) {
        stream_ = nullptr;
        return;
    }
    MainloopLock lock(conn_->mainloop());
    detach_locked();
    conn_->streams.erase(this);
}

void RecordStream::detach_locked() noexcept {
    if (!stream_)
        return;
    // The callbacks go first: disconnecting changes the stream's state and would otherwise call
    // back into this object. Does nothing on a second call. Removing the stream from the
    // connection's set is left to the caller, since shutdown() is looping over that set.
    pa().pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa().pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa().pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa().pa_stream_get_state(stream_)))
        pa().pa_stream_disconnect(stream_);
    pa().pa_stream_unref(stream_);
    stream_ = nullptr;
}

void RecordStream::cork(bool paused) {
    if (!stream_ || !conn_->open())
        throw std::runtime_error("PulseAudio: the stream is closed");
    MainloopLock lock(conn_->mainloop());
    // Stays 0 if the operation ends without its callback having run, which then counts as a
    // failure.
    int success = 0;
    pa_operation* op = pa().pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int ok, void* result) { *static_cast<int*>(result) = ok; }, &success);
    conn_->wait_operation(op, paused ? "pausing the stream" : "starting the stream");
    if (!success) {
        throw std::runtime_error(
            conn_->error_text(paused ? "pausing the stream" : "starting the stream"));
    }
}

// Runs on the event thread: copies into the block buffer, hands out full blocks.
void RecordStream::on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<RecordStream*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // One call may find several fragments, so it reads until nothing is left. A hole has a size
    // but no data; it must be dropped too, and the samples around it then follow each other
    // without silence. The drop comes after feed(), as it ends the validity of data.
    while (pa().pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
        if (data)
            self->feed(static_cast<const std::uint8_t*>(data), bytes);  // else a hole
        pa().pa_stream_drop(s);
    }
}

void RecordStream::on_overflow(pa_stream*, void* user) {
    // The flag waits for the next full block, so several overflows before that are reported as
    // one.
    static_cast<RecordStream*>(user)->status_.fetch_or(STREAM_INPUT_OVERFLOW,
                                                       std::memory_order_relaxed);
}

// Cuts pieces of any size into whole blocks and keeps the rest for the next call. With blocks of
// 3200 bytes, 1000 already filled and 5000 arriving, it takes 2200, hands out a block and keeps
// 2800. Being noexcept, it ends the process if a sink throws.
void RecordStream::feed(const std::uint8_t* data, std::size_t bytes) noexcept {
    auto* dst = reinterpret_cast<std::uint8_t*>(buffer_.get());
    while (bytes > 0) {
        const std::size_t take = std::min(bytes, block_bytes_ - filled_);
        std::memcpy(dst + filled_, data, take);
        filled_ += take;
        data += take;
        bytes -= take;
        if (filled_ < block_bytes_)
            continue;
        filled_ = 0;
        // Reads and clears in one step, so an overflow is reported with exactly one block and one
        // set meanwhile is not lost.
        const unsigned long status = status_.exchange(0, std::memory_order_relaxed);
        // The sink runs on the event thread and gets a pointer into the buffer that the next block
        // overwrites. It must copy what it wants to keep and return quickly.
        if (float_samples_) {
            if (float_sink_.fn) {
                float_sink_.fn(float_sink_.context, reinterpret_cast<const float*>(dst), frames_,
                               channels_, status);
            }
        } else if (int16_sink_.fn) {
            int16_sink_.fn(int16_sink_.context, reinterpret_cast<const std::int16_t*>(dst), frames_,
                           channels_, status);
        }
    }
}

}  // namespace hintwell::pulse
