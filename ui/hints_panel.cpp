#include "ui/hints_panel.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <utility>

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include "common/text.h"
#include "render/hintwell_format.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr const char* HINTS_SEPARATOR =
    "<hr style=\"border:0;border-top:1px solid rgba(255,255,255,0.14);margin:12px 0;\">";

}  // namespace

void HintsPanel::clear() {
    // Swapped out, not cleared: a cleared vector keeps the room of the
    // longest dialog so far.
    std::vector<std::string>().swap(history_);
    std::vector<Exchange>().swap(conversation_);
    std::string().swap(draft_);
    shown_ = 0;
    history_end_ = 0;
    view_.clear();
#if defined(__GLIBC__)
    // A long dialog's document goes back to the system, not into the heap's
    // free lists.
    malloc_trim(0);
#endif
}

void HintsPanel::keep(std::string hint) {
    if (hint.empty())
        return;
    history_.push_back(std::move(hint));
    if (!conversation_.empty() && conversation_.back().hint == NO_HINT)
        conversation_.back().hint = history_.size() - 1;
}

void HintsPanel::begin() {
    keep(trim(draft_));
    draft_.clear();
    render();
}

void HintsPanel::draft(const std::string& text) {
    draft_ = text;
    render();
}

void HintsPanel::commit(const std::string& text) {
    const std::string final_text = trim(text.empty() ? draft_ : text);
    draft_.clear();
    keep(final_text);
    render();
}

void HintsPanel::exchange(const std::string& time, const std::string& question) {
    conversation_.push_back({time, question, NO_HINT});
}

std::vector<ConversationExchange> HintsPanel::conversation() const {
    std::vector<ConversationExchange> exchanges;
    exchanges.reserve(conversation_.size());
    for (const Exchange& e : conversation_)
        exchanges.push_back({e.time, e.transcript, e.hint == NO_HINT ? "" : history_[e.hint]});
    // The hint still streaming counts as what the view shows now.
    const std::string live = trim(draft_);
    if (!live.empty() && !exchanges.empty() && exchanges.back().hint.empty())
        exchanges.back().hint = live;
    return exchanges;
}

// Shows exactly what setting the whole HTML (every history entry, separators,
// then the draft) would show, but edits only what changed: entries committed
// since the last render are appended, and the draft after them is replaced.
void HintsPanel::render() {
    QTextDocument* doc = view_.document();
    if (doc->isUndoRedoEnabled())
        doc->setUndoRedoEnabled(false);
    if (shown_ > history_.size() || history_end_ > doc->characterCount() - 1) {
        shown_ = 0;  // out of step with the view: build it anew
        history_end_ = 0;
    }

    std::string fresh;
    for (std::size_t i = shown_; i < history_.size(); ++i) {
        if (i > 0)
            fresh += HINTS_SEPARATOR;
        fresh += format_hintwell_qt_html(history_[i]);
    }
    std::string draft;
    if (!trim(draft_).empty()) {
        if (!history_.empty())
            draft = HINTS_SEPARATOR;
        draft += format_hintwell_qt_html(draft_);
    }

    const auto end_position = [doc] { return doc->characterCount() - 1; };
    if (shown_ == 0) {
        if (!fresh.empty()) {
            view_.setHtml(qs(fresh));
            shown_ = history_.size();
            history_end_ = end_position();
            if (!draft.empty()) {
                QTextCursor cursor(doc);
                cursor.movePosition(QTextCursor::End);
                cursor.insertHtml(qs(draft));
            }
        } else if (!draft.empty()) {
            view_.setHtml(qs(draft));
        } else {
            view_.clear();
        }
    } else {
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        cursor.setPosition(history_end_);
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        if (!fresh.empty()) {
            cursor.insertHtml(qs(fresh));
            shown_ = history_.size();
            cursor.movePosition(QTextCursor::End);
            history_end_ = cursor.position();
        }
        if (!draft.empty())
            cursor.insertHtml(qs(draft));
        cursor.endEditBlock();
    }

    // Once the view has laid the new text out.
    QTimer::singleShot(0, &view_, [view = &view_] {
        QScrollBar* bar = view->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

}  // namespace hintwell
