// What the hints view shows: the dialog's committed hints, separated, then
// the draft of the stream that runs; and the exchanges of the dialog, which
// "Сохранить разговор…" writes. The view is edited, not rebuilt: a streamed
// piece costs the draft, not the whole history.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "render/conversation_markdown.h"

class QTextEdit;

namespace hintwell {

class HintsPanel {
  public:
    explicit HintsPanel(QTextEdit& view) : view_(view) {}

    void clear();
    // A stream begins: a draft never committed (the panel was off at its
    // commit) joins the history first.
    void begin();
    void draft(const std::string& text);
    // The stream's final text; an empty one: its draft.
    void commit(const std::string& text);
    // An exchange begins: its question, asked at `time`.
    void exchange(const std::string& time, const std::string& question);

    const std::vector<std::string>& history() const { return history_; }
    const std::string& draft_text() const { return draft_; }
    bool conversation_empty() const { return conversation_.empty(); }
    // The exchanges as the view shows them, the live draft included.
    std::vector<ConversationExchange> conversation() const;

  private:
    // A hint that ended: into the history and to the exchange it answers.
    void keep(std::string hint);
    void render();

    QTextEdit& view_;
    std::vector<std::string> history_;
    std::string draft_;
    // Every exchange since the dialog began or was cleared. Its hint is the
    // history entry that the exchange's stream left in the view, kept there
    // once: a long dialog holds each hint's text a single time.
    struct Exchange {
        std::string time;
        std::string transcript;
        std::size_t hint = NO_HINT;  // index into history_
    };
    static constexpr std::size_t NO_HINT = static_cast<std::size_t>(-1);
    std::vector<Exchange> conversation_;
    // What the view holds: the first shown_ history entries end at
    // history_end_; the draft follows.
    std::size_t shown_ = 0;
    int history_end_ = 0;
};

}  // namespace hintwell
