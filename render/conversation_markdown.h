// A saved conversation as Markdown: for each exchange, in order, its time,
// the transcript as a quote and the hint as the panel showed it («phrases»
// stay plain text, code blocks stay fenced).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hintwell {

struct ConversationExchange {
    std::string time;        // local time the exchange began, "HH:MM:SS"
    std::string transcript;  // what was asked
    std::string hint;        // the final hint; empty when none was shown
};

// `started` heads the file ("YYYY-MM-DD HH:MM").
std::string conversation_markdown(const std::vector<ConversationExchange>& exchanges,
                                  std::string_view started);

}  // namespace hintwell
