// Fake capture backends for tests and benchmarks: scripted device lists,
// scripted failures, a log of every open attempt, and access to the open
// stream's sink so a test can play the part of the audio thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/capture_backend.h"

namespace hintwell::test {

// Counters shared by the fakes and the streams they open.
struct FakeAudio {
    // Not recursive: whatever runs with it held, such as the `change` passed to set(), must not
    // call attempt_list(), streams() or instances(), which lock it again.
    std::mutex mutex;
    // Goes up in the FakeStream constructor and down in close() or, failing that, in the
    // destructor, so a dropped stream still balances the count.
    int open_streams = 0;    // opened and not yet closed
    int open_instances = 0;  // loopback instances not yet released
    int stream_closes = 0;
    std::vector<std::string> attempts;  // "sd dev=3 rate=48000 ch=1 frames=4800", "pawp dev=0 ..."
    FloatSink float_sink;               // of the last stream that started
    Int16Sink int16_sink;
    bool close_throws = false;
    bool release_fails = false;
    // Atomic, so a test can flip it without `mutex`; done outside set(), that wakes no watcher.
    std::atomic<bool> lost{false};  // every stream stops as an unplugged device's does

    // The outputs changing while a capture runs (all under `mutex`).
    std::optional<int> default_device;    // the default output by index; absent: the script's
    bool server_down = false;             // instances cannot open or answer; streams stop
    std::set<int> gone;                   // unplugged: their streams stop, opens fail
    std::map<int, int> only_rate;         // these devices open at this rate only
    std::function<void()> watcher;        // the last instance's watch_outputs callback
    std::optional<std::string> moved_to;  // the server moved every stream to this id
    int instances_opened = 0;

    // Applies a scripted change as one step under the lock, so the other threads see either none
    // or all of it, then reports it through the watcher if one is registered.
    void set(const std::function<void(FakeAudio&)>& change) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            change(*this);
            // Copied here and called once the lock is gone: a watcher that turns back to the
            // fakes, for example to default_output(), would otherwise deadlock on `mutex`.
            notify = watcher;
        }
        if (notify)
            notify();  // as a backend's own thread would, after the change
    }

    std::vector<std::string> attempt_list() {
        std::lock_guard lock(mutex);
        return attempts;
    }
    int streams() {
        std::lock_guard lock(mutex);
        return open_streams;
    }
    int instances() {
        std::lock_guard lock(mutex);
        return open_instances;
    }
};

// Serves both backends: each passes its own sink and leaves the other kind empty. Its life is told
// through the shared FakeAudio, so a test can count streams after the capture under test has
// destroyed them.
class FakeStream final : public InputStream {
  public:
    // `device` ties the stream to `gone`. The standard backend leaves it at -1, so unplugging an
    // ordinary index does not stop its streams.
    FakeStream(std::shared_ptr<FakeAudio> audio, bool fail_start, FloatSink fs, Int16Sink is,
               int device = -1)
        : audio_(std::move(audio)),
          fail_start_(fail_start),
          fs_(std::move(fs)),
          is_(std::move(is)),
          device_(device) {
        std::lock_guard lock(audio_->mutex);
        ++audio_->open_streams;
    }
    ~FakeStream() override {
        // Still true after a close() that threw, so the count drops here instead. `stream_closes`
        // is left alone, which keeps explicit closes apart from plain destruction.
        if (!closed_) {
            std::lock_guard lock(audio_->mutex);
            --audio_->open_streams;
        }
    }
    void start() override {
        // Thrown before the sinks are published, so after a failed start a test still holds those
        // of the stream that started earlier.
        if (fail_start_)
            throw std::runtime_error("Error starting stream: Device unavailable");
        active_ = true;
        std::lock_guard lock(audio_->mutex);
        // Both sinks are replaced together: starting an int16 stream also overwrites `float_sink`
        // with an empty one.
        audio_->float_sink = fs_;
        audio_->int16_sink = is_;
    }
    bool is_active() override {
        std::lock_guard lock(audio_->mutex);
        // Worked out afresh on each call, with no event sent. Clearing `server_down` or taking the
        // device out of `gone` makes an unclosed, started stream active again.
        return active_ && !closed_ && !audio_->lost && !audio_->server_down &&
               audio_->gone.count(device_) == 0;
    }
    // Leaves the stream open: `open_streams` changes only on close() or destruction.
    void stop() override { active_ = false; }
    std::optional<std::string> device_id() override {
        std::lock_guard lock(audio_->mutex);
        return audio_->moved_to;
    }
    void close() override {
        if (closed_)
            return;
        std::lock_guard lock(audio_->mutex);
        // Counted before the scripted throw, so a failing close still shows up as an attempt.
        // After the throw `closed_` stays false, and a second close() would count again.
        ++audio_->stream_closes;
        if (audio_->close_throws)
            throw std::runtime_error("Error closing stream: Device lost");
        closed_ = true;
        --audio_->open_streams;
    }

  private:
    std::shared_ptr<FakeAudio> audio_;
    bool fail_start_;
    FloatSink fs_;
    Int16Sink is_;
    int device_;
    bool active_ = false;
    bool closed_ = false;
};

class FakeStandardBackend final : public StandardBackend {
  public:
    explicit FakeStandardBackend(std::shared_ptr<FakeAudio> audio) : audio_(std::move(audio)) {}

    StdListing listing;
    std::string query_error;              // non-empty: query() throws it
    std::map<int, double> default_rates;  // missing: default_sample_rate throws
    // Decide per attempt; true = the open fails with "Invalid sample rate".
    std::function<bool(const FloatStreamParams&)> fail_open = [](const FloatStreamParams&) {
        return false;
    };
    // Handed to a stream when it opens; changing it later affects only streams opened afterwards.
    bool fail_start = false;

    std::string_view display_name() const override { return "FakeAudio"; }
    StdListing query() override {
        if (!query_error.empty())
            throw std::runtime_error(query_error);
        return listing;
    }
    std::optional<double> default_sample_rate(int device) override {
        auto it = default_rates.find(device);
        if (it == default_rates.end())
            throw std::runtime_error("Error querying device");
        return it->second;
    }
    std::unique_ptr<InputStream> open_float_stream(const FloatStreamParams& p,
                                                   FloatSink sink) override {
        {
            std::lock_guard lock(audio_->mutex);
            // Logged before `fail_open` decides, so refused opens appear too, in the order tried.
            // Tests compare whole strings, so any change of spacing or field order here breaks
            // them.
            audio_->attempts.push_back(
                "sd dev=" + (p.device ? std::to_string(*p.device) : std::string("default")) +
                " rate=" + std::to_string(p.sample_rate) + " ch=" + std::to_string(p.channels) +
                " frames=" + std::to_string(p.frames_per_buffer) +
                (p.wasapi_loopback ? " wasapi" : ""));
        }
        // Called with the lock released, so the predicate may itself look at the shared state, for
        // example through attempt_list().
        if (fail_open(p)) {
            throw std::runtime_error("Error opening InputStream: Invalid sample rate dev=" +
                                     (p.device ? std::to_string(*p.device) : "default") +
                                     " rate=" + std::to_string(p.sample_rate));
        }
        return std::make_unique<FakeStream>(audio_, fail_start, std::move(sink), Int16Sink{});
    }

  private:
    std::shared_ptr<FakeAudio> audio_;
};

class FakeLoopbackInstance final : public LoopbackInstance {
  public:
    // Copied into each instance as it opens: editing the backend's script afterwards reaches only
    // later instances. To change things under a running capture, use FakeAudio::set().
    struct Script {
        std::vector<LoopbackDeviceRecord> devices;
        std::string default_output;
        bool default_throws = false;
        bool devices_throw = false;
        std::map<int, LoopbackDeviceRecord> info;  // device_info answers; missing: throws
        std::set<int> failing;                     // open_int16_stream throws for these
    };

    FakeLoopbackInstance(std::shared_ptr<FakeAudio> audio, Script script)
        : audio_(std::move(audio)), script_(std::move(script)) {
        std::lock_guard lock(audio_->mutex);
        ++audio_->open_instances;
    }
    ~FakeLoopbackInstance() override { release(); }

    std::vector<LoopbackDeviceRecord> devices() override {
        if (script_.devices_throw)
            throw std::runtime_error("enumeration failed");
        // The script's list as it stands: a device in `gone` is still listed here, though
        // default_output() skips it and opening it fails.
        return script_.devices;
    }
    std::string default_output_name() override {
        if (script_.default_throws)
            throw std::runtime_error("no host api");
        return script_.default_output;
    }
    std::optional<LoopbackDeviceRecord> default_output() override {
        std::lock_guard lock(audio_->mutex);
        if (audio_->server_down)
            throw std::runtime_error("Connection terminated");
        // Takes the first match in script order. With `default_device` set, only that index counts
        // and names are ignored: 11 with 11 in `gone` gives nullopt, not another output.
        for (const auto& d : script_.devices) {
            if (audio_->gone.count(d.index))
                continue;
            const bool is_default =
                audio_->default_device
                    ? *audio_->default_device == d.index
                    : d.name && !script_.default_output.empty() &&
                          d.name->find(script_.default_output) != std::string::npos;
            if (is_default)
                return d;
        }
        return std::nullopt;
    }
    void watch_outputs(std::function<void()> changed) override {
        std::lock_guard lock(audio_->mutex);
        audio_->watcher = std::move(changed);
        // Remembered so that release() clears the shared watcher only if this instance registered
        // one.
        watching_ = true;
    }
    LoopbackDeviceRecord device_info(int index) override {
        auto it = script_.info.find(index);
        if (it == script_.info.end())
            throw std::runtime_error("Invalid device");
        return it->second;
    }
    std::unique_ptr<InputStream> open_int16_stream(int index, int channels, int rate,
                                                   unsigned long frames, Int16Sink sink) override {
        {
            std::lock_guard lock(audio_->mutex);
            audio_->attempts.push_back(
                "pawp dev=" + std::to_string(index) + " rate=" + std::to_string(rate) +
                " ch=" + std::to_string(channels) + " frames=" + std::to_string(frames));
        }
        {
            // This scope must end before the FakeStream is built, since its constructor takes the
            // same mutex. With `only_rate` {11: 44100}, opening 11 at 48000 throws and at 44100
            // succeeds; both attempts are in the log.
            std::lock_guard lock(audio_->mutex);
            const auto only = audio_->only_rate.find(index);
            if (script_.failing.count(index) || audio_->gone.count(index) || audio_->server_down ||
                (only != audio_->only_rate.end() && only->second != rate)) {
                throw std::runtime_error("Error opening InputStream: Device unavailable dev=" +
                                         std::to_string(index));
            }
        }
        return std::make_unique<FakeStream>(audio_, false, FloatSink{}, std::move(sink), index);
    }
    LoopbackDeviceRecord device_info_by_id(const std::string& id) override {
        // The id is looked up in `devices` but the answer comes from `info`, so a device needs an
        // entry in both, and an id set only in `devices` is missing from the record returned.
        return device_info(index_of(id));
    }
    std::unique_ptr<InputStream> open_int16_stream_by_id(const std::string& id, int channels,
                                                         int rate, unsigned long frames,
                                                         Int16Sink sink) override {
        // An unknown id throws in index_of() before anything is logged; a known one is logged by
        // its index.
        return open_int16_stream(index_of(id), channels, rate, frames, std::move(sink));
    }
    std::optional<std::string> release() noexcept override {
        // Makes release() safe to repeat: the destructor calls it again after an explicit release,
        // and the count must drop once. The repeat returns nullopt even if the first call reported
        // a failure.
        if (released_)
            return std::nullopt;
        released_ = true;
        std::lock_guard lock(audio_->mutex);
        --audio_->open_instances;
        if (watching_)
            audio_->watcher = nullptr;
        // Checked last, so a scripted failure still lowers the count and clears the watcher.
        if (audio_->release_fails)
            return "Pa_Terminate failed";
        return std::nullopt;
    }

  private:
    int index_of(const std::string& id) const {
        for (const auto& d : script_.devices) {
            if (d.id == id)
                return d.index;
        }
        throw std::runtime_error("no loopback device " + id);
    }

    std::shared_ptr<FakeAudio> audio_;
    Script script_;
    bool released_ = false;
    bool watching_ = false;
};

class FakeLoopbackBackend final : public LoopbackBackend {
  public:
    explicit FakeLoopbackBackend(std::shared_ptr<FakeAudio> audio) : audio_(std::move(audio)) {}

    bool is_available = true;
    bool open_throws = false;
    FakeLoopbackInstance::Script script;

    std::string_view display_name() const override { return "FakeLoop"; }
    std::string hostapi_text() const override { return "WASAPI loopback (FakeLoop)"; }
    bool available() override { return is_available; }
    std::unique_ptr<LoopbackInstance> open_instance() override {
        if (open_throws)
            throw std::runtime_error("Error initializing loopback backend");
        {
            std::lock_guard lock(audio_->mutex);
            if (audio_->server_down)
                throw std::runtime_error("Connection refused");
            // Counts successful opens and never goes down, unlike `open_instances`. The lock ends
            // with this block because the instance's constructor takes it too.
            ++audio_->instances_opened;
        }
        return std::make_unique<FakeLoopbackInstance>(audio_, script);
    }

  private:
    std::shared_ptr<FakeAudio> audio_;
};

// A fresh set of fakes.
struct Fakes {
    // Must stay the first member: the two initializers below use it, and members are initialized
    // in declaration order.
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::shared_ptr<FakeStandardBackend> standard = std::make_shared<FakeStandardBackend>(audio);
    std::shared_ptr<FakeLoopbackBackend> loopback = std::make_shared<FakeLoopbackBackend>(audio);

    // Each call builds a new holder around the same fakes, so a test can go on editing
    // `loopback->script` after handing this out, up to the next open_instance(). Copies of Fakes
    // share them as well.
    std::shared_ptr<const AudioBackends> backends() const {
        auto b = std::make_shared<AudioBackends>();
        b->standard = standard;
        b->loopback = loopback;
        return b;
    }
};

inline StdDeviceRecord std_device(int index, std::optional<std::string> name, int hostapi,
                                  int max_in, int max_out = 0, double rate = 48000.0) {
    StdDeviceRecord d;
    d.index = index;
    d.name = std::move(name);
    d.hostapi = hostapi;
    d.max_input_channels = max_in;
    d.max_output_channels = max_out;
    d.default_sample_rate = rate;
    return d;
}

// Leaves `id` untouched; a test that works with ids sets it afterwards. Passing nullopt for name,
// channels or rate scripts a device that does not report that value.
inline LoopbackDeviceRecord loop_device(int index, std::optional<std::string> name,
                                        std::optional<int> channels = 2,
                                        std::optional<double> rate = 48000.0) {
    LoopbackDeviceRecord d;
    d.index = index;
    d.name = std::move(name);
    d.max_input_channels = channels;
    d.default_sample_rate = rate;
    return d;
}

}  // namespace hintwell::test
