/*
 * Runs LoopbackCapture against fake audio backends, so device choice, opening, delivery and
 * shutdown are checked without sound hardware. A test fills a Fakes with devices and failures and
 * hands its backends to the capture. After start() it compares the fake's log of open attempts and
 * its counts of live streams and library instances. Session tests then push sample blocks into the
 * sink the open stream registered, and Received gathers what comes back. Delivery runs on a
 * collector thread, so these tests wait for a number of levels or chunks before they look at
 * results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/audio_capture.h"
#include "support/test_support.h"
#include "unit/audio/fake_backends.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;
using test::Fakes;
using test::loop_device;
using test::std_device;

// Host API indexes for the fake listing: std_device() stores one in each record, and hostapi_names
// maps it to the text shown in labels.
constexpr int WASAPI = 0;
constexpr int MME = 1;

// What the capture hands out, collected across threads.
struct Received {
    // Guards both vectors, which the collector thread fills while the test thread reads them.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, double>> chunks;
    std::vector<double> levels;

    // The returned callback holds a bare pointer to this object, so a Received must outlive the
    // capture that uses it. The tests declare it first, which makes it the later one to be
    // destroyed.
    ChunkCallback chunk_fn() {
        return [this](std::string wav, double rms) {
            std::lock_guard lock(mutex);
            chunks.emplace_back(std::move(wav), rms);
            cv.notify_all();
        };
    }
    LevelCallback level_fn() {
        return [this](double rms) {
            std::lock_guard lock(mutex);
            levels.push_back(rms);
            cv.notify_all();
        };
    }
    // Returns false if fewer than n chunks have arrived after ten seconds, so a capture that
    // delivers nothing fails the test instead of hanging it. The predicate also covers chunks that
    // came before the call.
    bool wait_chunks(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return chunks.size() >= n; });
    }
    bool wait_levels(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return levels.size() >= n; });
    }
    std::size_t chunk_count() {
        std::lock_guard lock(mutex);
        return chunks.size();
    }
    // Returns a copy, so the caller can inspect it without the lock while more levels arrive.
    std::vector<double> level_list() {
        std::lock_guard lock(mutex);
        return levels;
    }
};

// Reads a little-endian 32-bit field of a WAV header, highest byte first. Bytes 80 3E 00 00 give
// 0, 0, 0x3E and then 0x3E80, which is 16000. The cast to unsigned char keeps a byte such as 0x80
// from being sign-extended over the bits above it. The string must hold at least at + 4 bytes.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A typical machine: a default monitor, other monitors, inputs of each kind.
void typical_machine(Fakes& f) {
    f.loopback->script.devices = {loop_device(10, "Monitor of Speakers", 2, 48000.0),
                                  loop_device(11, "Monitor of Headphones", 2, 44100.0),
                                  loop_device(12, "Monitor of Voicemeeter Input", 2, 48000.0)};
    // Names the output whose monitor is the automatic first choice: "Speakers" matches "Monitor of
    // Speakers", hence key pawp_lb:10 in the tests below.
    f.loopback->script.default_output = "Speakers";
    f.standard->listing.devices = {
        std_device(0, "Microphone (USB)", WASAPI, 1),
        std_device(1, "Stereo Mix (HD Audio)", MME, 2),
        std_device(2, "CABLE Output (VB-Audio)", WASAPI, 2),
        std_device(3, "Line In", WASAPI, 2),
        std_device(4, "Voicemeeter Out B1", WASAPI, 2),
        std_device(5, "Voicemeeter Loopback", WASAPI, 2),
    };
    f.standard->listing.hostapi_names = {{WASAPI, "Windows WASAPI"}, {MME, "MME"}};
    // Inputs 1 and 2 alone have a default rate here. The other inputs exercise the path where the
    // backend knows none.
    f.standard->default_rates = {{1, 44100.0}, {2, 48000.0}};
}

// Leaves both target_key and device unset, which is what makes start() choose by itself.
CaptureSettings auto_settings() {
    return CaptureSettings{};
}

CaptureSettings key_settings(std::string key) {
    CaptureSettings s;
    s.target_key = std::move(key);
    return s;
}

// Starts the capture and returns the message of the AudioCaptureError it throws. Other exception
// types pass through to the test, and after "(no error)" the capture is left running.
std::string error_of(LoopbackCapture& capture) {
    try {
        capture.start();
    } catch (const AudioCaptureError& e) {
        return e.what();
    }
    return "(no error)";
}

// The start line's figures keep their decimal point where the C library's
// locale writes a comma (Qt sets it from a Russian user's environment).
TEST(CaptureStart, StartLineUnderARussianLocale) {
    // Has to stay in scope across start(), because the log line is formatted there.
    const test::ScopedLocale russian(test::RUSSIAN_LOCALE);
    ASSERT_TRUE(russian.active()) << "ru_RU.UTF-8 is not installed (scripts/setup.sh)";
    Fakes f;
    typical_machine(f);
    test::LogCapture logs;
    CaptureSettings settings = auto_settings();
    // A value with a fraction is needed: a whole number of seconds would not show whether the
    // fraction is kept after a point.
    settings.max_utterance_seconds = Seconds(12.5);
    LoopbackCapture capture(settings, {}, {}, f.backends());
    capture.start();
    EXPECT_TRUE(logs.contains("vad max=12.5s hang=700ms")) << logs.text();
    capture.stop();
}

TEST(CaptureStart, AutomaticChoiceOpensTheDefaultMonitor) {
    Fakes f;
    typical_machine(f);
    // Differs from the listed record in name, channels and rate. The label asserted below still
    // carries the listed name, so the query affects how the stream is opened and not how it is
    // shown.
    f.loopback->script.info = {{10, loop_device(10, "x", 8, 44100.0)}};
    test::LogCapture logs;
    LoopbackCapture capture(auto_settings(), {}, {}, f.backends());
    EXPECT_EQ(capture.active_label(), "");

    const CaptureTarget t = capture.start();
    EXPECT_EQ(t.key, "pawp_lb:10");
    EXPECT_EQ(t.kind, DeviceKind::wasapi_loopback);
    EXPECT_EQ(capture.active_label(), "[LOOPBACK] Monitor of Speakers \u00B7 FakeLoop");
    // The fresh device query wins over the listed record: 44100 Hz, 8 -> 2 channels.
    EXPECT_EQ(f.audio->attempt_list(),
              (std::vector<std::string>{"pawp dev=10 rate=44100 ch=2 frames=2205"}));
    // The rate is the one actually opened. The attempt's 2205 frames are 0.05 s at 44100 Hz, half
    // the 0.1 s block that standard inputs ask for.
    EXPECT_EQ(capture.sample_rate(), 44100);
    EXPECT_EQ(f.audio->instances(), 1);
    EXPECT_TRUE(logs.contains(
        "Capture started target=pawp_lb:10 label=[LOOPBACK] Monitor of Speakers \u00B7 FakeLoop "
        "rate=44100 backend=pawp vad max=14.0s hang=700ms"));

    // A second start opens nothing and answers the same record.
    EXPECT_EQ(capture.start(), t);
    EXPECT_EQ(f.audio->attempt_list().size(), 1u);

    capture.stop();
    EXPECT_EQ(f.audio->streams(), 0);
    EXPECT_EQ(f.audio->instances(), 0);
    capture.stop();  // idempotent
}

TEST(CaptureStart, ChosenKeyFailingNeverTriesAnotherDevice) {
    Fakes f;
    typical_machine(f);
    // Refuses device 2 at whatever rate is asked, so the capture has to work through its whole
    // rate list.
    f.standard->fail_open = [](const FloatStreamParams& p) { return p.device == 2; };
    test::LogCapture logs;
    LoopbackCapture capture(key_settings("in:2"), {}, {}, f.backends());
    // The message ends with the error of the last rate tried, 44100, not that of the first.
    EXPECT_EQ(error_of(capture),
              "Не удалось открыть выбранное устройство:\n"
              "[CABLE] CABLE Output (VB-Audio) \u00B7 Windows WASAPI\n"
              "Error opening InputStream: Invalid sample rate dev=2 rate=44100");
    // Every rate of its list, and nothing else.
    EXPECT_EQ(f.audio->attempt_list(),
              (std::vector<std::string>{"sd dev=2 rate=48000 ch=1 frames=4800",
                                        "sd dev=2 rate=16000 ch=1 frames=1600",
                                        "sd dev=2 rate=44100 ch=1 frames=4410"}));
    EXPECT_TRUE(logs.contains("[WARNING] audio_capture: Не открыли in:2: Error opening"));
    // The fallback warning begins with this word, so its absence shows that the automatic path was
    // not entered.
    EXPECT_FALSE(logs.contains("Авто"));
    // The label still names the chosen device after the failure.
    EXPECT_EQ(capture.active_label(), "[CABLE] CABLE Output (VB-Audio) \u00B7 Windows WASAPI");
    EXPECT_EQ(f.audio->streams(), 0);
    EXPECT_EQ(f.audio->instances(), 0);
}

TEST(CaptureStart, ChosenPawpKeyFailingReleasesItsInstance) {
    Fakes f;
    typical_machine(f);
    // Loopback devices get a single attempt at their own rate, unlike standard inputs with their
    // list of rates.
    f.loopback->script.failing = {11};
    LoopbackCapture capture(key_settings("pawp_lb:11"), {}, {}, f.backends());
    EXPECT_EQ(error_of(capture),
              "Не удалось открыть выбранное устройство:\n"
              "[LOOPBACK] Monitor of Headphones \u00B7 FakeLoop\n"
              "Error opening InputStream: Device unavailable dev=11");
    EXPECT_EQ(f.audio->attempt_list(),
              (std::vector<std::string>{"pawp dev=11 rate=44100 ch=2 frames=2205"}));
    // Opening a loopback device takes a library instance first, and a failed open must give it
    // back or the count would stay at one.
    EXPECT_EQ(f.audio->instances(), 0);
}

// A chosen device unplugged since it was listed: the start says so and takes
// the automatic choice, with its fallbacks.
TEST(CaptureStart, ChosenDeviceGoneTakesTheAutomaticChoice) {
    Fakes f;
    typical_machine(f);
    test::LogCapture logs;
    LoopbackCapture missing(key_settings("in:99"), {}, {}, f.backends());
    EXPECT_EQ(missing.start().key, "pawp_lb:10");
    EXPECT_TRUE(missing.chosen_device_missing());
    EXPECT_TRUE(logs.contains("Устройство не найдено: in:99 — автоматический выбор"))
        << logs.text();
    missing.stop();

    f.loopback->script.failing = {10};
    LoopbackCapture falling_back(key_settings("pawp_lb:99"), {}, {}, f.backends());
    EXPECT_EQ(falling_back.start().key, "pawp_lb:11") << "the automatic fallbacks too";
    falling_back.stop();

    // A key that is still listed is honoured and leaves the missing flag down, even though the
    // automatic first choice is failing at this point.
    LoopbackCapture present(key_settings("in:3"), {}, {}, f.backends());
    EXPECT_EQ(present.start().key, "in:3");
    EXPECT_FALSE(present.chosen_device_missing());
    present.stop();
}

TEST(CaptureStart, NoDevices) {
    Fakes f;
    // The missing key leads to the automatic choice, which finds an empty listing too, so the
    // message is the same as without a key.
    LoopbackCapture missing(key_settings("in:99"), {}, {}, f.backends());
    EXPECT_EQ(error_of(missing), "Нет доступных аудиоустройств");

    Fakes empty;
    LoopbackCapture none(auto_settings(), {}, {}, empty.backends());
    EXPECT_EQ(error_of(none), "Нет доступных аудиоустройств");

    Fakes broken;
    broken.standard->query_error = "Error querying devices: Host error";
    LoopbackCapture failing(auto_settings(), {}, {}, broken.backends());
    // The AudioCaptureError handler comes before the runtime_error one, so a listing error that
    // start() had wrapped fails the test even if its text were unchanged.
    try {
        failing.start();
        FAIL();
    } catch (const AudioCaptureError&) {
        FAIL() << "listing errors pass unchanged";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error querying devices: Host error");
    }
}

TEST(CaptureStart, AutomaticFallbacksInPriorityOrderThenDefaultInput) {
    Fakes f;
    typical_machine(f);
    f.loopback->script.failing = {10, 11, 12};
    // Refuses each numbered device but lets the default input open, since that request carries no
    // device number.
    f.standard->fail_open = [](const FloatStreamParams& p) { return p.device.has_value(); };
    test::LogCapture logs;
    LoopbackCapture capture(auto_settings(), {}, {}, f.backends());

    const CaptureTarget t = capture.start();
    EXPECT_EQ(t.key, "in:default");
    EXPECT_EQ(t.kind, DeviceKind::mic);
    EXPECT_EQ(t.label, "Default input (mic)");
    EXPECT_FALSE(t.name.has_value());
    EXPECT_FALSE(t.index.has_value());
    EXPECT_EQ(capture.active_label(), "Default input (mic)");

    std::vector<std::string> devices;
    // Folds consecutive attempts on one device into one entry: "sd dev=2 rate=48000 ..." is cut to
    // "sd dev=2", and its other rates add nothing. Coming back to a device later would still show
    // up as a second entry.
    for (const auto& a : f.audio->attempt_list()) {
        const std::string dev = a.substr(0, a.find(" rate="));
        if (devices.empty() || devices.back() != dev)
            devices.push_back(dev);
    }
    // First choice, then by priority: monitor 6, cable 4 (WASAPI), stereo mix 4
    // (MME); never the first choice again, voicemeeter, the mic or "Line In".
    EXPECT_EQ(devices, (std::vector<std::string>{"pawp dev=10", "pawp dev=11", "sd dev=2",
                                                 "sd dev=1", "sd dev=default"}));
    EXPECT_EQ(f.audio->attempt_list().back(), "sd dev=default rate=16000 ch=1 frames=1600");
    EXPECT_TRUE(logs.contains("Не открыли pawp_lb:10: Error opening InputStream"));
    EXPECT_TRUE(logs.contains("[WARNING] audio_capture: Авто: пробуем fallback"));
    // The three failed loopback opens must have returned their instances. The stream left open
    // belongs to the standard backend, which takes none here.
    EXPECT_EQ(f.audio->instances(), 0);
    EXPECT_EQ(f.audio->streams(), 1);
    capture.stop(false);
    EXPECT_EQ(f.audio->streams(), 0);
}

TEST(CaptureStart, FallbackThatOpensBecomesTheResolvedSource) {
    Fakes f;
    typical_machine(f);
    f.loopback->script.failing = {10};
    LoopbackCapture capture(auto_settings(), {}, {}, f.backends());
    const CaptureTarget t = capture.start();
    EXPECT_EQ(t.key, "pawp_lb:11");
    EXPECT_EQ(capture.active_label(), "[LOOPBACK] Monitor of Headphones \u00B7 FakeLoop");
    // One instance, not two: the failed attempt on device 10 may not leave its own behind.
    EXPECT_EQ(f.audio->instances(), 1);
    capture.stop();
    EXPECT_EQ(f.audio->instances(), 0);
}

TEST(CaptureStart, EverythingFailing) {
    Fakes f;
    typical_machine(f);
    f.loopback->script.failing = {10, 11, 12};
    f.standard->fail_open = [](const FloatStreamParams&) { return true; };
    LoopbackCapture capture(auto_settings(), {}, {}, f.backends());
    // The reported error is that of the last resort, the default input at 16000 Hz, without a
    // device label in front.
    EXPECT_EQ(error_of(capture),
              "Не удалось открыть захват звука: "
              "Error opening InputStream: Invalid sample rate dev=default rate=16000");
    // The label goes back to the first choice and does not name the last fallback tried.
    EXPECT_EQ(capture.active_label(), "[LOOPBACK] Monitor of Speakers \u00B7 FakeLoop");
    EXPECT_EQ(f.audio->streams(), 0);
    EXPECT_EQ(f.audio->instances(), 0);

    // A stream that opens but will not start is closed again.
    Fakes g;
    typical_machine(g);
    // Without loopback devices the choice falls on standard inputs, where fail_start lets the open
    // succeed and the start fail.
    g.loopback->is_available = false;
    g.standard->fail_start = true;
    LoopbackCapture capture2(auto_settings(), {}, {}, g.backends());
    EXPECT_EQ(error_of(capture2),
              "Не удалось открыть захват звука: Error starting stream: Device unavailable");
    EXPECT_EQ(g.audio->streams(), 0);
}

TEST(CaptureStart, ExplicitDeviceRecordAllowsFallbacks) {
    Fakes f;
    typical_machine(f);
    // A bare device number is turned into a record without consulting the listing: input 3 is
    // listed as "Line In", yet the label is "input #3" and the kind is other.
    CaptureSettings s;
    s.device = 3;
    LoopbackCapture capture(s, {}, {}, f.backends());
    const CaptureTarget t = capture.start();
    EXPECT_EQ(t.key, "in:3");
    EXPECT_EQ(t.name, "input-3");
    EXPECT_EQ(t.kind, DeviceKind::other);
    EXPECT_EQ(t.label, "input #3");
    EXPECT_EQ(capture.active_label(), "input #3");
    capture.stop();

    // Unlike a failing target_key, a failing device number goes on to the automatic choice.
    f.standard->fail_open = [](const FloatStreamParams& p) { return p.device == 3; };
    LoopbackCapture falling_back(s, {}, {}, f.backends());
    EXPECT_EQ(falling_back.start().key, "pawp_lb:10");
}

// The device's default rate comes first, cut to a whole number, then 16000, 48000 and 44100
// without repeating it. So 44100.0 gives 44100, 16000, 48000, while 22050.9 becomes 22050 followed
// by all three.
TEST(CaptureStart, RateListPerDeviceDefault) {
    const struct {
        std::optional<double> device_default;
        std::vector<int> rates;
    } cases[] = {
        {48000.0, {48000, 16000, 44100}},        {44100.0, {44100, 16000, 48000}},
        {16000.0, {16000, 48000, 44100}},        {std::nullopt, {16000, 48000, 44100}},
        {22050.9, {22050, 16000, 48000, 44100}},
    };
    for (const auto& c : cases) {
        Fakes f;
        f.loopback->is_available = false;
        f.standard->listing.devices = {std_device(0, "Line In", MME, 2)};
        if (c.device_default)
            f.standard->default_rates[0] = *c.device_default;
        // Refusing each open makes the capture reveal its complete list; a success would end it
        // early.
        f.standard->fail_open = [](const FloatStreamParams&) { return true; };
        LoopbackCapture capture(key_settings("in:0"), {}, {}, f.backends());
        error_of(capture);
        std::vector<int> tried;
        for (const auto& a : f.audio->attempt_list()) {
            // Adding 5 steps over "rate=", and std::stoi stops at the space after the digits.
            const auto at = a.find("rate=") + 5;
            tried.push_back(std::stoi(a.substr(at)));
        }
        EXPECT_EQ(tried, c.rates);
    }
}

TEST(CaptureStart, WasapiLoopbackRecordOpensWithItsChannels) {
    Fakes f;
    f.loopback->is_available = false;
    // No input channels and two output channels: an output device that can be recorded only by
    // loopback. It opens with its two channels, where the plain inputs above open with one.
    f.standard->listing.devices = {std_device(0, "Speakers", WASAPI, 0, 2)};
    f.standard->listing.hostapi_names = {{WASAPI, "Windows WASAPI"}};
    f.standard->listing.offers_wasapi_loopback = true;
    f.standard->default_rates[0] = 48000.0;
    LoopbackCapture capture(key_settings("wasapi_lb:0"), {}, {}, f.backends());
    capture.start();
    EXPECT_EQ(f.audio->attempt_list(),
              (std::vector<std::string>{"sd dev=0 rate=48000 ch=2 frames=4800 wasapi"}));
    EXPECT_EQ(capture.sample_rate(), 48000);
}

// Plays the audio thread: 0.1 s blocks at 16000 Hz through the open stream.
void play(test::FakeAudio& audio, float value, int blocks, int channels = 1) {
    std::vector<float> buf(1600 * static_cast<std::size_t>(channels), value);
    FloatSink sink;
    {
        // Copies the sink under the lock and calls it after letting go, so the callback does not
        // run with the fake's mutex held.
        std::lock_guard lock(audio.mutex);
        sink = audio.float_sink;
    }
    for (int i = 0; i < blocks; ++i)
        sink.fn(sink.context, buf.data(), 1600, channels, 0);
}

// The 16000 Hz default is tried first and opens, which matches the rate play() assumes. With
// another rate the sizes and pauses computed in the tests would be off.
Fakes one_line_in() {
    Fakes f;
    f.loopback->is_available = false;
    f.standard->listing.devices = {std_device(0, "Line In", MME, 1)};
    f.standard->default_rates[0] = 16000.0;
    return f;
}

#if defined(__linux__)
// Names of this process's threads (Linux keeps 15 characters of each).
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code overload gives an empty range if the directory cannot be opened. A thread
    // that ends before its name is read is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    return names;
}
#endif

// A standard input's stream that stops by itself is a failure while the
// capture runs (a loopback capture reopens instead); a stop asked for is none.
TEST(CaptureSession, FailureOfAStreamThatEndsByItself) {
    Fakes f = one_line_in();
    LoopbackCapture capture(key_settings("in:0"), {}, {}, f.backends());
    EXPECT_EQ(capture.failure(), std::nullopt) << "not started";
    capture.start();
    EXPECT_EQ(capture.failure(), std::nullopt);
    f.audio->lost = true;
    const auto failure = capture.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure,
              "звук больше не поступает — устройство отключено или звуковой сервер недоступен");
    capture.stop();
    // The fake's lost flag is still set here, so it is the stop that clears the failure.
    EXPECT_EQ(capture.failure(), std::nullopt);
}

TEST(CaptureSession, UtteranceLevelsAndStopReport) {
    Fakes f = one_line_in();
    Received got;
    LoopbackCapture capture(key_settings("in:0"), got.chunk_fn(), got.level_fn(), f.backends());
    capture.start();
    play(*f.audio, 0.1f, 10);
    // Seven quiet blocks are 0.7 s, just the 700 ms hang that ends an utterance.
    play(*f.audio, 0.0f, 7);
    ASSERT_TRUE(got.wait_chunks(1));
    const auto& [wav, rms] = got.chunks[0];
    // Offset 24 of the WAV header holds the sample rate and offset 40 the size of the sample data
    // in bytes. At two bytes a sample, the 16000 loud and 4000 quiet samples make 40000.
    EXPECT_EQ(u32_at(wav, 24), 16000u);
    // Preroll (one block) + 9 more loud + 7 quiet, trimmed to 0.25 s of pause.
    EXPECT_EQ(u32_at(wav, 40), 2u * (10 * 1600 + 4000));
    // The quiet tail counts in the mean: 16000 of 20000 samples at 0.1 give 0.1 * sqrt(0.8), about
    // 0.0894.
    EXPECT_NEAR(rms, 0.1 * std::sqrt(16000.0 / 20000.0), 1e-3);
    // One level for each block played, 10 loud and 7 quiet.
    ASSERT_TRUE(got.wait_levels(17));
    EXPECT_NEAR(got.level_list()[0], 0.1, 1e-6);
#if defined(__linux__)
    const auto names = thread_names();  // the collector has named itself by now
    EXPECT_NE(std::find(names.begin(), names.end(), "loopback-collec"), names.end());
#endif

    capture.stop();
    const auto levels = got.level_list();
    EXPECT_EQ(levels.back(), 0.0);
    EXPECT_EQ(got.chunk_count(), 1u);
}

TEST(CaptureSession, StopWithFlushHandsOutTheUtteranceInProgress) {
    Fakes f = one_line_in();
    Received got;
    LoopbackCapture capture(key_settings("in:0"), got.chunk_fn(), got.level_fn(), f.backends());
    capture.start();
    // With no pause after them, these blocks leave the utterance open, so stop() is what ends it.
    play(*f.audio, 0.1f, 8);
    ASSERT_TRUE(got.wait_levels(8));  // the collector has taken every block
    capture.stop();
    EXPECT_EQ(got.chunk_count(), 1u) << "handed out before stop returns";
    EXPECT_EQ(u32_at(got.chunks[0].first, 40), 2u * 8 * 1600);
}

TEST(CaptureSession, StopWithoutFlushHandsOutNothing) {
    Fakes f = one_line_in();
    Received got;
    LoopbackCapture capture(key_settings("in:0"), got.chunk_fn(), got.level_fn(), f.backends());
    capture.start();
    play(*f.audio, 0.1f, 8);
    // Makes sure the speech has reached the collector, so the empty result below comes from
    // stop(false) and not from blocks still waiting.
    ASSERT_TRUE(got.wait_levels(8));
    capture.stop(false);
    EXPECT_EQ(got.chunk_count(), 0u);
    const auto levels = got.level_list();
    EXPECT_EQ(levels.size(), 8u) << "no 0.0 report after stop(false)";
}

TEST(CaptureSession, ForceFlushCutsAtOnceUntrimmed) {
    Fakes f = one_line_in();
    Received got;
    LoopbackCapture capture(key_settings("in:0"), got.chunk_fn(), got.level_fn(), f.backends());
    capture.force_flush();  // not running: lost
    capture.start();
    play(*f.audio, 0.1f, 3);
    // Three quiet blocks are 0.3 s, too short for the 700 ms hang, so the cut can only come from
    // force_flush().
    play(*f.audio, 0.0f, 3);
    ASSERT_TRUE(got.wait_levels(6));
    capture.force_flush();
    ASSERT_TRUE(got.wait_chunks(1));
    // All six blocks are kept, 19200 bytes. Trimming the pause to 0.25 s would have left 4800 +
    // 4000 samples, or 17600 bytes.
    EXPECT_EQ(u32_at(got.chunks[0].first, 40), 2u * 6 * 1600);
    capture.stop();
}

TEST(CaptureSession, FailingChunkCallbackIsLoggedAndCaptureGoesOn) {
    Fakes f = one_line_in();
    Received got;
    int calls = 0;
    test::LogCapture logs;
    LoopbackCapture capture(
        key_settings("in:0"),
        [&](std::string wav, double rms) {
            if (++calls == 1)
                throw std::runtime_error("handler broke");
            got.chunk_fn()(std::move(wav), rms);
        },
        [](double) { throw std::runtime_error("ignored"); }, f.backends());
    capture.start();
    // Each round is a complete utterance. The first is lost in the throwing handler, and the
    // second arriving shows that the collector thread survived.
    for (int i = 0; i < 2; ++i) {
        play(*f.audio, 0.1f, 5);
        play(*f.audio, 0.0f, 7);
    }
    ASSERT_TRUE(got.wait_chunks(1));
    // Reading the plain int is sound here: the second call raised it before adding its chunk under
    // the mutex that wait_chunks() takes.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.contains("[ERROR] audio_capture: on_chunk failed"));
    capture.stop();
}

TEST(CaptureStop, SafeBeforeStartAndReportsZeroOnlyWithFlush) {
    Fakes f = one_line_in();
    Received got;
    {
        LoopbackCapture capture(auto_settings(), got.chunk_fn(), got.level_fn(), f.backends());
        capture.stop();
        EXPECT_EQ(got.level_list(), (std::vector<double>{0.0}));
        capture.stop(false);
        capture.stop();
        EXPECT_EQ(got.level_list().size(), 1u) << "stop(false) emptied the callback slots";
    }
    Received other;
    {
        LoopbackCapture capture(auto_settings(), other.chunk_fn(), other.level_fn(), f.backends());
        capture.stop(false);
    }
    EXPECT_TRUE(other.level_list().empty());
    // Neither form of stop() opens a device.
    EXPECT_EQ(f.audio->attempt_list().size(), 0u);
}

TEST(CaptureStop, CloseAndReleaseFailuresAreLoggedAndStopGoesOn) {
    Fakes f;
    typical_machine(f);
    test::LogCapture logs;
    LoopbackCapture capture(auto_settings(), {}, {}, f.backends());
    capture.start();
    // Set after start() so that opening is unaffected. Closing fails first, and the release must
    // still be attempted.
    f.audio->close_throws = true;
    f.audio->release_fails = true;
    capture.stop();
    EXPECT_TRUE(logs.contains("[ERROR] audio_capture: stream stop failed"));
    EXPECT_TRUE(logs.contains("[ERROR] audio_capture: FakeLoop terminate failed"));
    EXPECT_TRUE(logs.contains("Pa_Terminate failed")) << "with what failed";
    EXPECT_EQ(f.audio->streams(), 0);
    EXPECT_EQ(f.audio->instances(), 0);
}

// The handler blocks until the test lets it go, which it does only after
// stop() has returned: stop must give up waiting, or the test hangs.
TEST(CaptureStop, SlowHandlerBoundsTheWaitAndStateOutlivesTheObject) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool delivered = false;
    };
    // The handler holds its own share of the gate, since it may still be running when the capture
    // is gone.
    auto gate = std::make_shared<Gate>();
    Fakes f = one_line_in();
    auto capture = std::make_unique<LoopbackCapture>(
        key_settings("in:0"),
        [gate](std::string, double) {
            std::unique_lock lock(gate->m);
            // Waiting gives up the gate's mutex, which lets the test thread lock it below.
            gate->cv.wait(lock, [&] { return gate->open; });
            gate->delivered = true;
            gate->cv.notify_all();
        },
        LevelCallback{}, f.backends());
    capture->start();
    play(*f.audio, 0.1f, 8);
    // With an empty level callback there is no count to wait for, hence a fixed pause.
    std::this_thread::sleep_for(300ms);  // let the collector take the blocks

    capture->stop();  // the final flush blocks in the handler
    capture.reset();  // the collector still runs on its own share

    std::unique_lock lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
    // The wait releases the mutex, so the handler can wake, see the open gate and report delivery.
    EXPECT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->delivered; }));
}

}  // namespace
}  // namespace hintwell
