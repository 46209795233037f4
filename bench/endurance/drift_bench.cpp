// What a long dialog costs the window, in minutes instead of an hour: the
// real window's hint path (session, client, bridge, hints panel, log pane)
// against hintwell-standin in its own process, driven through hundreds of
// exchanges by handing the session utterances as the capture would.
//
// It separates what grows by design (the dialog's hints, kept and shown
// until "Очистить диалог"; the log pane's lines) from what the allocator
// holds but does not use, and from what grows and stays after the dialog
// is cleared (a leak or a cache). Prints "BENCH <name> <value> <unit>" lines.
//
//   drift_bench [--exchanges N] [--warm N] [--drip-ms N] [--standin PATH] [--quiet]
//   drift_bench --panel-only [--hints N]
//
// Offscreen Qt unless QT_QPA_PLATFORM is set; under scripts/test-env.sh with
// QT_QPA_PLATFORM=xcb and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 it meets what
// the long call meets.
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include "audio/audio_capture.h"
#include "common/heap.h"
#include "common/log.h"
#include "tools/standin/standin_server.h"
#include "ui/listening_panel.h"
#include "ui/overlay.h"

namespace {

using hintwell::OverlayWindow;

class Window : public OverlayWindow {
  public:
    using OverlayWindow::_on_log;
    using OverlayWindow::OverlayWindow;
    hintwell::ListeningPanel& listening() { return *_listening; }
    QTextEdit* hints() const { return _ui.hints; }
    QTextEdit* log_pane() const { return _ui.log; }
    const hintwell::HintsPanel& panel() const { return *_hints_panel; }
    hintwell::ListeningSession& session() { return _listening->session(); }
};

struct Memory {
    double private_dirty = 0;  // bytes the process wrote (its heap and data)
    double in_use = 0;         // heap handed out by malloc and not freed
    double held_free = 0;      // heap malloc holds that nothing uses
    int arenas = 0;
    std::string mappings;
};

double private_dirty_bytes() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    double kb = 0;
    while (rollup >> key) {
        if (key == "Private_Dirty:") {
            rollup >> kb;
            return kb * 1024.0;
        }
        std::string rest;
        std::getline(rollup, rest);
    }
    return 0;
}

// Private_Dirty by kind of mapping: the main heap, anonymous mappings (the
// other threads' arenas, large blocks, caches of libraries), files.
std::string dirty_by_mapping() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::string kind = "anon";
    double heap = 0, anon = 0, files = 0;
    std::string path;
    while (std::getline(smaps, line)) {
        if (line.empty())
            continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields, path);
            const auto first = path.find_first_not_of(' ');
            path = first == std::string::npos ? "" : path.substr(first);
            kind = path == "[heap]" ? "heap" : (path.empty() || path[0] == '[') ? "anon" : "file";
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            const double kb = std::atof(line.c_str() + 14);
            (kind == "heap" ? heap : kind == "anon" ? anon : files) += kb / 1024.0;
        }
    }
    char text[128];
    std::snprintf(text, sizeof text, "heap %.2f anon %.2f files %.2f MB", heap, anon, files);
    return text;
}

int arena_count() {
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    if (!out)
        return 0;
    malloc_info(0, out);
    std::fclose(out);
    int count = 0;
    for (const char* at = buffer; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++count;
    std::free(buffer);
    return count;
}

Memory sample() {
    const struct mallinfo2 info = mallinfo2();
    Memory m;
    m.in_use = static_cast<double>(info.uordblks + info.hblkhd);
    m.held_free = static_cast<double>(info.fordblks);
    m.arenas = arena_count();
    m.private_dirty = private_dirty_bytes();
    m.mappings = dirty_by_mapping();
    return m;
}

void bench(const char* name, double value, const char* unit) {
    std::printf("BENCH %s %.2f %s\n", name, value, unit);
    std::fflush(stdout);
}

constexpr double MB = 1024.0 * 1024.0;

template <class F>
bool run_until(F done, int limit_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(300);
    }
    return true;
}

void settle(int ms) {
    run_until([] { return false; }, ms);
}

// The texts a dialog cannot do without: each hint and each question, once.
double kept_text_bytes(const hintwell::HintsPanel& panel) {
    double bytes = 0;
    for (const auto& hint : panel.history())
        bytes += static_cast<double>(hint.size());
    for (const auto& exchange : panel.conversation())
        bytes += static_cast<double>(exchange.time.size() + exchange.transcript.size());
    return bytes;
}

// The stand-in's hint, streamed piece by piece into the window's panel.
void stream_into_panel(Window& window, const std::string& hint) {
    hintwell::ListeningPanel& panel = window.listening();
    panel.hints_begin();
    panel.exchange_begin(QStringLiteral("Расскажите о себе и о самом интересном проекте"));
    std::string so_far;
    for (const std::string& piece : hintwell::standin::split_into_pieces(hint)) {
        so_far += piece;
        panel.hints_draft(QString::fromStdString(so_far));
        QCoreApplication::processEvents();
    }
    panel.hints_commit(QString::fromStdString(hint));
    QCoreApplication::processEvents();
}

// The hints panel alone: what one kept hint costs.
int panel_only(Window& window, int hints, bool abandon) {
    const std::string base = hintwell::standin::default_hint_text();
    for (int i = 0; i < 20; ++i)  // fonts, glyphs and layouts met once
        stream_into_panel(window, base + "\n\nОтвет на №" + std::to_string(i));
    window.listening().hints_clear();
    settle(200);
    malloc_trim(0);
    const Memory before = sample();
    for (int i = 0; i < hints; ++i)
        stream_into_panel(window, base + "\n\nОтвет на №" + std::to_string(i + 20));
    settle(200);
    malloc_trim(0);
    const Memory after = sample();
    if (abandon)
        std::_Exit(0);
    const double text = kept_text_bytes(window.panel());
    // "Очистить диалог" on the GUI thread: the document goes, the heap is trimmed.
    QElapsedTimer clearing;
    clearing.start();
    window.listening().hints_clear();
    const double clear_ms = static_cast<double>(clearing.nsecsElapsed()) / 1e6;
    bench("panel_hints_kept", hints, "hints");
    bench("panel_heap_per_hint_bytes", (after.in_use - before.in_use) / hints, "B");
    bench("panel_text_per_hint_bytes", text / hints, "B");
    bench("panel_private_dirty_per_hint_bytes",
          (after.private_dirty - before.private_dirty) / hints, "B");
    bench("panel_clear_ms", clear_ms, "ms");

    // The log pane: two lines an utterance, as the session reports them.
    settle(200);
    malloc_trim(0);
    const Memory log_before = sample();
    const int lines = 2 * hints;
    for (int i = 0; i < lines; ++i) {
        window._on_log(i % 2 ? QStringLiteral("STT: Расскажите о себе и о самом интересном "
                                              "проекте за последний год. №%1")
                                   .arg(i)
                             : QStringLiteral("STT списано: 0.0167 кред. · 1.00с"));
        QCoreApplication::processEvents();
    }
    settle(200);
    malloc_trim(0);
    const Memory log_after = sample();
    bench("panel_log_pane_heap_per_line_bytes", (log_after.in_use - log_before.in_use) / lines,
          "B");
    return 0;
}

struct Options {
    int exchanges = 600;
    int warm = 60;
    int drip_ms = 5;
    std::string standin = HINTWELL_STANDIN_PATH;
    bool quiet = false;
    bool panel_only = false;
    int hints = 400;
    // Ends at the last sample without freeing anything: under heaptrack,
    // what is held then shows as leaked, by where it was allocated.
    bool abandon = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--exchanges") {
            o.exchanges = std::max(10, std::atoi(value().c_str()));
        } else if (arg == "--warm") {
            o.warm = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--drip-ms") {
            o.drip_ms = std::max(0, std::atoi(value().c_str()));
        } else if (arg == "--standin") {
            o.standin = value();
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--panel-only") {
            o.panel_only = true;
        } else if (arg == "--abandon") {
            o.abandon = true;
        } else if (arg == "--hints") {
            o.hints = std::max(10, std::atoi(value().c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: drift_bench [--exchanges N] [--warm N] [--drip-ms N] "
                         "[--standin PATH] [--quiet]\n"
                         "       drift_bench --panel-only [--hints N]\n");
            return std::nullopt;
        }
    }
    o.warm = std::min(o.warm, o.exchanges / 2);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options)
        return 2;
    hintwell::share_heaps_between_threads();  // as the program does
    hintwell::tune_heap_for_long_runs();      // as listening does
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Every record is made as in the program; only warnings and errors are shown.
    hintwell::set_log_sink([](const hintwell::LogRecord& record) {
        if (record.level >= hintwell::LogLevel::Warning)
            hintwell::write_log_to_stderr(record);
    });

    if (options->panel_only) {
        Window window("http://127.0.0.1:9", "token", std::nullopt);
        window.listening().set_devices_listed();
        window.show();
        settle(300);
        return panel_only(window, options->hints, options->abandon);
    }

    // The stand-in in a process of its own: what it keeps is not counted here.
    QProcess standin;
    standin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString plan = QStringLiteral("seed=7,stt-error=0.05,cut=0.03,no-credits-at=%1")
                             .arg(std::max(2, options->exchanges / 4));
    standin.start(
        QString::fromStdString(options->standin),
        {"--numbered", "--keep-alive", "30", "--drip-ms", QString::number(options->drip_ms),
         "--credits", "1e9", "--faults", plan, "--quiet"});
    if (!standin.waitForStarted(10000) || !standin.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the stand-in did not start: %s\n", options->standin.c_str());
        return 1;
    }
    const std::string url = standin.readLine().trimmed().toStdString();
    if (url.rfind("http://127.0.0.1:", 0) != 0) {
        std::fprintf(stderr, "the stand-in printed no address: %s\n", url.c_str());
        return 1;
    }

    auto* window = new Window(url, "standin-token", std::nullopt);
    window->listening().set_devices_listed();  // utterances come from here, not a device
    window->show();
    settle(1000);

    // One second of a tone at the capture's rate: the stand-in only reads its length.
    std::vector<float> samples(hintwell::SAMPLE_RATE);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * static_cast<float>((i / 20) % 2 == 0 ? 1 : -1);
    const std::string wav = hintwell::float_to_wav_bytes(samples);

    hintwell::ListeningSession& session = window->session();
    const auto idle = [&] {
        return session.running_workers() == 0 && session.in_flight() == 0 && !session.streaming();
    };
    Memory warm;
    std::vector<std::pair<int, Memory>> samples_taken;
    for (int n = 1; n <= options->exchanges; ++n) {
        session.on_utterance(wav, 0.05);
        // Now and then a second utterance while the first is under way: its
        // transcript waits for the stream and follows it.
        if (n % 10 == 0)
            session.on_utterance(wav, 0.05);
        if (!run_until(idle, 30000)) {
            std::fprintf(stderr, "exchange %d did not end\n", n);
            return 1;
        }
        settle(2);
        if (n == options->warm) {
            warm = sample();
            samples_taken.emplace_back(n, warm);
        } else if (n % 50 == 0 || n == options->exchanges) {
            samples_taken.emplace_back(n, sample());
        }
        if (!options->quiet && n % 50 == 0)
            std::fprintf(stderr, "%d/%d exchanges\n", n, options->exchanges);
    }
    settle(500);
    const Memory end = sample();
    if (options->abandon)
        std::_Exit(0);
    const double kept_hints = static_cast<double>(window->panel().history().size());
    const double kept_text = kept_text_bytes(window->panel());
    // Several lines share a paragraph: count the lines.
    const double log_lines =
        static_cast<double>(window->log_pane()->toPlainText().count(QChar('\n')) + 1);

    // "Очистить диалог": the history goes; what stays over the warm figure
    // is the log pane and whatever else grew.
    session.clear_dialog();
    run_until([&] { return window->panel().history().empty() && idle(); }, 10000);
    settle(300);
    const Memory cleared = sample();
    window->log_pane()->clear();
    settle(300);
    const Memory no_log = sample();
    malloc_trim(0);
    const Memory trimmed = sample();

    if (!options->quiet) {
        std::fprintf(stderr, "%9s %12s %12s %12s %7s\n", "exchange", "dirty MB", "in use MB",
                     "free MB", "arenas");
        for (const auto& [n, m] : samples_taken)
            std::fprintf(stderr, "%9d %12.2f %12.2f %12.2f %7d\n", n, m.private_dirty / MB,
                         m.in_use / MB, m.held_free / MB, m.arenas);
    }
    if (!options->quiet) {
        std::fprintf(stderr, "warm:    %s\nend:     %s\ncleared: %s\ntrimmed: %s\n",
                     warm.mappings.c_str(), end.mappings.c_str(), no_log.mappings.c_str(),
                     trimmed.mappings.c_str());
    }
    const double after_warm = options->exchanges - options->warm;
    bench("drift_exchanges", options->exchanges, "exchanges");
    bench("drift_hints_kept", kept_hints, "hints");
    bench("drift_private_dirty_warm_mb", warm.private_dirty / MB, "MB");
    bench("drift_private_dirty_end_mb", end.private_dirty / MB, "MB");
    bench("drift_private_dirty_drift_mb", (end.private_dirty - warm.private_dirty) / MB, "MB");
    bench("drift_heap_in_use_drift_mb", (end.in_use - warm.in_use) / MB, "MB");
    bench("drift_heap_in_use_per_exchange_bytes", (end.in_use - warm.in_use) / after_warm, "B");
    bench("drift_heap_free_held_warm_mb", warm.held_free / MB, "MB");
    bench("drift_heap_free_held_end_mb", end.held_free / MB, "MB");
    bench("drift_arenas_end", end.arenas, "arenas");
    bench("drift_kept_text_per_hint_bytes", kept_hints > 0 ? kept_text / kept_hints : 0, "B");
    bench("drift_history_heap_mb", (end.in_use - cleared.in_use) / MB, "MB");
    // What clearing gave back to the system (the rest is free heap on pages
    // that the log pane's lines still use).
    bench("drift_private_dirty_returned_by_clear_mb",
          (end.private_dirty - cleared.private_dirty) / MB, "MB");
    bench("drift_history_heap_per_hint_bytes",
          kept_hints > 0 ? (end.in_use - cleared.in_use) / kept_hints : 0, "B");
    bench("drift_log_pane_lines", log_lines, "lines");
    bench("drift_log_pane_heap_mb", (cleared.in_use - no_log.in_use) / MB, "MB");
    bench("drift_log_pane_heap_per_line_bytes", (cleared.in_use - no_log.in_use) / log_lines, "B");
    // With the history and the log pane gone: a leak or a cache that grew.
    bench("drift_heap_in_use_left_mb", (no_log.in_use - warm.in_use) / MB, "MB");
    bench("drift_private_dirty_left_trimmed_mb", (trimmed.private_dirty - warm.private_dirty) / MB,
          "MB");

    // The window and its workers go first, then the stand-in.
    delete window;
    standin.terminate();
    standin.waitForFinished(5000);
    return 0;
}
