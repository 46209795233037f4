/*
 * Assembles the whole document in one string: a title, then for each exchange a heading, the
 * quoted transcript and the hint, if there is one. Both texts are trimmed and rewritten line by
 * line, so CRLF endings come out as plain line feeds.
 */
#include "render/conversation_markdown.h"

#include "common/text.h"

namespace hintwell {
namespace {

// The lines are views into `text`, which must outlive them; hence the named copies in the caller.
// Empty text yields one empty line, so a blank transcript still gives a lone ">". "a\r\nb" yields
// "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

bool is_fence(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line.substr(first).starts_with("```");
}

}  // namespace

std::string conversation_markdown(const std::vector<ConversationExchange>& exchanges,
                                  std::string_view started) {
    std::string out = "# Hintwell — разговор ";
    out += started;
    out += "\n";
    for (const auto& exchange : exchanges) {
        out += "\n## ";
        out += exchange.time;
        out += "\n\n";
        // Every line quoted, blank ones too, so the quote stays one block.
        const std::string transcript = trim(exchange.transcript);
        for (std::string_view line : lines_of(transcript)) {
            out += line.empty() ? ">" : "> ";
            out += line;
            out += "\n";
        }
        const std::string hint = trim(exchange.hint);
        if (hint.empty())
            continue;
        out += "\n";
        bool in_fence = false;
        for (std::string_view line : lines_of(hint)) {
            // Opening and closing fences both start with three backticks, so each such line flips
            // the state; an odd number leaves the block open.
            if (is_fence(line))
                in_fence = !in_fence;
            out += line;
            out += "\n";
        }
        // A hint cut inside a code block must not swallow what follows.
        if (in_fence)
            out += "```\n";
    }
    return out;
}

}  // namespace hintwell
