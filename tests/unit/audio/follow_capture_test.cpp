// A loopback capture that follows the outputs while listening: the default
// moving, the stream ending, the sound server going away and coming back,
// on the fake backends that the test changes as a user's machine would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/audio_capture.h"
#include "support/capture_recorder.h"
#include "support/test_support.h"
#include "unit/audio/fake_backends.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;
using test::Fakes;
using test::loop_device;
using Kind = CaptureChange::Kind;

// What the capture hands out and reports, collected across threads.
struct Seen : test::CaptureRecorder {
    std::vector<std::chrono::milliseconds> pauses;

    // Records the schedule; waits `real` instead.
    FollowTiming timing(std::chrono::milliseconds real = 1ms) {
        FollowTiming t;
        t.backstop = 50ms;
        t.pause_for = [this, real](std::chrono::milliseconds pause) {
            {
                std::lock_guard lock(mutex);
                pauses.push_back(pause);
            }
            cv.notify_all();
            return real;
        };
        return t;
    }
};

std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Two outputs: "Speakers" (the default) and "Headphones", both at 48 kHz.
Fakes two_outputs() {
    Fakes f;
    f.loopback->script.devices = {loop_device(10, "Monitor of Speakers", 2, 48000.0),
                                  loop_device(11, "Monitor of Headphones", 2, 48000.0)};
    f.loopback->script.default_output = "Speakers";
    f.loopback->script.info = {{10, f.loopback->script.devices[0]},
                               {11, f.loopback->script.devices[1]}};
    return f;
}

const std::string SPEAKERS = "[LOOPBACK] Monitor of Speakers \u00B7 FakeLoop";
const std::string HEADPHONES = "[LOOPBACK] Monitor of Headphones \u00B7 FakeLoop";

// Plays the audio thread of the stream open now: 50 ms stereo int16 blocks.
void play(test::FakeAudio& audio, std::int16_t value, int blocks, int frames = 2400) {
    std::vector<std::int16_t> buf(static_cast<std::size_t>(frames) * 2, value);
    Int16Sink sink;
    {
        std::lock_guard lock(audio.mutex);
        sink = audio.int16_sink;
    }
    for (int i = 0; i < blocks; ++i)
        sink.fn(sink.context, buf.data(), static_cast<unsigned long>(frames), 2, 0);
}

bool has_attempt(test::FakeAudio& audio, const std::string& attempt) {
    const auto list = audio.attempt_list();
    return std::find(list.begin(), list.end(), attempt) != list.end();
}

TEST(CaptureFollow, ReconnectPauses) {
    const std::vector<std::chrono::milliseconds> expected{500ms, 1000ms, 2000ms, 5000ms, 5000ms};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(reconnect_pause(i), expected[static_cast<std::size_t>(i)]) << i;
}

// "Авто": the default moves to the headphones; the capture reopens there at
// the rate and blocks it had, reports the switch, and closes the old stream.
TEST(CaptureFollow, DefaultChangeReopensOnTheNewDefault) {
    Fakes f = two_outputs();
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    EXPECT_EQ(capture.start().key, "pawp_lb:10");

    f.audio->set([](test::FakeAudio& a) { a.default_device = 11; });
    ASSERT_TRUE(seen.wait_changes(1));
    const auto change = seen.change_list().front();
    EXPECT_EQ(change.kind, Kind::device_switched);
    EXPECT_EQ(change.old_label, SPEAKERS);
    EXPECT_EQ(change.new_label, HEADPHONES);
    ASSERT_TRUE(change.target);
    EXPECT_EQ(change.target->key, "pawp_lb:11");
    EXPECT_EQ(capture.active_label(), HEADPHONES);
    EXPECT_EQ(f.audio->attempt_list(),
              (std::vector<std::string>{"pawp dev=10 rate=48000 ch=2 frames=2400",
                                        "pawp dev=11 rate=48000 ch=2 frames=2400"}));
    EXPECT_EQ(f.audio->streams(), 1);
    EXPECT_EQ(f.audio->instances(), 1) << "the same server connection";
    EXPECT_EQ(capture.failure(), std::nullopt);

    std::this_thread::sleep_for(200ms);  // a few backstop checks: nothing more to do
    EXPECT_EQ(seen.change_list().size(), 1u);
    capture.stop();
    EXPECT_EQ(f.audio->streams(), 0);
    EXPECT_EQ(f.audio->instances(), 0);
}

// A server that moves the stream to the new default itself (PulseAudio
// does): the capture learns where it is, opens nothing, and says so.
TEST(CaptureFollow, StreamMovedByTheServerIsLearnt) {
    Fakes f = two_outputs();
    for (auto& d : f.loopback->script.devices)
        d.id = d.index == 10 ? "speakers.monitor" : "headphones.monitor";
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    EXPECT_EQ(capture.start().key, "pawp_lb:speakers.monitor");

    f.audio->set([](test::FakeAudio& a) {
        a.default_device = 11;
        a.moved_to = "headphones.monitor";
    });
    ASSERT_TRUE(seen.wait_changes(1));
    const auto change = seen.change_list().front();
    EXPECT_EQ(change.kind, Kind::device_switched);
    EXPECT_EQ(change.new_label, HEADPHONES);
    ASSERT_TRUE(change.target);
    EXPECT_EQ(change.target->key, "pawp_lb:headphones.monitor");
    EXPECT_EQ(f.audio->attempt_list().size(), 1u) << "nothing reopened";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.change_list().size(), 1u);
    capture.stop();
}

// A chosen device goes while no output is left: it is reported gone, the
// capture waits, and takes the default when one comes.
TEST(CaptureFollow, ChosenDeviceGoneWithNoOutputLeftWaits) {
    Fakes f = two_outputs();
    Seen seen;
    CaptureSettings settings;
    settings.target_key = "pawp_lb:11";
    LoopbackCapture capture(settings, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    capture.start();
    f.audio->set([](test::FakeAudio& a) { a.gone = {10, 11}; });
    ASSERT_TRUE(seen.wait_changes(2));
    EXPECT_EQ(seen.change_list()[0].kind, Kind::chosen_device_lost);
    EXPECT_EQ(seen.change_list()[0].old_label, HEADPHONES);
    EXPECT_EQ(seen.change_list()[1].kind, Kind::server_lost);
    f.audio->set([](test::FakeAudio& a) { a.gone = {11}; });
    ASSERT_TRUE(seen.wait_changes(3));
    EXPECT_EQ(seen.change_list()[2].kind, Kind::resumed);
    EXPECT_EQ(capture.active_label(), SPEAKERS);
    capture.stop();
}

// An utterance that spans the switch comes out once, whole: the segmenter
// keeps its state across the change of stream.
TEST(CaptureFollow, UtteranceAcrossTheSwitchIsOne) {
    Fakes f = two_outputs();
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    capture.start();
    play(*f.audio, 3000, 10);  // 0.5 s of speech into the speakers
    f.audio->set([](test::FakeAudio& a) { a.default_device = 11; });
    ASSERT_TRUE(seen.wait_changes(1));
    play(*f.audio, 3000, 10);  // the rest into the headphones
    play(*f.audio, 0, 20);     // then a pause
    ASSERT_TRUE(seen.wait([&] { return !seen.chunks.empty(); }));
    capture.stop();
    ASSERT_EQ(seen.chunks.size(), 1u);
    EXPECT_EQ(u32_at(seen.chunks[0], 24), 48000u);
    // 1 s of speech and 0.25 s of the pause kept.
    EXPECT_EQ(u32_at(seen.chunks[0], 40), 2u * (48000 + 12000));
}

// A device that cannot open at the old rate: the utterance in progress goes
// out as it is, and capture goes on at the device's own rate.
TEST(CaptureFollow, OtherRateDeliversTheUtteranceInProgressAndGoesOn) {
    Fakes f = two_outputs();
    f.loopback->script.devices[1].default_sample_rate = 44100.0;
    f.audio->only_rate[11] = 44100;
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    capture.start();
    play(*f.audio, 3000, 10);
    f.audio->set([](test::FakeAudio& a) { a.default_device = 11; });
    ASSERT_TRUE(seen.wait_changes(1));
    EXPECT_TRUE(has_attempt(*f.audio, "pawp dev=11 rate=44100 ch=2 frames=2205"));
    EXPECT_EQ(capture.sample_rate(), 44100);
    ASSERT_TRUE(seen.wait([&] { return seen.chunks.size() == 1; }));
    EXPECT_EQ(u32_at(seen.chunks[0], 24), 48000u);
    EXPECT_EQ(u32_at(seen.chunks[0], 40), 2u * 24000);

    play(*f.audio, 3000, 10, 2205);
    play(*f.audio, 0, 20, 2205);
    ASSERT_TRUE(seen.wait([&] { return seen.chunks.size() == 2; }));
    EXPECT_EQ(u32_at(seen.chunks[1], 24), 44100u);
    capture.stop();
}

// The output in use is unplugged: capture moves to the default in "Авто".
TEST(CaptureFollow, StreamEndingReopensOnTheDefault) {
    Fakes f = two_outputs();
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    capture.start();
    f.audio->set([](test::FakeAudio& a) {
        a.gone.insert(10);
        a.default_device = 11;
    });
    ASSERT_TRUE(seen.wait_changes(1));
    EXPECT_EQ(seen.change_list()[0].kind, Kind::device_switched);
    EXPECT_EQ(capture.active_label(), HEADPHONES);
    EXPECT_EQ(f.audio->streams(), 1);
    capture.stop();
}

// A device chosen by hand goes: the automatic choice serves, the report says
// so, and the device coming back is not taken back.
TEST(CaptureFollow, ChosenDeviceGoneFallsBackAndStaysThere) {
    Fakes f = two_outputs();
    Seen seen;
    CaptureSettings settings;
    settings.target_key = "pawp_lb:11";
    LoopbackCapture capture(settings, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    EXPECT_EQ(capture.start().key, "pawp_lb:11");

    // The default moving is no reason to leave a chosen device.
    f.audio->set([](test::FakeAudio& a) { a.default_device = 10; });
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(seen.change_list().empty());

    f.audio->set([](test::FakeAudio& a) { a.gone.insert(11); });
    ASSERT_TRUE(seen.wait_changes(1));
    const auto change = seen.change_list()[0];
    EXPECT_EQ(change.kind, Kind::chosen_device_lost);
    EXPECT_EQ(change.old_label, HEADPHONES);
    EXPECT_EQ(change.new_label, SPEAKERS);
    EXPECT_EQ(capture.failure(), std::nullopt);

    f.audio->set([](test::FakeAudio& a) {
        a.gone.erase(11);
        a.default_device = 10;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.change_list().size(), 1u);
    EXPECT_EQ(capture.active_label(), SPEAKERS);
    capture.stop();
}

// The server goes away: reconnect attempts after 0.5, 1, 2, then every 5 s
// (recorded, not waited), no failure meanwhile, and capture resumes when it
// is back, on the same feed.
TEST(CaptureFollow, ServerGoneReconnectsOnScheduleAndResumes) {
    Fakes f = two_outputs();
    Seen seen;
    test::LogCapture logs;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    capture.set_follow_timing(seen.timing());
    capture.start();
    play(*f.audio, 3000, 6);

    f.audio->set([](test::FakeAudio& a) { a.server_down = true; });
    ASSERT_TRUE(seen.wait_changes(1));
    EXPECT_EQ(seen.change_list()[0].kind, Kind::server_lost);
    EXPECT_EQ(seen.change_list()[0].old_label, SPEAKERS);
    ASSERT_TRUE(seen.wait([&] { return seen.pauses.size() >= 6; }));
    EXPECT_EQ(capture.failure(), std::nullopt) << "reconnecting is no failure";
    EXPECT_EQ(f.audio->instances(), 0);
    {
        std::lock_guard lock(seen.mutex);
        const std::vector<std::chrono::milliseconds> first(seen.pauses.begin(),
                                                           seen.pauses.begin() + 6);
        EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 5000ms,
                                                                 5000ms, 5000ms}));
    }

    f.audio->set([](test::FakeAudio& a) { a.server_down = false; });
    ASSERT_TRUE(seen.wait_changes(2));
    const auto resumed = seen.change_list()[1];
    EXPECT_EQ(resumed.kind, Kind::resumed);
    EXPECT_EQ(resumed.new_label, SPEAKERS);
    EXPECT_EQ(f.audio->streams(), 1);
    EXPECT_EQ(f.audio->instances(), 1);

    // The speech before the loss and after it is one utterance at stop.
    play(*f.audio, 3000, 6);
    std::this_thread::sleep_for(100ms);
    capture.stop();
    ASSERT_EQ(seen.chunks.size(), 1u);
    EXPECT_EQ(u32_at(seen.chunks[0], 40), 2u * 12 * 2400);
    EXPECT_TRUE(logs.contains("Capture resumed on " + SPEAKERS));
}

// stop() while the follower waits out a 5 s pause returns at once, and the
// collector's flush still delivers.
TEST(CaptureFollow, StopDuringARetryIsPrompt) {
    Fakes f = two_outputs();
    Seen seen;
    LoopbackCapture capture(CaptureSettings{}, seen.chunk_fn(), {}, f.backends());
    capture.set_change_callback(seen.change_fn());
    FollowTiming timing = seen.timing(5000ms);
    capture.set_follow_timing(timing);
    capture.start();
    play(*f.audio, 3000, 10);
    f.audio->set([](test::FakeAudio& a) { a.server_down = true; });
    ASSERT_TRUE(seen.wait([&] { return !seen.pauses.empty(); }));

    const auto before = std::chrono::steady_clock::now();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(seen.chunks.size(), 1u);
    const std::size_t reported = seen.change_list().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.change_list().size(), reported) << "nothing reported after stop";
}

}  // namespace
}  // namespace hintwell
