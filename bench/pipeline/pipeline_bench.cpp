// Timed harness for the hints panel: one streamed piece with a long history,
// and a piece's way from the stand-in's socket to the painted view. Prints
// "BENCH <name> <value> <unit>" lines.
//   pipeline_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include "common/utf8.h"
#include "render/hintwell_format.h"
#include "tools/standin/standin_server.h"
#include "ui/overlay.h"

namespace {

using Clock = std::chrono::steady_clock;
using hintwell::OverlayWindow;

// Used only by the full-rebuild measurement below, to join the formatted entries into one
// document.
const std::string SEPARATOR =
    "<hr style=\"border:0;border-top:1px solid rgba(255,255,255,0.14);margin:12px 0;\">";

class Window : public OverlayWindow {
  public:
    using OverlayWindow::OverlayWindow;
    // A reference, not a copy: it always names the pointer the base class holds. It is bound after
    // the base constructor has run.
    QTextEdit*& hints = _ui.hints;
    hintwell::ListeningPanel& listening_panel() { return *_listening; }
    hintwell::ListeningSession& session() { return _listening->session(); }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Rounds to the nearest rank of the sorted copy: of 40 values, p = 0.5 gives 0.5 * 39 + 0.5 = 20,
// so index 20, and p = 0.95 gives 37.55, so index 37. The values must not be empty, since size() -
// 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void bench(const char* name, double value, const char* unit) {
    std::printf("BENCH %s %.3f %s\n", name, value, unit);
}

// A hint of about `chars` code points with every kind of markup.
std::string hint_text(int index, std::size_t chars) {
    std::string text = "Ответ " + std::to_string(index) + ":\n";
    const std::string line =
        "• Скажите «я отвечал за очередь задач и кэш» и упомяните **метрики** и `redis`.\n";
    // Whole lines are added, so the text ends at or past `chars`, by less than one line, and no
    // markup is cut in half.
    while (hintwell::utf8_length(text) < chars)
        text += line;
    return text;
}

// Runs the event loop until done() holds or the limit passes. It doesn't tell the caller which of
// the two happened; with a done() that is never true it is a plain wait that keeps the window
// alive.
template <class F>
void run_until(F done, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

// Times every paint of a widget.
class PaintClock : public QObject {
  public:
    std::vector<Clock::time_point> paints;
    // The filter sees the event before the widget does, so the stamp is the start of the paint.
    // Returning false lets the widget go on to paint.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            paints.push_back(Clock::now());
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // At least 5 rounds; an argument that is not a number reads as 0 and so becomes 5.
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    QApplication app(argc, argv);

    hintwell::standin::StandinServer server;
    Window window(server.url(), server.options().token, std::nullopt);
    window.listening_panel().set_devices_listed();  // no audio devices are needed here
    window.show();
    // Lets the first show and layout finish outside the timed part.
    run_until([] { return false; }, 300);

    // ---- one streamed piece under 50 committed hints of 500 characters ----
    for (int i = 0; i < 50; ++i) {
        window.listening_panel().hints_begin();
        window.listening_panel().hints_commit(QString::fromStdString(hint_text(i, 500)));
    }
    // Handles what the 50 commits left queued, so the first timed round doesn't pay for it.
    QCoreApplication::processEvents();
    // Opens the one hint that all the drafts below update. It is never committed, so the history
    // stays at 50.
    window.listening_panel().hints_begin();
    const std::string answer = hint_text(99, 500);
    std::vector<double> update_ms;
    for (int r = 0; r < rounds; ++r) {
        // Each draft is a longer prefix of the answer: with 40 rounds, from 1/41 to 40/41 of its
        // bytes. The cut stays below the full size, so answer[at] is a valid byte.
        const std::size_t cut =
            answer.size() * static_cast<std::size_t>(r + 1) / static_cast<std::size_t>(rounds + 1);
        // Moves the cut back over UTF-8 continuation bytes (10xxxxxx) to the start of a character:
        // a cut after two of the three bytes of "•" goes back two bytes.
        std::size_t at = cut;
        while (at > 0 && (static_cast<unsigned char>(answer[at]) & 0xC0) == 0x80)
            --at;
        const QString draft = QString::fromStdString(answer.substr(0, at));
        const auto start = Clock::now();
        window.listening_panel().hints_draft(draft);
        QCoreApplication::processEvents();  // the deferred scroll and the repaint
        update_ms.push_back(ms(Clock::now() - start));
    }
    bench("panel_update_ms_50_hints", percentile(update_ms, 0.5), "ms");
    bench("panel_update_ms_50_hints_p95", percentile(update_ms, 0.95), "ms");

    // The same piece when the whole history is formatted and set again.
    {
        std::string history;
        for (int i = 0; i < 50; ++i) {
            if (i)
                history += SEPARATOR;
            history += hintwell::format_hintwell_qt_html(hint_text(i, 500));
        }
        QTextEdit full;
        // The same size as the real view, so that lines wrap at the same width.
        full.resize(window.hints->size());
        full.show();
        std::vector<double> full_ms;
        for (int r = 0; r < std::min(rounds, 10); ++r) {
            const auto start = Clock::now();
            std::string html = history;
            // The results are dropped because `history` already holds this HTML; the loop is here
            // for the time it takes.
            for (int i = 0; i < 50; ++i)  // each entry formatted again
                (void)hintwell::format_hintwell_qt_html(hint_text(i, 500));
            html += SEPARATOR + hintwell::format_hintwell_qt_html(answer.substr(0, 200));
            full.setHtml(QString::fromStdString(html));
            QCoreApplication::processEvents();
            full_ms.push_back(ms(Clock::now() - start));
        }
        bench("panel_update_ms_50_hints_full_rebuild", percentile(full_ms, 0.5), "ms");
    }

    // ---- a piece from the stand-in's socket to the painted view ----
    std::vector<nlohmann::ordered_json> events;
    // The number makes each delta's text different. At 60 ms each, 30 deltas take about 1.8 s,
    // well within run_until's 20 s limit.
    for (int i = 0; i < 30; ++i)
        events.push_back({{"type", "delta"}, {"text", "• пункт «" + std::to_string(i) + "» "}});
    events.push_back({{"type", "done"}, {"text", ""}, {"model_name", "GPT-5.4"}});
    server.set_stream(events, std::chrono::milliseconds(60));
    PaintClock paints;
    // A QTextEdit paints its text on the viewport, so the paint events have to be watched there
    // and not on the widget itself.
    window.hints->viewport()->installEventFilter(&paints);
    std::vector<Clock::time_point> changes;
    QObject::connect(window.hints->document(), &QTextDocument::contentsChanged,
                     [&] { changes.push_back(Clock::now()); });
    window.session().ask("вопрос");
    run_until([&] { return !window.session().streaming(); });
    // Leaves time for the last change to be painted after the stream has ended.
    run_until([] { return false; }, 100);
    std::vector<double> piece_ms;
    const auto pieces = server.piece_times();
    // Written as i + 1 < size so that an empty list is skipped too, where size() - 1 would wrap
    // around.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {  // the deltas, not the end
        // Pairs the piece with the first document change at or after its sending, then with the
        // first paint at or after that change. Sent at 100.0 ms, changed at 100.4 and painted at
        // 101.0, it counts as 1.0 ms. Both lists are in time order, so the first match is the
        // earliest.
        const auto change = std::find_if(changes.begin(), changes.end(),
                                         [&](Clock::time_point t) { return t >= pieces[i]; });
        // A piece with no later change or paint is left out and not counted as zero.
        if (change == changes.end())
            continue;
        const auto paint = std::find_if(paints.paints.begin(), paints.paints.end(),
                                        [&](Clock::time_point t) { return t >= *change; });
        if (paint != paints.paints.end())
            piece_ms.push_back(ms(*paint - pieces[i]));
    }
    // percentile needs at least one value.
    if (piece_ms.empty()) {
        std::fprintf(stderr, "no piece reached the view\n");
        return 1;
    }
    bench("piece_to_view_ms", percentile(piece_ms, 0.5), "ms");
    bench("piece_to_view_ms_p95", percentile(piece_ms, 0.95), "ms");
    server.stop();
    return 0;
}
