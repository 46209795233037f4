/*
 * Builds the real overlay window on a temporary home, drives it through its widgets, panels and
 * signals, and reads back what it shows, logs and saves. A test that needs stored preferences
 * writes them before it makes the window, because they are read while it is built. Calls made on
 * the GUI thread show their effect at once; whatever passes through the bridge, the capture queue
 * or the first paint arrives only when the event loop runs, so those tests wait for it. The log
 * pane often serves as the sign that such a step has been handled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegion>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "support/test_support.h"
#include "window_probe.h"

namespace hintwell::test {
namespace {

// Where the system can hide windows from capture (Windows), the check box
// shows what holds, and no window of Qt's offscreen platform is a real one
// that Windows could hide: the box reads unchecked, the preference unchanged.
// Elsewhere it is the preference.
#if defined(_WIN32)
constexpr bool EXCLUSION_CAN_HOLD = false;
#else
constexpr bool EXCLUSION_CAN_HOLD = true;
#endif

// Empty lines are dropped, so indexes count the written lines. The list may be empty, and a caller
// that uses back() needs at least one line in the pane.
QStringList pane_lines(const OverlayProbe& w) {
    return w.log->toPlainText().split(QChar('\n'), Qt::SkipEmptyParts);
}

// The temporary home is a member, so it is there before a window is built and is still there when
// the windows made in a test body are destroyed.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { qt_app(); }

    // Returns a hidden window after one pass of the event loop, so events already posted by the
    // constructor have been delivered. The default arguments make a signed-out window whose
    // address still has slashes to trim.
    std::unique_ptr<OverlayProbe> make(const std::string& base = "https://api.example//",
                                       const std::string& token = {},
                                       std::optional<std::int64_t> chat = std::nullopt) {
        auto w = std::make_unique<OverlayProbe>(base, token, chat);
        QCoreApplication::processEvents();
        return w;
    }

    // Call this before make(): a window already built has taken its check box state from the file
    // as it was then.
    void write_prefs(const std::string& json) {
        write_text(home_.state_dir() / "prefs.json", json);
    }
    std::filesystem::path prefs_path() const { return home_.state_dir() / "prefs.json"; }

    TempHome home_;
};

TEST_F(WindowTest, StateRightAfterConstruction) {
    auto w = make("https://api.example///", "", std::nullopt);

    EXPECT_EQ(w->windowTitle(), "Hintwell");
    const auto flags = w->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    // Tool shares its bits with other window types such as Popup and Dialog, so testFlag could not
    // tell them apart; the whole type field is compared instead.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(w->geometry(), QRect(40, 80, 500, 560));
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->windowIcon().isNull());  // no assets beside the test program

    EXPECT_EQ(w->model_combo->currentText(), "GPT-5.4");
    EXPECT_EQ(w->model_combo->count(), 5);
    EXPECT_EQ(w->output_mode_combo->currentText(), "Одно сообщение · с памятью");
    EXPECT_EQ(w->output_mode_combo->count(), 3);
    EXPECT_EQ(w->session().model_key(), "gpt_54");
    EXPECT_EQ(w->session().output_mode(), "replace_memory");
    EXPECT_TRUE(w->session().auto_ask());
    EXPECT_EQ(w->service().address(), "https://api.example");
    EXPECT_EQ(w->base_edit->text(), "https://api.example");

    const std::string sid = w->session().session_id();
    // A textual UUID is 36 characters long. Index 14 follows 8 digits, a dash, 4 digits and a
    // dash, and holds the version digit, which is 4 for a random UUID.
    EXPECT_EQ(sid.size(), 36u);
    EXPECT_EQ(sid[14], '4');

    for (QCheckBox* box :
         {w->auto_ask, w->target_desktop_cb, w->target_web_cb, w->target_tg_cb, w->hotkey_pause}) {
        EXPECT_TRUE(box->isChecked()) << box->text().toStdString();
    }
    EXPECT_EQ(w->exclude_capture_cb->isChecked(), EXCLUSION_CAN_HOLD);
    EXPECT_EQ(w->device_combo->itemText(0), "Авто (WASAPI loopback / Stereo Mix / Cable)");
    // The automatic choice carries no data, which tells it apart from an entry that names a
    // device.
    EXPECT_FALSE(w->device_combo->itemData(0).isValid());

    // No handler ran while building: nothing was saved, nothing about modes logged.
    EXPECT_FALSE(std::filesystem::exists(prefs_path()));
    // Setting the initial state of the combo and check boxes must not run their change handlers,
    // as those would write prefs.json and log a line for a change nobody made.
    for (const QString& line : pane_lines(*w)) {
        EXPECT_FALSE(line.contains("режим") || line.contains("Скрытие при захвате"))
            << line.toStdString();
    }

    // No button, tool button or check box takes keyboard focus.
    for (QAbstractButton* button : w->findChildren<QAbstractButton*>()) {
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->text().toStdString();
    }
    EXPECT_FALSE(w->hints_focus_btn->text().isEmpty());
    EXPECT_EQ(w->hints_focus_btn->toolTip(), "Развернуть подсказки на всё окно");
}

TEST_F(WindowTest, DeviceListFollowsTheFirstPaint) {
    auto w = make();
    ASSERT_EQ(w->device_combo->count(), 1);  // only the automatic choice while hidden
    w->show();
    // Then: the automatic choice plus sources, a warning or the failure item.
    ASSERT_TRUE(wait_for([&] { return w->device_combo->count() >= 2; }, 10000));
    EXPECT_EQ(w->device_combo->itemText(0), "Авто (WASAPI loopback / Stereo Mix / Cable)");
    EXPECT_EQ(w->device_combo->currentIndex(), 0);
    // The number of entries depends on the machine's sound devices, so it is taken from the first
    // listing and compared with itself after the window is hidden and shown again.
    const int count = w->device_combo->count();
    w->hide();
    w->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(w->device_combo->count(), count);  // listed once, not on every show
}

TEST_F(WindowTest, ExclusionCheckBoxFollowsThePreference) {
    struct Case {
        const char* prefs;  // nullptr: no file
        bool checked;
    };
    // The value counts by its truthiness, not its type: null, 0 and the empty string clear the
    // box, while the non-empty string "no" sets it. A missing file or a missing key means checked.
    const Case cases[] = {
        {nullptr, true},
        {R"({"exclude_from_capture": false})", false},
        {R"({"exclude_from_capture": null})", false},
        {R"({"exclude_from_capture": 0})", false},
        {R"({"exclude_from_capture": ""})", false},
        {R"({"exclude_from_capture": "no"})", true},
        {R"({"exclude_from_capture": true, "roles_storage": "api"})", true},
        {R"({"roles_storage": "api"})", true},
    };
    for (const auto& c : cases) {
        // The cases share one home, so the file of the previous round has to go; otherwise the
        // case without a file would read it.
        std::filesystem::remove(prefs_path());
        if (c.prefs)
            write_prefs(c.prefs);
        auto w = make();
        EXPECT_EQ(w->exclude_capture_cb->isChecked(), c.checked && EXCLUSION_CAN_HOLD)
            << (c.prefs ? c.prefs : "<none>");
        // Building the window never writes the preferences.
        if (c.prefs) {
            EXPECT_EQ(read_text(prefs_path()), c.prefs);
        }
    }
}

TEST_F(WindowTest, DamagedPreferencesStillStartAndSaySo) {
    write_prefs("{ not json");
    auto w = make();
    EXPECT_EQ(w->exclude_capture_cb->isChecked(), EXCLUSION_CAN_HOLD);
    EXPECT_TRUE(pane_lines(*w).contains(
        "Настройки (prefs.json) повреждены — используются значения по умолчанию"));
}

#if defined(__linux__)
// Counts completed replacements of prefs.json (each save renames a new file in).
class PrefsWrites {
  public:
    explicit PrefsWrites(const std::filesystem::path& dir) {
        // The directory has to exist before it can be watched, and the window may not have made it
        // yet.
        std::filesystem::create_directories(dir);
        fd_ = inotify_init1(IN_NONBLOCK);
        // A rename into the directory and a file closed after writing both match, so a save that
        // wrote prefs.json in place would be counted too. A temporary file under another name is
        // filtered out in count().
        inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~PrefsWrites() { close(fd_); }
    // Drains the events waiting now and returns the total since the watch began, not since the
    // last call. The descriptor does not block, so read fails once nothing is queued and the loop
    // ends.
    int count() {
        // The buffer is read as inotify_event structures and needs their alignment.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Records vary in size: a fixed header, then len bytes of name. Stepping by the header
            // alone would land inside the name.
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                // An event without a name has len 0 and no name bytes to read, so len is tested
                // first.
                if (event->len && std::string(event->name) == "prefs.json")
                    ++count_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

  private:
    int fd_ = -1;
    int count_ = 0;
};

TEST_F(WindowTest, ExclusionPreferenceWrittenOncePerChange) {
    write_prefs(R"({"roles_storage": "api", "other": [1, 2]})");
    auto w = make();
    // The watch starts after the file has been written and the window built, so the count covers
    // the check box changes alone.
    PrefsWrites writes(home_.state_dir());
    ASSERT_TRUE(w->exclude_capture_cb->isChecked());

    w->exclude_capture_cb->setChecked(false);
    EXPECT_EQ(writes.count(), 1);
    auto prefs = nlohmann::json::parse(read_text(prefs_path()));
    EXPECT_EQ(prefs["exclude_from_capture"], false);
    // Saving one preference must keep the keys it does not concern, even one the window does not
    // know, such as "other".
    EXPECT_EQ(prefs["roles_storage"], "api");
    EXPECT_EQ(prefs["other"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(pane_lines(*w).back(), "Скрытие при захвате: выкл");

    w->exclude_capture_cb->setChecked(false);  // no change, no write
    EXPECT_EQ(writes.count(), 1);

    w->exclude_capture_cb->setChecked(true);
    EXPECT_EQ(writes.count(), 2);
    prefs = nlohmann::json::parse(read_text(prefs_path()));
    EXPECT_EQ(prefs["exclude_from_capture"], true);
    // The display-affinity interface exists only on Windows.
    EXPECT_EQ(pane_lines(*w).back(), "Скрытие при захвате: вкл (API недоступен / не применилось)");
    // Three setChecked calls but two lines: the repeated false changed nothing, so it neither
    // wrote nor logged.
    EXPECT_EQ(pane_lines(*w).filter("Скрытие при захвате").size(), 2);
}
#endif

// The bars for each level are tabled in tests/unit/listening; here, the label.
TEST_F(WindowTest, LevelMeter) {
    struct Case {
        double rms;
        int full;
    };
    // An rms of 0.1 fills five of the ten blocks, 3.0 is held at ten, and NaN has to come out as
    // an empty bar instead of reaching a conversion to an integer.
    const Case cases[] = {
        {0.1, 5},
        {3.0, 10},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    auto w = make();
    for (const auto& c : cases) {
        w->listening_panel().show_level(c.rms);
        const QString expected = QStringLiteral("Уровень: ") + QString(c.full, QChar(0x2588)) +
                                 QString(10 - c.full, QChar(0x2591));
        EXPECT_EQ(w->level_lbl->text(), expected) << c.rms;
    }
}

// Fully in view: inside the window and clipped by no scrolling viewport.
::testing::AssertionResult fully_in_view(const QWidget& widget, const QWidget& window) {
    // mapTo needs the window to be an ancestor of the widget. The visible region is what its
    // ancestors leave unclipped, so a widget scrolled half out of a viewport has a region smaller
    // than its rectangle and fails, though isVisible() is still true.
    const QRect in_window(widget.mapTo(&window, QPoint(0, 0)), widget.size());
    if (!widget.isVisible() || widget.visibleRegion() != QRegion(widget.rect()) ||
        !window.rect().contains(in_window)) {
        return ::testing::AssertionFailure()
               << widget.metaObject()->className() << " '"
               << widget.property("text").toString().toStdString() << "' shows "
               << widget.visibleRegion().boundingRect().height() << " of " << widget.height()
               << " px";
    }
    return ::testing::AssertionSuccess();
}

// At the default size the status, the main buttons and the hints are in view
// at once; only the settings scroll. Signed in or out, with a long status.
TEST_F(WindowTest, StatusMainButtonsAndHintsInViewAtTheDefaultSize) {
    for (const bool signed_in : {false, true}) {
        auto w = make();
        if (signed_in)
            w->_on_auth(AuthInfo{"hw-token", 5, 150});
        w->show();
        // 300 characters cannot fit on one line at this width, so the status needs extra height,
        // which must not come from the window's size or push the buttons and hints out.
        w->status_lbl->setText(QString(300, QChar(u'ж')));
        QCoreApplication::processEvents();
        ASSERT_EQ(w->geometry(), QRect(40, 80, 500, 560));
        for (const QWidget* widget : std::initializer_list<const QWidget*>{
                 w->status_lbl, w->level_lbl, w->listen_btn, w->prompt_btn, w->bg_btn, w->close_btn,
                 w->hints_lbl, w->hints_focus_btn, w->hints, w->log}) {
            EXPECT_TRUE(fully_in_view(*widget, *w)) << "signed in: " << signed_in;
        }
        EXPECT_GE(w->hints->height(), 100);
        // The settings are all there, a scroll away.
        EXPECT_GT(w->chrome->height(), w->chrome_scroll->viewport()->height());
        w->chrome_scroll->ensureWidgetVisible(w->hotkey_pause);
        EXPECT_TRUE(fully_in_view(*w->hotkey_pause, *w));
    }
}

// The hints' and the log's scroll bars wear the settings' dark colours.
TEST_F(WindowTest, ScrollBarsInThePanelColours) {
    auto w = make();
    const QString settings_bar = w->chrome_scroll->verticalScrollBar()->styleSheet();
    // Two empty style sheets would compare equal as well, so the reference must hold something.
    ASSERT_FALSE(settings_bar.isEmpty());
    EXPECT_EQ(w->hints->verticalScrollBar()->styleSheet(), settings_bar);
    EXPECT_EQ(w->log->verticalScrollBar()->styleSheet(), settings_bar);
}

TEST_F(WindowTest, HintsFocusGeometry) {
    struct Case {
        QRect area;
        QRect focused;
    };
    // The numbers follow from a size of at most 560 × 640, cut to the area less 40, and a position
    // held 10 inside its edges. In 900 × 700 the old y of 80 would end at 720, so it becomes 700 -
    // 10 - 640 = 50. In 580 × 660 the size is 540 × 620, and both coordinates become 30. In the
    // third, x rises from 40 to 100 + 10 = 110, while y stays 80.
    const Case cases[] = {
        {QRect(0, 0, 900, 700), QRect(40, 50, 560, 640)},
        {QRect(0, 0, 580, 660), QRect(30, 30, 540, 620)},  // smaller than 600 × 680
        {QRect(100, 50, 1200, 900), QRect(110, 80, 560, 640)},
    };
    for (const auto& c : cases) {
        auto w = make();
        // The probe hands this area to the window in place of the real screen's, which makes the
        // expected geometry the same on any machine.
        w->screen_area = c.area;
        w->show();
        ASSERT_EQ(w->geometry(), QRect(40, 80, 500, 560));

        w->_toggle_hints_focus();
        EXPECT_TRUE(w->_hints_focus);
        EXPECT_EQ(w->geometry(), c.focused) << c.area.width() << "x" << c.area.height();
        EXPECT_TRUE(w->chrome->isHidden());
        EXPECT_TRUE(w->log->isHidden());
        EXPECT_EQ(w->hints_focus_btn->text(), "⌄");
        EXPECT_EQ(w->hints_focus_btn->toolTip(), "Свернуть — показать настройки");
        EXPECT_EQ(w->hints->font().pointSize(), 12);
        EXPECT_EQ(w->hints_lbl->text(), "Подсказки");

        w->_toggle_hints_focus();
        EXPECT_FALSE(w->_hints_focus);
        EXPECT_EQ(w->geometry(), QRect(40, 80, 500, 560));
        EXPECT_FALSE(w->chrome->isHidden());
        EXPECT_FALSE(w->log->isHidden());
        EXPECT_EQ(w->hints_focus_btn->text(), "⛶");
        EXPECT_EQ(w->hints->font().pointSize(), 11);
    }
}

TEST_F(WindowTest, HintsFocusRestoresTheEntryGeometryAfterADragAndWithoutAScreen) {
    auto w = make();
    w->screen_area = QRect(0, 0, 900, 700);
    w->show();
    w->_set_hints_focus(true);
    // A move made while focused must not leak into the geometry restored later, which is the one
    // held before the first entry.
    w->move(200, 20);
    w->_set_hints_focus(true);  // entering again keeps the first stored geometry
    w->_set_hints_focus(false);
    EXPECT_EQ(w->geometry(), QRect(40, 80, 500, 560));

    // With no area known the window cannot work out a larger size: it hides the settings as usual
    // but stays where it is.
    w->screen_area.reset();
    w->_set_hints_focus(true);
    EXPECT_EQ(w->geometry(), QRect(40, 80, 500, 560));
    EXPECT_TRUE(w->chrome->isHidden());
    w->_set_hints_focus(false);
    EXPECT_EQ(w->geometry(), QRect(40, 80, 500, 560));
}

TEST_F(WindowTest, DraggingByTheBackground) {
    auto w = make();
    w->show();
    const QPoint origin = w->frameGeometry().topLeft();
    // Events go straight to the window and are handled before sendEvent returns. The local point
    // is taken from the starting corner and is not adjusted once the window has moved; the
    // expected positions follow from the global points.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button,
                    Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(global - origin), QPointF(global), button, held,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(w.get(), &event);
    };

    // A press with another button stores no drag start, so the move after it must leave the window
    // in place.
    send(QEvent::MouseButtonPress, origin + QPoint(5, 5), Qt::RightButton, Qt::RightButton);
    EXPECT_FALSE(w->_drag_pos.has_value());
    send(QEvent::MouseMove, origin + QPoint(50, 50), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(w->pos(), origin);
    send(QEvent::MouseButtonRelease, origin + QPoint(50, 50), Qt::RightButton, Qt::NoButton);

    send(QEvent::MouseButtonPress, origin + QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
    // The pointer goes from (5, 5) to (105, 65) relative to the starting corner, so the window has
    // to move by the difference, (100, 60).
    send(QEvent::MouseMove, origin + QPoint(105, 65), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w->pos(), origin + QPoint(100, 60));

    send(QEvent::MouseButtonRelease, origin + QPoint(105, 65), Qt::RightButton, Qt::LeftButton);
    EXPECT_FALSE(w->_drag_pos.has_value());  // any release ends the drag
    // The left button is still reported as held, yet the drag is over, so this move must change
    // nothing.
    send(QEvent::MouseMove, origin + QPoint(300, 300), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(w->pos(), origin + QPoint(100, 60));
}

TEST_F(WindowTest, SignalsFromAWorkerReachTheGuiThreadInOrder) {
    auto w = make();
    // Let the start-up report land first, so only this test's lines follow.
    ASSERT_TRUE(wait_for(
        [&] { return pane_lines(*w).contains("Клиентский вход: бот → /web → код сюда"); }));
    w->log->clear();

    constexpr int kCount = 300;
    // The worker uses the bridge by plain pointer, which holds because it is joined before the
    // window goes.
    std::thread worker([bridge = w->_bridge.get()] {
        for (int i = 0; i < kCount; ++i) {
            QString line = QStringLiteral("line %1").arg(i);
            emit bridge->append_log(line);
            line = QStringLiteral("changed after emit");  // the queued copy is unaffected
            emit bridge->set_transcript(QStringLiteral("transcript %1").arg(i));
            emit bridge->set_level(i % 2 ? 0.2 : 0.0);
        }
        emit bridge->set_status(QStringLiteral("done"));
    });
    // The GUI thread runs no events while it waits here, so the signals of all 300 rounds sit in
    // its queue until wait_for starts to deliver them.
    worker.join();
    // The status was emitted last and queued events keep their order, so once "done" shows, the
    // lines, transcripts and levels before it have arrived.
    ASSERT_TRUE(wait_for([&] { return w->status_lbl->text() == "done"; }));

    const QStringList lines = pane_lines(*w);
    ASSERT_EQ(lines.size(), kCount);
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(lines[i], QStringLiteral("line %1").arg(i));
    EXPECT_EQ(w->manual_input->toPlainText(), QStringLiteral("transcript %1").arg(kCount - 1));
    // The last round is i = 299, an odd number, so the final level is 0.2, which fills all ten
    // blocks.
    EXPECT_EQ(w->level_lbl->text(), QStringLiteral("Уровень: ") + QString(10, QChar(0x2588)));
}

TEST_F(WindowTest, LogPaneKeepsPlainTextLinesUntrimmed) {
    auto w = make();
    w->log->clear();
    // Text from the service may look like HTML. Tags and entities have to stay as typed, neither
    // rendered nor decoded.
    w->_on_log(QStringLiteral("HTTP 500: <b>bold</b> &amp; <a href='x'>link</a>"));
    for (int i = 0; i < 2000; ++i)
        w->_on_log(QStringLiteral("n%1").arg(i));
    w->_on_log(QStringLiteral("Сессия err: first\nsecond"));
    const QStringList lines = pane_lines(*w);
    // One line of markup, 2000 numbered ones and two from the text with a line break make 2003;
    // the broken one ends up at indexes 2001 and 2002.
    ASSERT_EQ(lines.size(), 2003);
    EXPECT_EQ(lines.front(), "HTTP 500: <b>bold</b> &amp; <a href='x'>link</a>");
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(lines[i + 1], QStringLiteral("n%1").arg(i));
    EXPECT_EQ(lines[2001], "Сессия err: first");
    EXPECT_EQ(lines[2002], "second");
    // Lines share paragraphs: a paragraph each would cost a layout per line.
    EXPECT_LT(w->log->document()->blockCount(), 100);

    // The pane follows new lines while it shows the last one, and stays
    // where the user scrolled to otherwise.
    w->show();
    // The pane needs a shown, laid-out window before its scroll bar has a range to work with.
    QCoreApplication::processEvents();
    QScrollBar* bar = w->log->verticalScrollBar();
    bar->setValue(bar->maximum());
    w->_on_log(QStringLiteral("latest"));
    EXPECT_EQ(bar->value(), bar->maximum());
    // With a maximum of 0 the bar could not move, and the comparison above would hold whether or
    // not the pane followed.
    EXPECT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int kept = bar->value();
    w->_on_log(QStringLiteral("later"));
    EXPECT_EQ(bar->value(), kept);
    EXPECT_EQ(pane_lines(*w).back(), "later");

    w->listening_panel().show_transcript(QStringLiteral("<i>first</i>"));
    // A new transcript replaces the one before it instead of being added below.
    w->listening_panel().show_transcript(QStringLiteral("second"));
    EXPECT_EQ(w->manual_input->toPlainText(), "second");
}

// Where each report of the listening session shows (its words are tabled
// in tests/unit/ui): the status line, the log pane, the transcript; the
// capture's own changes come through the queue.
TEST_F(WindowTest, SessionReportsShowWhereTheyBelong) {
    auto w = make();
    ListeningPanel& panel = w->listening_panel();
    // Session reports are handed to the panel on the GUI thread and show at once, so these checks
    // need no wait, unlike those for capture_changed further down.
    panel.session_status({SessionStatus::done, "GPT-5.4", 0.0});
    EXPECT_EQ(w->status_lbl->text(), "Готово · GPT-5.4");
    panel.session_status({SessionStatus::service_message, "HTTP 503: <b>занят</b>", 0.0});
    EXPECT_EQ(w->status_lbl->text(), "HTTP 503: <b>занят</b>");
    // The status label is fixed to plain text because it would otherwise guess the format and
    // render the tags of a service message.
    EXPECT_EQ(w->status_lbl->textFormat(), Qt::PlainText);
    panel.session_note({SessionNote::stt_charged, "", 1.5, 4.35});
    EXPECT_EQ(pane_lines(*w).back(), "STT списано: 1.5 кред. · 4.35с");
    panel.session_note({SessionNote::stream_refused, "Лимит", {}, {}});
    EXPECT_EQ(pane_lines(*w).back(), "API: Лимит");

    // What the capture did by itself while listening (the signed-out
    // window's own line comes first).
    wait_for([&] { return w->status_lbl->text().startsWith(QStringLiteral("Войдите")); }, 3000);
    const auto change = [](CaptureChange::Kind kind, const char* old_label, const char* new_label) {
        CaptureChange c;
        c.kind = kind;
        c.old_label = old_label;
        c.new_label = new_label;
        return c;
    };
    panel.capture_changed(change(CaptureChange::Kind::device_switched, "Speakers", "Headphones"));
    // A capture change is queued, so the log line is waited for; the status is read after it.
    ASSERT_TRUE(wait_for([&] {
        return pane_lines(*w).back() == "Устройство вывода сменилось: Speakers → Headphones";
    }));
    EXPECT_EQ(w->status_lbl->text(), "Слушаю · Headphones");

    // The mute holds the status line whatever arrives, the capture's changes
    // included, and gives back the listening source's line at its end.
    panel.session_status({SessionStatus::streaming, "", 0.0});
    panel.mute_changed(true, std::nullopt);
    const QString mute = QStringLiteral("Мут Hintwell (Ctrl+Space) — собеседник вас слышит");
    EXPECT_EQ(w->status_lbl->text(), mute);
    EXPECT_EQ(pane_lines(*w).back(), "Хоткей: мут Hintwell (новые STT→ИИ на паузе)");
    panel.session_status({SessionStatus::done, "GPT-5.4", 0.0});
    EXPECT_EQ(w->status_lbl->text(), mute);
    panel.capture_changed(change(CaptureChange::Kind::server_lost, "Headphones", ""));
    const QString lost = QStringLiteral("Захват: звуковой сервер недоступен — переподключаюсь…");
    // The status must stay the same here, and that alone would also hold before the event was
    // handled. Waiting for the log line shows that it has been.
    ASSERT_TRUE(wait_for([&] { return pane_lines(*w).back() == lost; }));
    EXPECT_EQ(w->status_lbl->text(), mute);
    // Given a source label, the end of the mute builds the line from it: "Speakers" here, although
    // the last capture report named "Headphones".
    panel.mute_changed(false, std::string("Speakers"));
    EXPECT_EQ(w->status_lbl->text(), "Слушаю · Speakers");
    EXPECT_EQ(pane_lines(*w).back(), "Хоткей: снова слушаю собеседника");
    panel.mute_changed(true, std::nullopt);
    // Without a label there is no source to name, so the line that stood before the mute comes
    // back.
    panel.mute_changed(false, std::nullopt);
    EXPECT_EQ(w->status_lbl->text(), "Слушаю · Speakers") << "not listening: what it replaced";

    panel.session_transcript("вопрос");
    EXPECT_EQ(w->manual_input->toPlainText(), "вопрос");
    panel.dialog_cleared();
    EXPECT_TRUE(w->manual_input->toPlainText().isEmpty());
}

TEST_F(WindowTest, MirrorsFollowTheWidgets) {
    auto w = make();
    // Changing a widget from code emits its signals directly, so the session already holds the new
    // value on the next line.
    w->model_combo->setCurrentIndex(3);
    EXPECT_EQ(w->session().model_key(), "gpt_4o_mini");
    w->output_mode_combo->setCurrentIndex(2);
    EXPECT_EQ(w->session().output_mode(), "no_memory");
    w->auto_ask->setChecked(false);
    EXPECT_FALSE(w->session().auto_ask());
    w->base_edit->setText(QStringLiteral("  http://127.0.0.1:8080/// "));
    EXPECT_EQ(w->service().address(), "http://127.0.0.1:8080");
    // An emptied combo box has no current entry, and the change this causes must give an empty key
    // rather than look up an entry that is gone.
    w->model_combo->clear();
    EXPECT_EQ(w->session().model_key(), "");
}

TEST_F(WindowTest, StartWithoutTokenAsksToSignIn) {
    auto w = make();
    ASSERT_TRUE(wait_for(
        [&] { return pane_lines(*w).contains("Клиентский вход: бот → /web → код сюда"); }));
    EXPECT_EQ(w->status_lbl->text(), "Войдите кодом из Telegram (/web)");
    EXPECT_TRUE(w->login_btn->isEnabled());
    EXPECT_TRUE(w->code_edit->isEnabled());
    EXPECT_FALSE(w->logout_btn->isEnabled());
    EXPECT_EQ(w->account_lbl->text(), "Не выполнен вход — нужен код из бота (/web)");
}

// Also under a Russian locale, where printf would write "12,5".
TEST_F(WindowTest, AccountLine) {
    const ScopedLocale russian(RUSSIAN_LOCALE);
    ASSERT_TRUE(russian.active()) << "ru_RU.UTF-8 is not installed (scripts/setup.sh)";
    struct Case {
        std::optional<std::int64_t> chat;
        nlohmann::json credits;
        const char* text;
    };
    // Null credits leave out the second part, and an id of 0 or none reads as an active session,
    // while a negative id is shown. Credits given as the string "3.5" are parsed, and 2000000 is
    // printed as 2e+06, in the short number form.
    const Case cases[] = {
        {42, nullptr, "Вход: ID 42"},
        {42, 150.0, "Вход: ID 42 · 150 кред."},
        {0, 12.5, "Вход: сессия активна · 12.5 кред."},
        {std::nullopt, 2000000.0, "Вход: сессия активна · 2e+06 кред."},
        {-7, "3.5", "Вход: ID -7 · 3.5 кред."},
    };
    for (const auto& c : cases) {
        auto w = make("https://api.example", "tok", c.chat);
        // The sign-in brings credits but neither token nor chat id, so the id in the expected text
        // is the one given to the constructor.
        w->_on_auth(AuthInfo{"", nullptr, c.credits});
        EXPECT_EQ(w->account_lbl->text(), c.text);
        EXPECT_FALSE(w->login_btn->isEnabled());
        EXPECT_TRUE(w->logout_btn->isEnabled());
    }
    auto w = make("https://api.example", "tok", 5);
    // An absent sign-in means signed out, even for a window built with a token.
    w->_on_auth(std::nullopt);
    EXPECT_EQ(w->account_lbl->text(), "Не выполнен вход — нужен код из бота (/web)");
    EXPECT_TRUE(w->login_btn->isEnabled());
}

TEST_F(WindowTest, ButtonLooks) {
    auto w = make();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // Signed out: "Войти" enabled (primary), "Выйти" disabled (secondary).
    w->login_btn->setEnabled(false);
    // Both buttons are disabled by now, so the images differ by the kind of button and not by its
    // state.
    const QImage login = w->login_btn->grab().toImage();
    const QImage logout = w->logout_btn->grab().toImage();
    // Six pixels from the left edge at half height lies on the button's own background, clear of
    // its border and its centred caption.
    const QPoint probe(6, login.height() / 2);
    EXPECT_EQ(QColor(login.pixel(probe)).name(), "#445066");
    EXPECT_NE(QColor(logout.pixel(QPoint(6, logout.height() / 2))).name(), "#445066");
}

TEST_F(WindowTest, WithoutATrayBackgroundOnlyHidesAndCloseExits) {
    auto w = make();
    w->show();
    // The tray is set up after the window's first paint.
    ASSERT_TRUE(wait_for(
        [&] { return pane_lines(*w).contains("Трей недоступен — фон через скрытие окна"); }));
    EXPECT_EQ(w->presence().tray(), nullptr);  // the offscreen platform has no tray

    // Going to the background still hides the window and logs its line when there is no tray icon
    // to bring it back from.
    w->presence().go_background();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(pane_lines(*w).back(), "Окно в фоне (трей)");

    w->show();
    // The window is shown again first, so this tests a close from view. close() returns true when
    // the window accepts it, which it does here since no tray could keep it reachable.
    EXPECT_TRUE(w->close());  // no tray: a close is the exit path
    EXPECT_FALSE(w->isVisible());
}

TEST(AppIcon, FirstDirectoryWithTheIconFileWins) {
    const auto root = make_temp_dir("hintwell-icon");
    const auto empty = root / "empty";
    const auto not_a_file = root / "dir";
    const auto good = root / "good";
    std::filesystem::create_directories(empty);
    // Creates a directory that bears the icon's file name, so a check for mere existence would
    // stop here and miss the real file further on.
    std::filesystem::create_directories(not_a_file / "assets" / "hintwell.ico");
    std::filesystem::create_directories(good / "assets");
    std::filesystem::copy_file(
        std::filesystem::path(HINTWELL_SOURCE_DIR) / "assets" / "hintwell.ico",
        good / "assets" / "hintwell.ico");
    qt_app();

    // With no directories to search, the result is a null icon and not an error.
    EXPECT_TRUE(_app_icon_from({}).isNull());
    EXPECT_TRUE(_app_icon_from({empty, not_a_file}).isNull());
    const QIcon icon = _app_icon_from({empty, not_a_file, good});
    ASSERT_FALSE(icon.isNull());
    // A QIcon can be non-null although its file cannot be decoded, so a pixmap is drawn from it to
    // show that the image loads.
    EXPECT_FALSE(icon.pixmap(32, 32).isNull());
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace hintwell::test
