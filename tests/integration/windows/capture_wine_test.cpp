// Capture on Windows as Wine offers it: Wine's PulseAudio driver talks to the
// private server of scripts/test-env.sh, whose null sink "calls" (described
// as "Speakers") Wine lists as the render endpoint "Speakers" and whose
// monitor it lists as the capture endpoint "Monitor of Speakers". Wine 8 has
// no loopback capture, so a phrase is captured through the standard backend
// (PortAudio's WASAPI input) on that monitor endpoint.
//
// with_phrase_player.sh runs this program: it speaks the phrase with
// espeak-ng and plays it into the sink with paplay when the program asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "audio/audio_capture.h"
#include "common/env.h"
#include "support/test_support.h"
#include "support/wav_reader.h"

namespace hintwell {
namespace {

using namespace std::chrono_literals;

struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> chunks;
    double max_level = 0.0;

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
            max_level = std::max(max_level, rms);
        };
    }
    bool wait_chunk(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return !chunks.empty(); });
    }
};

bool contains(const std::optional<std::string>& text, const std::string& part) {
    return text && text->find(part) != std::string::npos;
}

class WineCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!get_env_nonempty("PULSE_SERVER")) {
            GTEST_SKIP() << "PULSE_SERVER is not set: scripts/test-windows.sh runs this inside "
                            "scripts/test-env.sh, whose PulseAudio server Wine then uses";
        }
    }

    // The monitor's capture endpoint as the WASAPI host API lists it.
    static std::optional<CaptureTarget> monitor_on(const std::vector<CaptureTarget>& targets,
                                                   const std::string& host) {
        for (const auto& t : targets) {
            if (t.mode == "input" && t.name == "Monitor of Speakers" && contains(t.hostapi, host))
                return t;
        }
        return std::nullopt;
    }
};

TEST_F(WineCapture, StandardBackendListsThroughWasapiAndWmme) {
    const auto targets = list_capture_targets();
    for (const auto& t : targets)
        std::cout << "  " << t.key << "  " << t.label << "\n";
    const auto wasapi = monitor_on(targets, "WASAPI");
    const auto mme = monitor_on(targets, "MME");
    ASSERT_TRUE(wasapi.has_value());
    ASSERT_TRUE(mme.has_value());
    EXPECT_EQ(wasapi->hostapi, "Windows WASAPI");
    EXPECT_EQ(wasapi->priority, 2) << "an \"other\" input with the WASAPI bonus";
    EXPECT_EQ(mme->priority, 1);
    EXPECT_EQ(wasapi->label, "[IN] Monitor of Speakers \u00B7 Windows WASAPI");
    EXPECT_EQ(std::count_if(targets.begin(), targets.end(),
                            [](const CaptureTarget& t) { return t.mode == "wasapi_loopback"; }),
              0)
        << "no PortAudio release opens inputs on outputs";
}

// Our WASAPI loopback backend on Wine's own COM: it lists every render
// endpoint, marks the default, and opening answers what Wine answers.
TEST_F(WineCapture, LoopbackBackendListsWinesRenderEndpoints) {
    const auto targets = list_capture_targets();
    std::vector<CaptureTarget> loopback;
    for (const auto& t : targets) {
        if (t.mode == "pawp_loopback")
            loopback.push_back(t);
    }
    ASSERT_FALSE(loopback.empty());
    bool speakers = false;
    int defaults = 0;
    for (const auto& t : loopback) {
        EXPECT_TRUE(t.name && t.name->size() > 11 &&
                    t.name->compare(t.name->size() - 11, 11, " [Loopback]") == 0)
            << t.name.value_or("");
        speakers = speakers || t.name == "Speakers [Loopback]";
        defaults += t.is_default == true ? 1 : 0;
    }
    EXPECT_TRUE(speakers);
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(targets.front().is_default, true) << "the default output's loopback ranks first";

    // Wine 8: Initialize with the loopback flag works, GetService does not.
    CaptureSettings settings;
    settings.target_key = loopback.front().key;
    LoopbackCapture capture(settings);
    try {
        capture.start();
        std::cout << "  this Wine captures in loopback mode\n";
    } catch (const AudioCaptureError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("WASAPI: cannot open the capture service: "
                            "AUDCLNT_E_WRONG_ENDPOINT_TYPE (0x88890003)"),
                  std::string::npos)
            << what;
    }
    capture.stop(false);
}

// Automatic mode: the default output's loopback first, then the fallbacks,
// then the default input; whatever Wine allows, something opens.
TEST_F(WineCapture, AutomaticChoiceOpensSomething) {
    LoopbackCapture capture(CaptureSettings{});
    CaptureTarget resolved;
    ASSERT_NO_THROW(resolved = capture.start());
    std::cout << "  automatic choice: " << resolved.key << "  " << capture.active_label() << "\n";
    EXPECT_TRUE(resolved.key.rfind("pawp_lb:", 0) == 0 || resolved.key == "in:default")
        << resolved.key;
    capture.stop(false);
}

TEST_F(WineCapture, PhraseThroughTheMonitorEndpointIsOneUtterance) {
    const auto phrase_path = get_env_nonempty("HINTWELL_TEST_PHRASE");
    const auto play_request = get_env_nonempty("HINTWELL_TEST_PLAY_REQUEST");
    if (!phrase_path || !play_request) {
        GTEST_SKIP() << "no phrase player: tests/integration/windows/with_phrase_player.sh "
                        "speaks the phrase and plays it on request";
    }
    const test::Wav phrase = test::parse_wav(test::read_text(*phrase_path));
    ASSERT_GT(phrase.rate, 0u) << "espeak-ng wrote no phrase";
    const auto monitor = monitor_on(list_capture_targets(), "WASAPI");
    ASSERT_TRUE(monitor.has_value());

    Received got;
    CaptureSettings settings;
    settings.target_key = monitor->key;
    LoopbackCapture capture(settings, got.chunk_fn(), got.level_fn());
    EXPECT_EQ(capture.start().key, monitor->key);
    std::this_thread::sleep_for(300ms);
    std::ofstream(*play_request) << "play\n";
    ASSERT_TRUE(got.wait_chunk(20s)) << "no utterance; max level " << got.max_level;
    std::this_thread::sleep_for(1500ms);  // nothing more should follow
    capture.stop();

    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.chunks.size(), 1u);
    const test::Wav w = test::parse_wav(got.chunks[0]);
    EXPECT_EQ(static_cast<int>(w.rate), capture.sample_rate());
    EXPECT_EQ(w.channels, 1);
    const double voiced = test::voiced_seconds(phrase);
    // The voiced part, plus up to the preroll before it and a little after it.
    EXPECT_GT(w.seconds(), voiced - 0.2) << "voiced " << voiced;
    EXPECT_LT(w.seconds(), voiced + 0.28 + 0.25 + 0.3) << "voiced " << voiced;
}

// Run by ctest a second time with PULSE_SERVER pointing nowhere: no sound
// server at all. Listing answers at once and starting fails in Russian.
TEST(WineNoSoundServer, ListingAnswersAndStartFailsClearly) {
    const auto server = get_env_nonempty("PULSE_SERVER");
    if (!server || server->find("/nonexistent/") == std::string::npos) {
        GTEST_SKIP() << "runs only as audio_wine_no_server_tests, with PULSE_SERVER "
                        "pointing nowhere";
    }
    std::vector<CaptureTarget> targets;
    ASSERT_NO_THROW(targets = list_capture_targets());
    for (const auto& t : targets)
        std::cout << "  " << t.key << "  " << t.label << "\n";
    LoopbackCapture capture(CaptureSettings{});
    try {
        capture.start();
        capture.stop(false);
        if (targets.empty())
            ADD_FAILURE() << "started with no device listed";
    } catch (const AudioCaptureError& e) {
        const std::string what = e.what();
        std::cout << "  " << what << "\n";
        EXPECT_TRUE(what == "Нет доступных аудиоустройств" ||
                    what.rfind("Не удалось открыть захват звука: ", 0) == 0)
            << what;
    }
    capture.stop();
    EXPECT_NO_THROW(terminate_audio_library());
}

}  // namespace
}  // namespace hintwell
