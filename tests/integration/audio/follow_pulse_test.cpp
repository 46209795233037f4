// A loopback capture that follows the outputs on the real private PulseAudio
// server of scripts/test-env.sh: its "calls" sink ("Speakers") is the default;
// each test adds null sinks of its own, moves the default, unloads sinks or
// restarts the server, and puts everything back as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/audio_capture.h"
#include "support/capture_recorder.h"
#include "support/test_support.h"
#include "support/wav_reader.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;
using Kind = CaptureChange::Kind;
using test::parse_wav;
using test::voiced_seconds;

using Seen = test::CaptureRecorder;

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string monitor_label(const std::string& description) {
    return "[LOOPBACK] Monitor of " + description + " \u00B7 PulseAudio monitor";
}

const std::string SPEAKERS = monitor_label("Speakers");

class PulseFollow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: run inside scripts/test-env.sh";
        dir_ = test::make_temp_dir("hintwell-follow");
        phrase_ = (dir_ / "phrase.wav").string();
        if (run("espeak-ng -v ru -s 150 -w '" + phrase_ +
                "' 'Расскажите о себе' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "espeak-ng could not speak the phrase";
        }
        voiced_ = voiced_seconds(parse_wav(test::read_text(phrase_)));
    }
    void TearDown() override {
        if (player_.joinable())
            player_.join();
        for (const auto& module : modules_)
            run("pactl unload-module " + module + " >/dev/null 2>&1");
        run("pactl set-default-sink calls >/dev/null 2>&1");
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // A null sink of this test, described as `description`.
    void add_sink(const std::string& name, const std::string& description) {
        const std::string id = output_of("pactl load-module module-null-sink sink_name=" + name +
                                         " sink_properties=device.description=" + description);
        ASSERT_FALSE(id.empty()) << "could not load the sink " << name;
        modules_.push_back(id);
        sink_modules_[name] = id;
    }
    void remove_sink(const std::string& name) {
        ASSERT_EQ(run("pactl unload-module " + sink_modules_[name]), 0);
        modules_.erase(std::find(modules_.begin(), modules_.end(), sink_modules_[name]));
    }
    int play(const std::string& sink) { return run("paplay -d " + sink + " '" + phrase_ + "'"); }

    // The phrase arrives as one utterance of its length.
    void expect_phrase(Seen& seen, std::size_t index) {
        ASSERT_TRUE(seen.wait_chunks(index + 1)) << "no utterance";
        std::lock_guard lock(seen.mutex);
        const auto w = parse_wav(seen.chunks[index]);
        EXPECT_GT(w.seconds(), voiced_ - 0.2) << "voiced " << voiced_;
        EXPECT_LT(w.seconds(), voiced_ + 0.28 + 0.25 + 0.4) << "voiced " << voiced_;
    }

    std::filesystem::path dir_;
    std::string phrase_;
    double voiced_ = 0.0;
    std::vector<std::string> modules_;
    std::map<std::string, std::string> sink_modules_;
    std::thread player_;
};

// "Авто" on the speakers; the default moves to the headphones: the capture
// goes there (by the server's move or its own), says so, and the phrase
// played into the headphones arrives as one utterance.
TEST_F(PulseFollow, DefaultSinkSwitchFollows) {
    add_sink("follow_b", "Headphones");
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {});
    capture.set_change_callback(seen.change_fn());
    capture.start();
    EXPECT_EQ(capture.active_label(), SPEAKERS);

    ASSERT_EQ(run("pactl set-default-sink follow_b"), 0);
    const auto change = seen.wait_change(Kind::device_switched, 5s);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->old_label, SPEAKERS);
    EXPECT_EQ(change->new_label, monitor_label("Headphones"));
    ASSERT_TRUE(change->target);
    EXPECT_EQ(change->target->key, "pawp_lb:follow_b.monitor");
    EXPECT_EQ(capture.active_label(), monitor_label("Headphones"));

    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play("follow_b"), 0);
    expect_phrase(seen, 0);
    std::this_thread::sleep_for(1s);
    capture.stop();
    EXPECT_EQ(seen.chunk_count(), 1u);
    EXPECT_EQ(seen.change_count(), 1u);
}

// A phrase begun into the speakers and finished into the headphones after the
// default moved (its playback moved along) arrives once, whole but for the
// switch's gap.
TEST_F(PulseFollow, PhraseAcrossTheSwitchArrivesOnce) {
    add_sink("follow_b", "Headphones");
    Seen seen;
    std::atomic<bool> loud{false};
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), [&loud](double rms) {
        if (rms > 0.02)
            loud = true;
    });
    capture.set_change_callback(seen.change_fn());
    capture.start();
    std::this_thread::sleep_for(300ms);

    // Low latency: the sink plays it as it comes, not in one burst.
    player_ = std::thread(
        [this] { run("paplay --latency-msec=50 -d calls '" + phrase_ + "' >/dev/null 2>&1"); });
    for (int i = 0; i < 100 && !loud; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(loud) << "the phrase did not begin";
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(run("pactl set-default-sink follow_b && for i in $(pactl list short sink-inputs | "
                  "cut -f1); do pactl move-sink-input $i follow_b; done"),
              0);
    player_.join();
    ASSERT_TRUE(seen.wait_change(Kind::device_switched, 5s));
    ASSERT_TRUE(seen.wait_chunks(1));
    std::this_thread::sleep_for(1500ms);  // nothing more should follow
    capture.stop();
    ASSERT_EQ(seen.chunk_count(), 1u);
    const auto w = parse_wav(seen.chunks[0]);
    EXPECT_GT(w.seconds(), voiced_ - 0.4) << "voiced " << voiced_;
    EXPECT_LT(w.seconds(), voiced_ + 0.28 + 0.25 + 0.4) << "voiced " << voiced_;
}

// The sink in use is unloaded: capture goes to the default's monitor.
TEST_F(PulseFollow, UnloadingTheSinkInUseMovesToTheDefault) {
    add_sink("follow_a", "Desk");
    ASSERT_EQ(run("pactl set-default-sink follow_a"), 0);
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {});
    capture.set_change_callback(seen.change_fn());
    EXPECT_EQ(capture.start().key, "pawp_lb:follow_a.monitor");

    remove_sink("follow_a");
    ASSERT_EQ(run("pactl set-default-sink calls"), 0);
    ASSERT_TRUE(seen.wait_change(Kind::device_switched, 5s));
    // The server may pick a default of its own first; it ends on the speakers.
    for (int i = 0; i < 50 && capture.active_label() != SPEAKERS; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture.active_label(), SPEAKERS);
    EXPECT_EQ(capture.failure(), std::nullopt);

    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play("calls"), 0);
    expect_phrase(seen, 0);
    capture.stop();
}

// The server is killed and started again while listening: the capture waits
// for it, says so, resumes by itself, and the next phrase arrives.
TEST_F(PulseFollow, ServerRestartWhileListening) {
    const char* work = std::getenv("HINTWELL_TEST_WORK");
    if (!work)
        GTEST_SKIP() << "HINTWELL_TEST_WORK is not set: run inside scripts/test-env.sh";
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {});
    capture.set_change_callback(seen.change_fn());
    capture.start();

    ASSERT_EQ(run("pulseaudio --kill"), 0);
    const auto lost = seen.wait_change(Kind::server_lost, 5s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->old_label, SPEAKERS);
    EXPECT_EQ(capture.failure(), std::nullopt) << "waiting for the server is no failure";
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(capture.failure(), std::nullopt);

    // As scripts/test-env.sh starts it.
    ASSERT_EQ(run(std::string("pulseaudio -n --daemonize=yes --exit-idle-time=-1 "
                              "--log-target=stderr --log-level=error "
                              "--load='module-null-sink sink_name=calls "
                              "sink_properties=device.description=Speakers' "
                              "--load='module-null-source source_name=mic "
                              "description=Microphone channels=1' "
                              "--load=\"module-remap-source source_name=callmix "
                              "master=calls.monitor "
                              "source_properties='device.description=\\\"Call mix\\\"'\" "
                              "--load='module-native-protocol-unix auth-anonymous=1' 2>>") +
                  work + "/pulse.log"),
              0);
    for (int i = 0; i < 50 && run("pactl info >/dev/null 2>&1") != 0; ++i)
        std::this_thread::sleep_for(100ms);
    run("pactl set-default-sink calls && pactl set-default-source callmix");

    const auto resumed = seen.wait_change(Kind::resumed, 15s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->new_label, SPEAKERS);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play("calls"), 0);
    expect_phrase(seen, 0);
    capture.stop();
}

// A monitor chosen by hand is unloaded: the automatic choice serves, the
// report names both, and the chosen one coming back is not taken back.
TEST_F(PulseFollow, ChosenSourceUnloadedFallsBack) {
    add_sink("follow_b", "Headphones");
    Seen seen;
    CaptureSettings settings;
    settings.target_key = "pawp_lb:follow_b.monitor";
    LoopbackCapture capture(settings, seen.chunk_fn(), {});
    capture.set_change_callback(seen.change_fn());
    EXPECT_EQ(capture.start().key, "pawp_lb:follow_b.monitor");
    EXPECT_FALSE(capture.chosen_device_missing());

    remove_sink("follow_b");
    const auto lost = seen.wait_change(Kind::chosen_device_lost, 5s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->old_label, monitor_label("Headphones"));
    EXPECT_EQ(lost->new_label, SPEAKERS);
    EXPECT_EQ(capture.active_label(), SPEAKERS);

    add_sink("follow_b", "Headphones");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(capture.active_label(), SPEAKERS) << "not taken back silently";
    EXPECT_EQ(seen.change_count(), 1u);

    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(play("calls"), 0);
    expect_phrase(seen, 0);
    capture.stop();
}

}  // namespace
}  // namespace hintwell
