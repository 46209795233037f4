// Hint text to HTML for the desktop window (Qt rich text), the web panel and
// Telegram's HTML mode.
//
// A hint text is plain text with four kinds of light markup, recognised in
// this order: code fences, «phrases to say aloud», inline code and bold. Each
// kind is found exactly as the expression beside it would find it (leftmost,
// non-overlapping matches, counted in code points), but by hand-written
// scanners that stay linear on any input.
//
// All functions are pure and thread-safe. Input is UTF-8; invalid sequences
// become U+FFFD. Output is valid UTF-8.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hintwell {

// The four markup patterns, as documentation of what the scanners match
// ("." in the fence pattern also matches a line feed).
inline constexpr std::string_view FENCE_RE = "```([^\\n`]*)\\n(.*?)```";
inline constexpr std::string_view SPEAK_RE = "«([^»]{1,800})»";
inline constexpr std::string_view INLINE_CODE_RE = "`([^`\\n]+)`";
inline constexpr std::string_view BOLD_RE = "\\*\\*([^*]+)\\*\\*";

// Longest phrase between guillemets that is still highlighted, in code points.
inline constexpr std::size_t SPEAK_MAX_CHARS = 800;
// Default cut of a Telegram message body, in code points.
inline constexpr std::size_t TELEGRAM_HINTWELL_BODY_LIMIT = 3500;

// HTML for the desktop window: line feeds become "<br>", wrapped in the
// window's styled <div>. An absent text counts as empty.
std::string format_hintwell_qt_html(std::optional<std::string_view> text);
// HTML for the web panel: line feeds kept, no wrapper.
std::string format_hintwell_web_html(std::optional<std::string_view> text);
// HTML for a Telegram message in HTML parse mode: line feeds kept, no wrapper.
std::string format_hintwell_telegram_html(std::optional<std::string_view> text);

// A whole Telegram message: the escaped header, a blank line and the formatted
// body. The body is trimmed and, when longer than `limit` code points, cut to
// that many and ended with "…" (before formatting, so a cut may leave markup
// as plain text). A blank body gives the escaped header alone.
std::string wrap_telegram_hintwell_message(std::string_view header,
                                           std::optional<std::string_view> body,
                                           std::size_t limit = TELEGRAM_HINTWELL_BODY_LIMIT);

// ---- Inner steps, public for the flavours above and for tests. ----

// Renders one stored raw match (a whole phrase with its guillemets, or a whole
// fence with its backticks) to HTML.
using HintwellPieceRenderer = std::function<std::string(std::string_view raw)>;

// The markup passes, escaping between them and substitution, with the given
// phrase and fence renderers; `newlines_to_br` turns line feeds outside markup
// into "<br>". An empty text gives the empty result.
std::string _format_rich_segment(std::string_view text, const HintwellPieceRenderer& render_speak,
                                 const HintwellPieceRenderer& render_fence, bool newlines_to_br);

struct HintwellFenceBody {
    std::string info;  // the info string (the code's language), trimmed
    std::string code;  // the code as written, untrimmed
};

// Splits a raw fence: the whole trimmed raw as a fence, else the first fence
// inside it, else an empty info string and raw itself as the code.
HintwellFenceBody _fence_body(std::string_view raw);

// "<code>" + escaped inner text + "</code>": the inner text of the whole raw as
// inline code, else of the first inline code inside it, else raw without its
// leading and trailing backticks.
std::string _render_inline_code(std::string_view raw);

std::string _render_speak_qt(std::string_view raw);
std::string _render_fence_qt(std::string_view raw);
std::string _render_speak_web(std::string_view raw);
std::string _render_fence_web(std::string_view raw);
std::string _render_speak_tg(std::string_view raw);
std::string _render_fence_tg(std::string_view raw);

// Replaces & < > " ' by their entities (& first); everything else is unchanged.
std::string escape_hintwell_html(std::string_view text);

}  // namespace hintwell
