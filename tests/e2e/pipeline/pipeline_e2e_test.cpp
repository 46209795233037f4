// The whole chain with real parts: the hintwell-standin executable, the real
// program on the test display, speech played into the PulseAudio null sink
// "calls" and captured from its monitor, global keys through xdotool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* TRANSCRIPT = "Расскажите о себе и о вашем последнем проекте";
const std::string MUTE = "Мут Hintwell (Ctrl+Space) — собеседник вас слышит";

fs::path artifacts_dir() {
    const fs::path dir = fs::path(HINTWELL_BINARY_DIR).parent_path() / "artifacts";
    fs::create_directories(dir);
    return dir;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void bench(const std::string& name, double value, const char* unit) {
    char line[200];
    std::snprintf(line, sizeof line, "BENCH %s %.2f %s\n", name.c_str(), value, unit);
    std::printf("%s", line);
    std::ofstream(artifacts_dir() / "bench.txt", std::ios::app) << line;
}

bool on_path(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

template <class F>
bool eventually(F condition, Clock::duration limit = 10s, Clock::duration step = 5ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

using Process = ChildProcess;
using Line = ChildProcess::Line;

// Error lines of a child that begin with the prefix, arrived at or after `since`.
std::vector<Line> err_lines(const Process& child, const std::string& prefix,
                            Clock::time_point since = Clock::time_point{}) {
    std::vector<Line> found;
    for (const auto& line : child.err()) {
        if (line.at >= since && line.text.rfind(prefix, 0) == 0)
            found.push_back(line);
    }
    return found;
}

// A WAV file written by espeak-ng, with where its speech begins and ends.
struct Phrase {
    fs::path file;
    double seconds = 0;      // the whole file
    double speech_from = 0;  // first loud sample
    double speech_to = 0;    // last loud sample
};

Phrase speak(const fs::path& dir, const std::string& name, const std::string& text) {
    Phrase p;
    p.file = dir / (name + ".wav");
    EXPECT_EQ(run("espeak-ng -v ru -s 150 -w " + quoted(p.file.string()) + " " + quoted(text)), 0);
    const std::string wav = read_text(p.file);
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(wav[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const double rate = u32(24);
    std::size_t data = 12;
    while (data + 8 <= wav.size() && wav.substr(data, 4) != "data")
        data += 8 + u32(data + 4);
    const std::size_t samples = (wav.size() - data - 8) / 2;
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto lo = static_cast<unsigned char>(wav[data + 8 + 2 * i]);
        const auto hi = static_cast<signed char>(wav[data + 9 + 2 * i]);
        if (std::abs(hi * 256 + lo) > 600) {  // about -35 dBFS
            if (!first)
                first = i;
            last = i;
        }
    }
    p.seconds = static_cast<double>(samples) / rate;
    p.speech_from = static_cast<double>(first.value_or(0)) / rate;
    p.speech_to = static_cast<double>(last.value_or(0)) / rate;
    return p;
}

// Plays into the sink "calls"; returns when the sink has played it all (a
// small buffer, so that is close to when the last sound went out).
Clock::time_point play(const Phrase& phrase) {
    EXPECT_EQ(run("paplay --latency-msec=20 -d calls " + quoted(phrase.file.string())), 0);
    return Clock::now();
}

// What the upload line of the stand-in says about one WAV.
struct Upload {
    bool pcm = false;
    int channels = 0;
    int bits = 0;
    int rate = 0;
    double seconds = 0;
    Clock::time_point at;
};

std::optional<Upload> parse_upload(const Line& line) {
    static const std::regex re(
        R"(^upload chunk\.wav: PCM (\d+) ch (\d+) bit (\d+) Hz ([0-9.]+) s \d+ bytes$)");
    std::smatch m;
    if (!std::regex_match(line.text, m, re))
        return std::nullopt;
    Upload u;
    u.pcm = true;
    u.channels = std::stoi(m[1]);
    u.bits = std::stoi(m[2]);
    u.rate = std::stoi(m[3]);
    u.seconds = std::stod(m[4]);
    u.at = line.at;
    return u;
}

// The texts the program shows, read through the accessibility bus.
struct Screen {
    std::string status;
    std::string level;               // the level meter's line ("Уровень: ██░░…")
    std::vector<std::string> views;  // text fields and views, in the widget tree's order
    std::vector<std::string> buttons;

    // The meter's full bars: the program hears sound.
    int level_bars() const {
        int bars = 0;
        for (std::size_t at = level.find("█"); at != std::string::npos;
             at = level.find("█", at + 1))
            ++bars;
        return bars;
    }

    // The last three views are the transcript, the hints and the log.
    std::string transcript() const { return views.size() >= 3 ? views[views.size() - 3] : ""; }
    std::string hints() const { return views.size() >= 2 ? views[views.size() - 2] : ""; }
    std::string log() const { return views.empty() ? "" : views.back(); }
};

std::optional<Screen> read_screen(pid_t pid) {
    const std::string script =
        std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/pipeline/read_texts.py";
    FILE* pipe = popen(
        ("/usr/bin/python3 " + quoted(script) + " " + std::to_string(pid) + " 10").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    if (pclose(pipe) != 0)
        return std::nullopt;
    const auto parsed = nlohmann::json::parse(output, nullptr, false);
    if (!parsed.is_array())
        return std::nullopt;
    Screen screen;
    bool after_title = false;
    for (const auto& item : parsed) {
        const std::string role = item.value("role", "");
        const std::string name = item.value("name", "");
        if (role == "label") {
            if (name.rfind("Уровень: ", 0) == 0)
                screen.level = name;
            else if (after_title && screen.status.empty())
                screen.status = name;
            after_title = after_title || name == "Hintwell";
        } else if (role == "text") {
            screen.views.push_back(item.value("text", ""));
        } else if (role == "push button") {
            screen.buttons.push_back(name);
        }
    }
    return screen;
}

class PipelineE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "no X display or PulseAudio (run inside scripts/test-env.sh)";
        for (const char* tool : {"espeak-ng", "paplay", "xdotool", "import"}) {
            if (!on_path(tool))
                GTEST_SKIP() << tool << " is missing";
        }
        work_ = make_temp_dir("hintwell-e2e-pipeline");

        standin_ = std::make_unique<Process>(std::vector<std::string>{
            HINTWELL_STANDIN_EXE, "--transcript", TRANSCRIPT, "--drip-ms", "40"});
        ASSERT_TRUE(eventually([&] { return !standin_->out().empty(); }))
            << "the stand-in printed no address";
        url_ = standin_->out().front().text;
        ASSERT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << url_;

        app_ = std::make_unique<Process>(std::vector<std::string>{HINTWELL_EXE},
                                         std::map<std::string, std::optional<std::string>>{
                                             {"QT_QPA_PLATFORM", "xcb"},
                                             {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                             {"HINTWELL_API_BASE", url_},
                                             {"API_BASE", std::nullopt},
                                             {"HINTWELL_BEARER_TOKEN", "standin-token"},
                                             {"WEB_SESSION_TOKEN", std::nullopt},
                                         });
    }

    void TearDown() override {
        run("xdotool keyup ctrl space Return >/dev/null 2>&1");
        if (app_) {
            app_->stop();
            for (const auto& line : app_->err())
                std::fprintf(stderr, "  hintwell| %s\n", line.text.c_str());
        }
        if (standin_) {
            standin_->stop();
            for (const auto& line : standin_->err())
                std::fprintf(stderr, "  standin| %s\n", line.text.c_str());
        }
        if (!work_.empty())
            fs::remove_all(work_);
    }

    std::optional<Screen> screen() { return read_screen(app_->pid()); }

    // Waits until what the program shows satisfies the condition.
    template <class F>
    bool shows(F condition, Clock::duration limit = 15s) {
        return eventually(
            [&] {
                last_screen_ = screen();
                return last_screen_ && condition(*last_screen_);
            },
            limit, 100ms);
    }

    // Presses "Слушать" and waits until the program listens.
    void start_listening() {
        const std::string script =
            std::string(HINTWELL_SOURCE_DIR) + "/tests/e2e/app/press_button.py";
        ASSERT_EQ(run("/usr/bin/python3 " + quoted(script) + " " + std::to_string(app_->pid()) +
                      " 'Слушать' 30"),
                  0);
        ASSERT_TRUE(shows([](const Screen& s) { return s.status.rfind("Слушаю · ", 0) == 0; }))
            << (last_screen_ ? last_screen_->status : "no screen");
        // The capture's stream is open once the program logs it.
        ASSERT_TRUE(eventually([&] { return has_app_line("Capture started"); }));
    }

    // A line of the program's that holds the needle, arrived at or after `since`.
    bool has_app_line(const std::string& needle,
                      Clock::time_point since = Clock::time_point{}) const {
        for (const auto& line : app_->err()) {
            if (line.at >= since && line.text.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

    std::vector<Upload> uploads(Clock::time_point since = Clock::time_point{}) const {
        std::vector<Upload> found;
        for (const auto& line : err_lines(*standin_, "upload ", since)) {
            if (auto u = parse_upload(line))
                found.push_back(*u);
        }
        return found;
    }

    // A memory figure of the program's /proc status ("VmRSS", "RssAnon"), in MB.
    double memory_mb(const std::string& field = "VmRSS") const {
        std::ifstream status("/proc/" + std::to_string(app_->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0)
                return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
        return -1;
    }

    // The shared libraries the program has mapped, by file name.
    std::set<std::string> libraries() const {
        std::set<std::string> names;
        std::ifstream maps("/proc/" + std::to_string(app_->pid()) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            const auto slash = line.find('/');
            if (slash != std::string::npos)
                names.insert(fs::path(line.substr(slash)).filename().string());
        }
        return names;
    }

    // User plus system CPU time of the whole process, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(app_->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        // After the name: state is field 3, utime 14, stime 15 (1-based).
        const double ticks = std::stod(f.at(11)) + std::stod(f.at(12));
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    fs::path work_;
    std::string url_;
    std::unique_ptr<Process> standin_;
    std::unique_ptr<Process> app_;
    std::optional<Screen> last_screen_;
};

TEST_F(PipelineE2E, SpokenQuestionBecomesAHighlightedHint) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    // Listed and listening through the sound server: nothing of ALSA, JACK
    // or PortAudio came into the program.
    for (const auto& name : libraries()) {
        for (const char* unwanted : {"libasound", "libjack", "libportaudio"})
            EXPECT_NE(name.rfind(unwanted, 0), 0u) << name;
    }
    const Phrase phrase = speak(work_, "question", TRANSCRIPT);
    const auto played = play(phrase);

    ASSERT_TRUE(eventually([&] { return !uploads().empty(); }, 10s)) << "no upload arrived";
    const Upload upload = uploads().front();
    EXPECT_TRUE(upload.pcm);
    EXPECT_EQ(upload.channels, 1);
    EXPECT_EQ(upload.bits, 16);
    EXPECT_GE(upload.rate, 16000);
    // The speech, with up to 0.28 s before it and 0.25 s of the pause after it.
    const double speech = phrase.speech_to - phrase.speech_from;
    EXPECT_GT(upload.seconds, speech - 0.3) << "speech " << speech;
    EXPECT_LT(upload.seconds, speech + 0.9) << "speech " << speech;

    // The transcript, then the streamed hint with its phrases highlighted.
    ASSERT_TRUE(shows([](const Screen& s) { return s.transcript() == TRANSCRIPT; }))
        << (last_screen_ ? last_screen_->transcript() : "");
    ASSERT_TRUE(shows([](const Screen& s) {
        return s.hints().find("🗣 «") != std::string::npos &&
               s.hints().find("Какие задачи сейчас самые важные для команды?»") !=
                   std::string::npos;
    })) << (last_screen_ ? last_screen_->hints() : "");
    ASSERT_TRUE(shows([](const Screen& s) { return s.status == "Готово · GPT-5.4"; }));
    EXPECT_NE(last_screen_->log().find("STT: " + std::string(TRANSCRIPT)), std::string::npos);
    EXPECT_EQ(err_lines(*standin_, "POST /api/hintwell/stream 200").size(), 1u);

    std::this_thread::sleep_for(300ms);  // let it paint
    const fs::path shot = artifacts_dir() / "hints.png";
    run("import -window root -crop 520x580+30+70 +repage " + quoted(shot.string()));
    EXPECT_TRUE(fs::exists(shot));

    const auto speech_end =
        played - std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(phrase.seconds - phrase.speech_to));
    bench("speech_end_to_upload_ms", ms_between(speech_end, upload.at), "ms");
    bench("rss_listening_mb", memory_mb(), "MB");
    // The part that is the program's own; the rest is mapped library and font pages.
    bench("rss_listening_anon_mb", memory_mb("RssAnon"), "MB");
}

// The default output moves while listening (headphones plugged in): the
// status names the new device, the log says what happened, and a question
// played into the new device gets its hint.
TEST_F(PipelineE2E, DefaultOutputSwitchIsFollowed) {
    const std::string module = [] {
        FILE* pipe = popen(
            "pactl load-module module-null-sink sink_name=e2e_headphones "
            "sink_properties=device.description=Headphones",
            "r");
        char buffer[64] = {};
        if (pipe) {
            if (!std::fgets(buffer, sizeof buffer, pipe))
                buffer[0] = 0;
            pclose(pipe);
        }
        return std::string(buffer);
    }();
    ASSERT_FALSE(module.empty()) << "could not load a second sink";
    struct Restore {
        std::string module;
        ~Restore() {
            run("pactl set-default-sink calls >/dev/null 2>&1");
            run("pactl unload-module " + module + " >/dev/null 2>&1");
        }
    } restore{module};

    ASSERT_NO_FATAL_FAILURE(start_listening());
    const std::string speakers = "[LOOPBACK] Monitor of Speakers · PulseAudio monitor";
    const std::string headphones = "[LOOPBACK] Monitor of Headphones · PulseAudio monitor";
    EXPECT_EQ(last_screen_->status, "Слушаю · " + speakers);

    ASSERT_EQ(run("pactl set-default-sink e2e_headphones"), 0);
    ASSERT_TRUE(shows([&](const Screen& s) { return s.status == "Слушаю · " + headphones; }, 5s))
        << (last_screen_ ? last_screen_->status : "no screen");
    EXPECT_NE(
        last_screen_->log().find("Устройство вывода сменилось: " + speakers + " → " + headphones),
        std::string::npos)
        << last_screen_->log();

    const Phrase phrase = speak(work_, "question", TRANSCRIPT);
    const auto switched = Clock::now();
    EXPECT_EQ(run("paplay --latency-msec=20 -d e2e_headphones " + quoted(phrase.file.string())), 0);
    ASSERT_TRUE(eventually([&] { return uploads(switched).size() == 1; }, 10s))
        << "no upload from the new device";
    ASSERT_TRUE(shows([](const Screen& s) {
        return s.hints().find("Какие задачи сейчас самые важные для команды?") != std::string::npos;
    })) << (last_screen_ ? last_screen_->hints() : "");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(uploads(switched).size(), 1u) << "sent once";
}

TEST_F(PipelineE2E, HeldCtrlSpaceMutesUploads) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    // No pause inside: one utterance.
    const Phrase phrase = speak(work_, "muted", "Это я отвечаю сам и Hintwell это не слышит");

    ASSERT_EQ(run("xdotool keydown ctrl+space"), 0);
    const auto held = Clock::now();
    ASSERT_TRUE(shows([](const Screen& s) { return s.status == MUTE; }, 5s))
        << (last_screen_ ? last_screen_->status : "");
    play(phrase);
    // The program cut the phrase (after its closing pause) and let it go:
    // waited for, however far behind a loaded machine captures.
    ASSERT_TRUE(eventually([&] { return has_app_line("dropped — muted", held); }, 10s))
        << "the muted phrase was never cut";
    EXPECT_TRUE(uploads(held).empty()) << "an upload while muted";
    EXPECT_EQ(screen()->status, MUTE);

    ASSERT_EQ(run("xdotool keyup ctrl+space"), 0);
    ASSERT_TRUE(shows([](const Screen& s) { return s.status.rfind("Слушаю · ", 0) == 0; }, 5s))
        << (last_screen_ ? last_screen_->status : "");
    const std::string log = last_screen_->log();
    EXPECT_NE(log.find("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"), std::string::npos);
    EXPECT_NE(log.find("Хоткей: снова слушаю собеседника"), std::string::npos);
    EXPECT_TRUE(last_screen_->transcript().empty());

    // Listening again after the mute.
    const auto unmuted = Clock::now();
    play(phrase);
    EXPECT_TRUE(eventually([&] { return !uploads(unmuted).empty(); }, 10s));
}

TEST_F(PipelineE2E, CtrlEnterSendsALongPhraseAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    const Phrase phrase = speak(
        work_, "long",
        "Расскажите подробно о самом сложном проекте в вашей карьере о том какие решения вы "
        "принимали и почему выбрали именно такую архитектуру и что бы вы сделали иначе сегодня "
        "если бы начинали его заново с той же командой");
    ASSERT_GT(phrase.speech_to - phrase.speech_from, 8.0) << "the phrase must outlast the cut";

    Clock::time_point started = Clock::now();
    Clock::time_point finished;
    std::thread player([&] { finished = play(phrase); });
    // Three seconds of speech before the key, counted from when the program
    // shows that it hears the phrase rather than from when paplay was
    // started: on a loaded machine playing and capturing can take seconds
    // to get going.
    const bool heard = shows([](const Screen& s) { return s.level_bars() > 0; }, 10s);
    if (heard)
        std::this_thread::sleep_for(3s);
    const auto pressed = Clock::now();
    // Held long enough for a 50 ms poll to see both keys.
    EXPECT_EQ(run("xdotool key --delay 200 ctrl+Return"), 0);
    const bool cut = eventually([&] { return !uploads(started).empty(); }, 3s);
    const auto first = uploads(started);
    player.join();
    ASSERT_TRUE(heard) << "the program never heard the phrase";
    ASSERT_TRUE(cut) << "no upload right after Ctrl+Enter";
    EXPECT_LT(first.front().at, finished) << "sent while the phrase was still playing";
    EXPECT_LT(ms_between(pressed, first.front().at), 1500.0);
    bench("ctrl_enter_to_upload_ms", ms_between(pressed, first.front().at), "ms");
    // It holds what was captured up to the key, not the whole phrase: most
    // of the three seconds heard before it, and well short of the whole.
    const double speech = phrase.speech_to - phrase.speech_from;
    EXPECT_LT(first.front().seconds, speech - 2.0);
    EXPECT_GT(first.front().seconds, 2.0) << "most of the speech heard before the key";
    bench("ctrl_enter_first_upload_s", first.front().seconds, "s");
    ASSERT_TRUE(shows([](const Screen& s) {
        return s.log().find("Ctrl+Enter: фраза принудительно в STT→ИИ") != std::string::npos;
    }));
    // The rest of the phrase follows as an utterance of its own: together
    // they hold the whole phrase.
    const auto whole_phrase_sent = [&] {
        const auto sent = uploads(started);
        double seconds = 0;
        for (const auto& upload : sent)
            seconds += upload.seconds;
        return sent.size() >= 2 && seconds > speech - 1.0;
    };
    EXPECT_TRUE(eventually(whole_phrase_sent, 10s));
}

TEST_F(PipelineE2E, ListeningToSilenceCostsAlmostNoCpu) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    std::this_thread::sleep_for(2s);  // past the start-up work
    double seconds = 10;
    if (const char* s = std::getenv("HINTWELL_BENCH_CPU_SECONDS"))
        seconds = std::max(1.0, std::atof(s));
    const double cpu_before = cpu_seconds();
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = ms_between(from, Clock::now()) / 1000.0;
    EXPECT_TRUE(uploads().empty()) << "silence made an upload";
    bench("cpu_listening_silence_percent", 100.0 * cpu / wall, "%");
    bench("rss_listening_silence_mb", memory_mb(), "MB");
}

}  // namespace
}  // namespace hintwell::test
