// Capture through a real PulseAudio server: the private server of
// scripts/test-env.sh, whose null sink "calls" (described as "Speakers") is
// the default output. A phrase spoken by espeak-ng is played into the sink and
// captured from its monitor, as a call's far side would be, or through the
// standard backend from "Call mix", an input source that carries what the
// sink plays (the default source; "Microphone" beside it is silent).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/capture_backend.h"
#include "support/hung_socket.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "support/wav_reader.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;

using test::parse_wav;
using test::voiced_seconds;
using test::Wav;

// Captures sound through LoopbackCapture and checks which devices are listed, which utterances
// arrive and how failures are reported. Received gathers what the capture callbacks deliver, under
// one mutex, and wakes the waiting test; its callbacks point back to it, so it is declared before
// the capture and outlives it. The PulseCapture fixture makes a spoken phrase and plays it into
// the sink while a test listens, and skips without a sound server. The last two tests point
// PULSE_SERVER at an address that does not serve and leave it so, hence they come after those that
// need the real one.
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> chunks;
    std::vector<double> levels;

    ChunkCallback chunk_fn() {
        return [this](std::string wav, double) {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(wav));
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
    // The predicate is checked before sleeping, so a chunk that arrived earlier counts at once.
    // False means that the time ran out.
    bool wait_chunk(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return !chunks.empty(); });
    }
    // Waits until `seconds` of loud blocks (of `block` seconds each) came in.
    bool wait_loud(double seconds, double block) {
        std::unique_lock lock(mutex);
        // Loud blocks are counted over the whole capture and need not be consecutive. For 0.5 s in
        // blocks of 0.05 s, ten levels of 0.02 or more are needed; after 20 s the wait gives up.
        return cv.wait_for(lock, 20s, [&] {
            const auto loud =
                std::count_if(levels.begin(), levels.end(), [](double l) { return l >= 0.02; });
            return static_cast<double>(loud) * block >= seconds;
        });
    }
    std::size_t chunk_count() {
        std::lock_guard lock(mutex);
        return chunks.size();
    }
    // An empty list gives 0.0, as max_element would return end(), which must not be dereferenced.
    // Tests print this value when no utterance came, to tell silence from speech that was not cut.
    double max_level() {
        std::lock_guard lock(mutex);
        return levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
    }
    // Returns a copy, so the caller can look through it without the lock while callbacks go on
    // adding.
    std::vector<double> level_list() {
        std::lock_guard lock(mutex);
        return levels;
    }
};

// Inside single quotes the shell takes everything literally except the quote itself. That one is
// written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// This is the raw status from std::system, not the exit code, so callers only compare it with 0.
int run(const std::string& command) {
    return std::system(command.c_str());
}

// Counts the server's clients by the lines pactl prints, or gives -1 if the pipe or the number
// cannot be read. The listing may include pactl itself, so tests compare two readings and not a
// fixed number.
int pulse_clients() {
    FILE* p = popen("pactl list short clients 2>/dev/null | wc -l", "r");
    if (!p)
        return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1)
        n = -1;
    pclose(p);
    return n;
}

class PulseCapture : public ::testing::Test {
  protected:
    // Builds a new phrase file for each test. A missing server or speech program skips the test
    // instead of failing it, because that says nothing about the capture code.
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER")) {
            GTEST_SKIP() << "PULSE_SERVER is not set: run inside scripts/test-env.sh";
        }
        dir_ = test::make_temp_dir("hintwell-audio");
        phrase_ = (dir_ / "phrase.wav").string();
        if (run("espeak-ng -v ru -s 150 -w " + shell_quote(phrase_) +
                " 'Расскажите о себе' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "espeak-ng could not speak the phrase";
        }
        phrase_wav_ = parse_wav(test::read_text(phrase_));
        // A rate of zero would mean that no usable WAV was written, and the lengths the tests
        // compare with would be meaningless.
        ASSERT_GT(phrase_wav_.rate, 0u);
    }
    void TearDown() override {
        // Destroying a thread that is still joinable ends the process, so it is joined here even
        // when a test stopped early. It also comes before the folder is removed, since paplay
        // reads the phrase from there.
        if (player_.joinable())
            player_.join();
        // GoogleTest runs TearDown after a skip in SetUp too, and then the folder may never have
        // been made.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // Returns only when paplay has ended, so the whole phrase has been handed to the sink by then.
    // The background variant drops the result and leaves the joining to the test or to TearDown.
    int play() { return run("paplay -d calls " + shell_quote(phrase_)); }
    void play_in_background() {
        player_ = std::thread([this] { play(); });
    }

    std::filesystem::path dir_;
    std::string phrase_;
    Wav phrase_wav_;
    std::thread player_;
};

TEST_F(PulseCapture, AutomaticChoiceIsTheDefaultSinksMonitor) {
    // Taken before the first listing, so that the reading at the end can show connections left
    // open.
    const int clients_before = pulse_clients();
    const auto targets = list_capture_targets();
    const auto best = find_best_capture_target();
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->mode, "pawp_loopback");
    EXPECT_EQ(best->kind, DeviceKind::wasapi_loopback);
    EXPECT_EQ(best->is_default, true);
    EXPECT_EQ(best->priority, 7);
    EXPECT_EQ(best->name, "Monitor of Speakers");
    EXPECT_EQ(best->label, "[LOOPBACK] Monitor of Speakers \u00B7 PulseAudio monitor");
    EXPECT_EQ(best->sample_rate, 44100);
    // The automatic choice and the order of the list must agree: the best target is the first one
    // listed.
    EXPECT_EQ(targets.front(), *best);
    EXPECT_TRUE(wasapi_loopback_supported());
    EXPECT_EQ(loopback_backend_name(), "PulseAudio monitor");
    EXPECT_EQ(pulse_clients(), clients_before) << "listings release their connections";
}

TEST_F(PulseCapture, PhraseArrivesAsOneUtteranceOfItsLength) {
    Received got;
    const int clients_before = pulse_clients();
    LoopbackCapture capture(CaptureSettings{}, got.chunk_fn(), got.level_fn());
    const CaptureTarget target = capture.start();
    EXPECT_EQ(target.mode, "pawp_loopback");
    EXPECT_EQ(capture.active_label(), "[LOOPBACK] Monitor of Speakers \u00B7 PulseAudio monitor");
    EXPECT_EQ(capture.sample_rate(), 44100);

    // Lets the stream settle before the phrase begins, so that its first sounds are not lost.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play(), 0);
    ASSERT_TRUE(got.wait_chunk(10s)) << "no utterance; max level " << got.max_level();
    // If the phrase had been cut in two at a pause, the second part would come within this time
    // and the count below would be 2.
    std::this_thread::sleep_for(1500ms);  // nothing more should follow
    capture.stop();

    ASSERT_EQ(got.chunk_count(), 1u);
    // Read without the mutex, which is possible because stop() has returned and no callback is
    // expected after it.
    const Wav w = parse_wav(got.chunks[0]);
    EXPECT_EQ(w.rate, 44100u);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.bits, 16);
    const double voiced = voiced_seconds(phrase_wav_);
    // The voiced part, plus up to the preroll before it and 0.25 s after it.
    EXPECT_GT(w.seconds(), voiced - 0.2) << "voiced " << voiced;
    // The margins add up to 0.73 s. For a voiced part of 1.2 s the utterance must be longer than
    // 1.0 s and shorter than 1.93 s.
    EXPECT_LT(w.seconds(), voiced + 0.28 + 0.25 + 0.2) << "voiced " << voiced;
    EXPECT_GT(got.max_level(), 0.02);
    // A normal stop reports a final level of zero, so that a meter does not freeze at the last
    // value. The test of stop(false) expects the opposite.
    EXPECT_EQ(got.level_list().back(), 0.0);
    EXPECT_EQ(pulse_clients(), clients_before) << "stop releases the connection";
}

TEST_F(PulseCapture, StopDuringThePhraseDeliversThePartSoFar) {
    Received got;
    LoopbackCapture capture(CaptureSettings{}, got.chunk_fn(), got.level_fn());
    capture.start();
    play_in_background();
    // Waits for ten loud blocks of 0.05 s, so the stop below falls inside the phrase and there is
    // speech to hand out.
    ASSERT_TRUE(got.wait_loud(0.5, 0.05));
    capture.stop();
    // An assertion that ends the test, as the next line reads the first chunk and needs one to be
    // there.
    ASSERT_EQ(got.chunk_count(), 1u) << "handed out before stop returned";
    const Wav w = parse_wav(got.chunks[0]);
    EXPECT_EQ(w.rate, 44100u);
    // One block less than the 0.5 s waited for. The upper bound, the whole voiced length, shows
    // that stop() cut the phrase short and did not wait for its end.
    EXPECT_GE(w.seconds(), 0.45);
    EXPECT_LT(w.seconds(), voiced_seconds(phrase_wav_));
}

TEST_F(PulseCapture, StopWithoutFlushDeliversNothing) {
    Received got;
    LoopbackCapture capture(CaptureSettings{}, got.chunk_fn(), got.level_fn());
    capture.start();
    play_in_background();
    ASSERT_TRUE(got.wait_loud(0.5, 0.05));
    capture.stop(false);
    // Counted right after the stop. The phrase is then played to its end and another second
    // passes, so any callback still running would make the later count larger.
    const std::size_t levels_at_stop = got.level_list().size();
    player_.join();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(got.chunk_count(), 0u);
    const auto levels = got.level_list();
    EXPECT_EQ(levels.size(), levels_at_stop);
    EXPECT_NE(levels.back(), 0.0) << "no level report after stop(false)";
}

// The standard backend lists the server's sources that are not monitors,
// named by their descriptions; the monitors are the loopback backend's.
TEST_F(PulseCapture, StandardBackendListsTheServersInputs) {
    const auto targets = list_capture_targets();
    // Keyed by name, so two inputs with the same description would fall together and the size
    // check below would fail.
    std::map<std::string, CaptureTarget> inputs;
    for (const auto& t : targets) {
        if (t.mode == "input")
            inputs[t.name.value_or("")] = t;
    }
    ASSERT_EQ(inputs.size(), 2u) << "Microphone and Call mix, no monitor";
    // Indexing adds an empty target for a name that is missing, so a renamed source shows up as
    // failed comparisons and not as a crash. References into a map stay valid when the next lookup
    // adds an entry.
    const CaptureTarget& mic = inputs["Microphone"];
    EXPECT_EQ(mic.kind, DeviceKind::mic);
    EXPECT_EQ(mic.priority, 0);
    EXPECT_EQ(mic.channels, 1);
    EXPECT_EQ(mic.hostapi, "PulseAudio");
    EXPECT_EQ(mic.label, "[MIC] Microphone \u00B7 PulseAudio");
    const CaptureTarget& mix = inputs["Call mix"];
    EXPECT_EQ(mix.kind, DeviceKind::other);
    EXPECT_EQ(mix.priority, 1);
    EXPECT_EQ(mix.channels, 2);
    EXPECT_EQ(mix.label, "[IN] Call mix \u00B7 PulseAudio");
    // Keys of inputs begin with "in:". The rest is compared only for being different, as it need
    // not be the same on each run.
    EXPECT_EQ(mix.key.rfind("in:", 0), 0u);
    EXPECT_NE(mix.key, mic.key);
    EXPECT_EQ(targets.front().mode, "pawp_loopback") << "the monitor still ranks first";
}

// The standard backend's float path on a real stream, from a chosen input.
TEST_F(PulseCapture, StandardBackendStreamCapturesThePhrase) {
    // Looked up by name in a fresh listing, because the key is what the settings need and it is
    // not known beforehand.
    std::optional<CaptureTarget> mix;
    for (const auto& t : list_capture_targets()) {
        if (t.mode == "input" && t.name == "Call mix")
            mix = t;
    }
    ASSERT_TRUE(mix.has_value());
    Received got;
    CaptureSettings settings;
    settings.target_key = mix->key;
    LoopbackCapture capture(settings, got.chunk_fn(), got.level_fn());
    // start() returns the target it really opened. Equal keys show that the chosen input was used
    // and not the automatic loopback choice.
    EXPECT_EQ(capture.start().key, mix->key);
    EXPECT_EQ(capture.active_label(), "[IN] Call mix \u00B7 PulseAudio");
    EXPECT_EQ(capture.sample_rate(), 44100) << "the source's own rate";
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play(), 0);
    ASSERT_TRUE(got.wait_chunk(10s)) << "no utterance; max level " << got.max_level();
    capture.stop();
    const Wav w = parse_wav(got.chunks[0]);
    EXPECT_EQ(static_cast<int>(w.rate), capture.sample_rate());
    EXPECT_EQ(w.channels, 1);
    const double voiced = voiced_seconds(phrase_wav_);
    EXPECT_GT(w.seconds(), voiced - 0.2) << "voiced " << voiced;
    EXPECT_LT(w.seconds(), voiced + 0.28 + 0.25 + 0.2) << "voiced " << voiced;
}

// No device named: the server's default source, in float32 blocks of the
// size asked for.
TEST_F(PulseCapture, DefaultInputIsTheServersDefaultSource) {
    // Written by the stream's callback and read by the test, hence the atomics.
    struct Peak {
        std::atomic<float> max{0.0f};
        std::atomic<unsigned long> frames{0};
        std::atomic<bool> odd_block{false};
    };
    auto peak = std::make_shared<Peak>();
    FloatSink sink;
    // The callback captures nothing and reaches its state through the context pointer. Being
    // noexcept, it must not throw, so it records an odd block in a flag for the test to check
    // later.
    sink.fn = [](void* context, const float* in, unsigned long frames, int channels,
                 unsigned long) noexcept {
        auto* p = static_cast<Peak*>(context);
        if (frames != 4410 || channels != 1)
            p->odd_block = true;
        // A block without data is skipped here, but its frames are still counted below.
        for (unsigned long i = 0; in && i < frames; ++i) {
            if (std::fabs(in[i]) > p->max.load())
                p->max = std::fabs(in[i]);
        }
        p->frames += frames;
    };
    sink.context = peak.get();
    // The context is a bare pointer, so the sink is given a share in the object as well, to keep
    // it alive for as long as the stream may call back.
    sink.keep_alive = peak;
    FloatStreamParams params;
    params.sample_rate = 44100;
    // A tenth of a second at 44100 Hz. The callback takes any other block size as an error.
    params.frames_per_buffer = 4410;
    auto stream = platform_audio_backends()->standard->open_float_stream(params, sink);
    stream->start();
    EXPECT_TRUE(stream->is_active());
    ASSERT_EQ(play(), 0);
    std::this_thread::sleep_for(300ms);
    stream->stop();
    stream->close();
    EXPECT_GT(peak->max.load(), 0.05f) << "the phrase came through \"Call mix\"";
    // At least one second of sound, which is ten blocks of 4410 frames.
    EXPECT_GE(peak->frames.load(), 44100u);
    EXPECT_FALSE(peak->odd_block.load());
}

// Whatever the listings and captures need, nothing of ALSA, JACK or
// PortAudio comes into the process while the server answers.
TEST_F(PulseCapture, NoAlsaOrJackInTheProcessWhileTheServerAnswers) {
    list_capture_targets();
    Received got;
    LoopbackCapture loopback(CaptureSettings{}, got.chunk_fn(), got.level_fn());
    // Both captures are running when the process map is read, so that libraries loaded only on
    // opening a stream are seen as well.
    loopback.start();
    CaptureSettings settings;
    for (const auto& t : list_capture_targets()) {
        // Picks an input, so that the standard backend is exercised beside the loopback one.
        if (t.mode == "input" && t.name == "Microphone")
            settings.target_key = t.key;
    }
    LoopbackCapture input(settings);
    input.start();

    std::ifstream maps("/proc/self/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        // The path starts at the first slash; lines without one are not files. A library is mapped
        // in several pieces, and the set keeps its path once.
        const auto slash = line.find('/');
        if (slash != std::string::npos)
            libraries.insert(line.substr(slash));
    }
    input.stop();
    loopback.stop();
    bool pulse = false;
    for (const auto& path : libraries) {
        const std::string name = std::filesystem::path(path).filename().string();
        // Finding libpulse shows that the map was read and parsed properly. Without this, an empty
        // list would pass the checks for unwanted libraries.
        pulse = pulse || name.rfind("libpulse.so", 0) == 0;
        for (const char* unwanted : {"libasound", "libjack", "libportaudio", "libdb-"}) {
            EXPECT_NE(name.rfind(unwanted, 0), 0u) << path;
        }
    }
    EXPECT_TRUE(pulse) << "the check looks at the right map";
}

// No server to reach: the standard backend falls back on PortAudio (ALSA),
// which lists quietly (nothing on standard error); the loopback backend is
// simply absent, and starting says so in Russian.
TEST(NoCaptureDevices, ListingWorksAndStartFailsCleanly) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/hintwell/pulse/native", 1);
    const auto dir = test::make_temp_dir("hintwell-no-server");
    // Set up before the first listing, so that whatever the audio libraries print while loading is
    // caught too.
    test::StderrCapture err(dir / "stderr.txt");
    std::vector<CaptureTarget> targets;
    ASSERT_NO_THROW(targets = list_capture_targets());
    // The machine may or may not have ALSA devices, so the list itself is not fixed; only targets
    // that would need the server are ruled out.
    for (const auto& t : targets) {
        EXPECT_NE(t.mode, "pawp_loopback") << t.key;
        EXPECT_NE(t.hostapi, "PulseAudio") << t.key;
    }
    EXPECT_FALSE(wasapi_loopback_supported());
    EXPECT_NO_THROW(list_input_devices());
    EXPECT_NO_THROW(find_loopback_device_index());

    LoopbackCapture capture(CaptureSettings{});
    try {
        capture.start();
        capture.stop(false);
        // A start may succeed if PortAudio found a device. With an empty list there was nothing to
        // open, so success would be wrong.
        if (targets.empty())
            ADD_FAILURE() << "started with no device listed";
    } catch (const AudioCaptureError& e) {
        const std::string what = e.what();
        // Either there was no device at all or one was found and could not be opened. The second
        // message ends in the library's own words, so only its beginning is compared.
        EXPECT_TRUE(what == "Нет доступных аудиоустройств" ||
                    what.rfind("Не удалось открыть захват звука: ", 0) == 0)
            << what;
    }
    // Comes after a failed start or after an earlier stop, and has to be harmless in both cases.
    capture.stop();
    EXPECT_NO_THROW(terminate_audio_library());

    // Only the process log's own lines, such as the one about the fallback.
    const std::string text = err.text();
    err.restore();
    // Accepts a date and time with milliseconds after a comma, a level in brackets and a name with
    // a colon, or a line starting with "Traceback: ". Messages that ALSA prints itself do not have
    // this form and fail the test.
    static const std::regex log_line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[[A-Z]+\] \w+: .*|^Traceback: .*)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, log_line)) << line;
    // Shows that the fallback really was taken, and also that the capture of standard error
    // worked, as an empty text would pass the loop above.
    EXPECT_NE(text.find("input devices through PortAudio"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

// A server that accepts and then never answers: every step gives up after its
// time-out with an error that says so, and nothing falls back to PortAudio
// (there is a server; it is the one that hung). A generous bound tells a slow
// give-up from a hang.
TEST(HungSoundServer, ListingAndStartEndWithATimeOut) {
    const auto dir = test::make_temp_dir("hintwell-hung");
    test::HungSocket server(dir / "native");
    ::setenv("PULSE_SERVER", server.pulse_address().c_str(), 1);
    constexpr auto BOUND = 40s;  // the probe's and the connection's time-outs, with room

    // Run on another thread, so that the test can put a limit on the wait and tell a hang from an
    // error.
    auto listing = std::async(std::launch::async, [] { return list_capture_targets(); });
    ASSERT_EQ(listing.wait_for(BOUND), std::future_status::ready) << "the listing hangs";
    try {
        // get() throws again here what the listing threw on its own thread.
        listing.get();
        ADD_FAILURE() << "a hung server listed devices";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("PulseAudio: connection timed out"), std::string::npos)
            << e.what();
    }
    // Without this the error could come from a wrong address, and the time-out would not have been
    // tested.
    EXPECT_GE(server.accepted(), 1) << "the check reached the hung server";
    EXPECT_FALSE(wasapi_loopback_supported());

    // The empty key leaves the choice automatic, and "in:0" names an input, so both ways of
    // starting meet the hung server.
    for (const char* key : {"", "in:0"}) {
        SCOPED_TRACE(key);
        auto start = std::async(std::launch::async, [key] {
            CaptureSettings settings;
            if (*key)
                settings.target_key = key;
            LoopbackCapture capture(settings);
            try {
                capture.start();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            // An empty text means that the start succeeded. It does not contain "timed out", so
            // the check below fails in that case as well.
            return std::string();
        });
        ASSERT_EQ(start.wait_for(BOUND), std::future_status::ready) << "the start hangs";
        const std::string error = start.get();
        EXPECT_NE(error.find("timed out"), std::string::npos) << "'" << error << "'";
    }

    // Nothing of PortAudio or ALSA was loaded in place of the server.
    std::ifstream maps("/proc/self/maps");
    // Read after both starts, so a library loaded by the listing or by either start and still
    // mapped would be found.
    for (std::string line; std::getline(maps, line);) {
        EXPECT_EQ(line.find("libportaudio"), std::string::npos) << line;
        EXPECT_EQ(line.find("libasound"), std::string::npos) << line;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hintwell
