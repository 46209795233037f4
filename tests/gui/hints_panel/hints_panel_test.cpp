// The hints panel on its own view: the conversation it records beside the
// history, and what a long dialog leaves behind once it is cleared.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTextEdit>

#include "render/conversation_markdown.h"
#include "tools/standin/standin_server.h"
#include "ui/hints_panel.h"

// Every operator new of this program and the libraries it loads counted:
// the bytes alive at any moment. Linux only: on Windows each DLL keeps its
// own operator new, and a block would be freed by another than made it.
#if defined(__linux__)
#define HINTWELL_COUNTED_NEW 1
namespace {

// Constant-initialised, so allocations made by static constructors before main are counted too.
// Atomic because operator new may run on several threads at once. Signed, so a difference of two
// readings can go below zero when more was freed than taken.
std::atomic<long long> g_live_bytes{0};
// Room in front of each block for its size. A full max_align_t step, rather than
// sizeof(std::size_t), keeps the pointer handed out as strictly aligned as the one malloc
// returned.
constexpr std::size_t HEADER = alignof(std::max_align_t);

// With a 16-byte HEADER, a request for 100 bytes takes 116 from malloc, stores 100 at the start,
// adds 100 to the counter and returns the address 16 bytes in. The header itself is not counted.
void* counted_new(std::size_t size) {
    void* block = std::malloc(size + HEADER);
    if (!block)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    g_live_bytes += static_cast<long long>(size);
    return static_cast<char*>(block) + HEADER;
}

// Takes just pointers made by counted_new: it steps back over the header to find both the size and
// the address malloc gave. Null is ignored, as delete requires.
void counted_delete(void* p) noexcept {
    if (!p)
        return;
    void* block = static_cast<char*>(p) - HEADER;
    // The size is read before the free, while the header still belongs to us.
    g_live_bytes -= static_cast<long long>(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_new(size);
}
void* operator new[](std::size_t size) {
    return counted_new(size);
}
// The nothrow forms turn bad_alloc into null; an exception leaving a noexcept function would end
// the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    counted_delete(p);
}
void operator delete[](void* p) noexcept {
    counted_delete(p);
}
// The size passed by the compiler is ignored. The header holds the very number that was added, so
// sized and unsized deletes subtract the same amount.
void operator delete(void* p, std::size_t) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    counted_delete(p);
}
#endif

namespace hintwell {
namespace {

// QApplication keeps references to argc and argv, so both are static and outlive the call. One
// instance serves every test and is never deleted, which keeps its destructor out of static
// destruction.
QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "hints_panel_test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

class HintsPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        view_.resize(460, 400);
        view_.setReadOnly(true);
    }

    // Declaration order matters: a QWidget needs a living QApplication, so app_ comes before
    // view_, and panel_ comes last because it is built on view_ and must be destroyed first.
    QApplication& app_ = qt_app();
    QTextEdit view_;
    HintsPanel panel_{view_};
};

// One step of a dialog as the window hands it to the panel.
struct Step {
    // begin and clear ignore the text; the other three pass it on.
    enum Kind { begin, exchange, draft, commit, clear } kind;
    std::string text;
};

struct ConversationCase {
    const char* name;
    std::vector<Step> steps;
    // The two lists may differ in length: an exchange that got no hint stays in the conversation
    // with an empty one but adds nothing to the history.
    std::vector<std::string> history;
    std::vector<ConversationExchange> conversation;  // times are not compared
};

TEST_F(HintsPanelTest, ConversationNamesTheHintEachExchangeLeft) {
    using S = Step;
    // Expected hints are trimmed: "• «да»  " is recorded as "• «да»". An empty commit falls back
    // on the last draft, and a draft still open appears in the conversation but not yet in the
    // history.
    const std::vector<ConversationCase> cases = {
        {"a streamed hint committed with its final text",
         {{S::begin, ""}, {S::exchange, "вопрос"}, {S::draft, "• «да"}, {S::commit, "• «да»  "}},
         {"• «да»"},
         {{"", "вопрос", "• «да»"}}},
        {"a failed stream keeps the draft it showed",
         {{S::begin, ""}, {S::exchange, "оборванный"}, {S::draft, "• первая "}, {S::commit, ""}},
         {"• первая"},
         {{"", "оборванный", "• первая"}}},
        {"a stream refused before any piece leaves its exchange without a hint",
         {{S::begin, ""},
          {S::exchange, "отказанный"},
          {S::commit, ""},
          {S::begin, ""},
          {S::exchange, "следующий"},
          {S::commit, "ответ"}},
         {"ответ"},
         {{"", "отказанный", ""}, {"", "следующий", "ответ"}}},
        {"a draft never committed joins its own exchange when the next begins",
         {{S::begin, ""},
          {S::exchange, "первый"},
          {S::draft, "черновик"},
          {S::begin, ""},
          {S::exchange, "второй"},
          {S::commit, "второй ответ"}},
         {"черновик", "второй ответ"},
         {{"", "первый", "черновик"}, {"", "второй", "второй ответ"}}},
        {"the hint still streaming counts as shown",
         {{S::begin, ""},
          {S::exchange, "первый"},
          {S::commit, "готово"},
          {S::begin, ""},
          {S::exchange, "второй"},
          {S::draft, "  живой  "}},
         {"готово"},
         {{"", "первый", "готово"}, {"", "второй", "живой"}}},
        {"clearing forgets both, and the dialog goes on from nothing",
         {{S::begin, ""},
          {S::exchange, "старый"},
          {S::commit, "старый ответ"},
          {S::clear, ""},
          {S::begin, ""},
          {S::exchange, "новый"},
          {S::commit, "новый ответ"}},
         {"новый ответ"},
         {{"", "новый", "новый ответ"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one panel, so each must start from an empty one.
        panel_.clear();
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::begin:
                    panel_.begin();
                    break;
                case Step::exchange:
                    panel_.exchange("12:00:00", step.text);
                    break;
                case Step::draft:
                    panel_.draft(step.text);
                    break;
                case Step::commit:
                    panel_.commit(step.text);
                    break;
                case Step::clear:
                    panel_.clear();
                    break;
            }
        }
        EXPECT_EQ(panel_.history(), c.history);
        const auto got = panel_.conversation();
        // Stops here on a mismatch, since the loop below indexes both lists with the same i.
        ASSERT_EQ(got.size(), c.conversation.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].time, "12:00:00");
            EXPECT_EQ(got[i].transcript, c.conversation[i].transcript) << i;
            EXPECT_EQ(got[i].hint, c.conversation[i].hint) << i;
        }
    }
}

// A dialog of a whole call, streamed piece by piece as the stand-in sends
// its hint, then "Очистить диалог": everything the panel and its view took
// is given back, however long the dialog was.
TEST_F(HintsPanelTest, ClearingGivesBackWhatALongDialogHeld) {
#if !defined(HINTWELL_COUNTED_NEW)
    GTEST_SKIP() << "allocations are counted on Linux only";
#else
    const std::string hint = standin::default_hint_text();
    const auto stream = [&](int n) {
        for (int i = 0; i < n; ++i) {
            panel_.begin();
            panel_.exchange("12:00:00",
                            "Расскажите о себе и о самом интересном проекте №" + std::to_string(i));
            // draft() is given the whole text so far, not the new piece alone.
            std::string so_far;
            for (const std::string& piece : standin::split_into_pieces(hint)) {
                so_far += piece;
                panel_.draft(so_far);
            }
            // The number makes each committed text different from the last draft and from the
            // other hints.
            panel_.commit(hint + "\n\nОтвет на №" + std::to_string(i));
        }
        panel_.clear();
        // Run before the counter is read, so that work still queued is not taken for memory held
        // by the dialog.
        QCoreApplication::processEvents();  // the deferred scrolls
    };
    view_.show();
    stream(20);  // fonts, glyphs and layouts met once
    // Read after the warm-up, so that what Qt allocates once and keeps is not charged to the long
    // dialog.
    const long long before = g_live_bytes.load();
    stream(300);
    const long long left = g_live_bytes.load() - before;
    // 4096 bytes over 300 hints is under 14 bytes each: a single 16-byte block left behind per
    // hint would make 4800 and fail, while a little one-off growth passes.
    EXPECT_LT(left, 4 * 1024) << "bytes still held after clearing 300 hints";
#endif
}

}  // namespace
}  // namespace hintwell
