#include "render/hintwell_format.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace hintwell {
namespace {

// How it works. Four passes run over a working copy of the text, one per kind
// of markup (fence, speak, inline, bold). Each pass replaces every match by a
// placeholder token "\0<kind>:<index>\0" and keeps the match's raw text, so a
// later pass sees earlier markup only as ordinary characters: a phrase can
// enclose a fence, but markup inside a fence is never seen again. Text between
// tokens is then escaped, and the tokens are expanded in reverse pass order,
// each raw text escaped and rendered, so nesting resolves both ways. Tokens
// are read in order from the left, each from its opening NUL, and never
// looked up by their own text: in "```\nx```bold:0**y**" the working copy
// "\0fence:0\0bold:0\0bold:0\0" holds "\0bold:0\0" first at the fence
// token's closing NUL, and a lookup would break both pieces.
//
// NUL: a NUL already in the input could forge or break a token, so every NUL
// is removed from a hint text (and a Telegram header) before anything else.
// It is invisible in HTML and never sent by the service, so nothing a reader
// sees is lost. After that, every NUL in a working copy belongs to a token.
//
// The scanners work on valid UTF-8 bytes. The only non-ASCII delimiters, « and
// », are two-byte sequences whose lead byte 0xC2 can never appear inside
// another character, so byte searches find them only at character boundaries.
// Every scanner reproduces the leftmost, non-overlapping search of its
// expression and keeps a forward-only cursor for its closing delimiter, which
// makes each pass linear however the input is built.

enum Kind : int { FENCE = 0, SPEAK = 1, INLINE = 2, BOLD = 3, KIND_COUNT = 4 };
constexpr std::array<std::string_view, KIND_COUNT> KIND_NAMES = {"fence", "speak", "inline",
                                                                 "bold"};

constexpr std::string_view LAQUO = "\xC2\xAB";  // «
constexpr std::string_view RAQUO = "\xC2\xBB";  // »
constexpr std::string_view TRIPLE = "```";
constexpr std::size_t NPOS = std::string_view::npos;

constexpr std::string_view SPEAKING_HEAD = "\xF0\x9F\x97\xA3 ";  // U+1F5E3 and a blank

constexpr std::string_view QT_SPEAK_OPEN =
    "<span style=\"color:#fbbf24;font-weight:700;background:rgba(251,191,36,0.15);"
    "padding:1px 4px;border-radius:3px;\">";
constexpr std::string_view QT_FENCE_OPEN =
    "<pre style=\"background:#0b0f14;color:#e2e8f0;padding:8px;border-radius:6px;"
    "font-family:Consolas,monospace;font-size:10pt;white-space:pre-wrap;\">";
constexpr std::string_view QT_WRAPPER_OPEN =
    "<div style=\"color:#e8eaed;font-family:Segoe UI;font-size:11pt;\">";

// A match: [begin, end) overall, [g1, g1_end) its first group, and for fences
// [g2, g2_end) the code.
struct Match {
    std::size_t begin = 0, end = 0;
    std::size_t g1 = 0, g1_end = 0;
    std::size_t g2 = 0, g2_end = 0;
};

// Number of code points in valid UTF-8: every byte that is not a continuation.
std::size_t count_code_points(const char* p, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        count += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
    }
    return count;
}

// First position >= from holding '`' or '\n', or NPOS.
std::size_t find_backtick_or_lf(std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '`' || s[i] == '\n')
            return i;
    }
    return NPOS;
}

// First position >= from not holding c (the size when there is none).
std::size_t run_end(std::string_view s, std::size_t from, char c) {
    while (from < s.size() && s[from] == c)
        ++from;
    return from;
}

// "```([^\n`]*)\n(.*?)```", dot-all. At a "```" the info run stops at the
// first '\n' or '`'; only a '\n' lets the match go on (a shorter info run
// would be followed by an info character). The code is then the shortest run
// up to the next "```".
class FenceScanner {
  public:
    explicit FenceScanner(std::string_view s) : s_(s) {}

    bool next(Match& m) {
        while (!done_) {
            std::size_t p = s_.find(TRIPLE, pos_);
            if (p == NPOS)
                break;
            // In a run of backticks only the last three can open a fence:
            // every earlier start has a backtick where its info string begins.
            p = run_end(s_, p, '`') - 3;
            const std::size_t q = find_backtick_or_lf(s_, p + 3);
            if (q == NPOS)
                break;  // no line feed or backtick left: no later fence either
            if (s_[q] != '\n') {
                pos_ = p + 1;
                continue;
            }
            // The first "```" after the line feed. The line feeds of later
            // candidates lie further right, so this only moves forward.
            if (close_ == UNKNOWN || close_ < q + 1)
                close_ = s_.find(TRIPLE, q + 1);
            if (close_ == NPOS)
                break;  // nothing closes this one, nor any later one
            m.begin = p;
            m.g1 = p + 3;
            m.g1_end = q;
            m.g2 = q + 1;
            m.g2_end = close_;
            m.end = close_ + 3;
            pos_ = m.end;
            return true;
        }
        done_ = true;
        return false;
    }

  private:
    static constexpr std::size_t UNKNOWN = NPOS - 1;
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t close_ = UNKNOWN;
    bool done_ = false;
};

// "«([^»]{1,800})»". At a « the phrase runs to the first following »; more
// than 800 characters, or none, and the search goes on from the next
// character (which may be another « inside the long run).
class SpeakScanner {
  public:
    explicit SpeakScanner(std::string_view s) : s_(s) {}

    bool next(Match& m) {
        while (!done_) {
            const std::size_t p = s_.find(LAQUO, pos_);
            if (p == NPOS)
                break;
            const std::size_t inner = p + LAQUO.size();
            if (close_ == UNKNOWN || close_ < inner)
                close_ = s_.find(RAQUO, inner);
            if (close_ == NPOS)
                break;  // no » left: no later phrase either
            if (close_ > inner && fits(inner, close_)) {
                m.begin = p;
                m.g1 = inner;
                m.g1_end = close_;
                m.end = close_ + RAQUO.size();
                pos_ = m.end;
                return true;
            }
            pos_ = inner;
        }
        done_ = true;
        return false;
    }

  private:
    // Code point index of a byte position, counted incrementally: the
    // positions asked of each cursor only grow, so all counting stays linear
    // even when many « share one far-away ».
    struct Cursor {
        std::size_t pos = 0, index = 0;
        std::size_t at(std::string_view s, std::size_t target) {
            index += count_code_points(s.data() + pos, target - pos);
            pos = target;
            return index;
        }
    };

    bool fits(std::size_t inner, std::size_t close) {
        if (close - inner <= SPEAK_MAX_CHARS)
            return true;  // never more characters than bytes
        return close_cursor_.at(s_, close) - open_cursor_.at(s_, inner) <= SPEAK_MAX_CHARS;
    }

    static constexpr std::size_t UNKNOWN = NPOS - 1;
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t close_ = UNKNOWN;
    Cursor open_cursor_, close_cursor_;
    bool done_ = false;
};

// "`([^`\n]+)`". At a backtick the code runs to the first '`' or '\n'; it
// must be a backtick and not the very next character.
class InlineScanner {
  public:
    explicit InlineScanner(std::string_view s) : s_(s) {}

    bool next(Match& m) {
        while (!done_) {
            std::size_t p = s_.find('`', pos_);
            if (p == NPOS)
                break;
            // In a run of backticks only the last can open inline code.
            p = run_end(s_, p, '`') - 1;
            const std::size_t q = find_backtick_or_lf(s_, p + 1);
            if (q == NPOS)
                break;  // no backtick after this one
            if (s_[q] == '`' && q > p + 1) {
                m.begin = p;
                m.g1 = p + 1;
                m.g1_end = q;
                m.end = q + 1;
                pos_ = m.end;
                return true;
            }
            pos_ = p + 1;
        }
        done_ = true;
        return false;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

// "\*\*([^*]+)\*\*". At "**" the text runs to the first following '*', which
// must not be the very next character and must itself start "**".
class BoldScanner {
  public:
    explicit BoldScanner(std::string_view s) : s_(s) {}

    bool next(Match& m) {
        while (!done_) {
            std::size_t p = s_.find("**", pos_);
            if (p == NPOS)
                break;
            // In a run of asterisks only the last two can open bold text.
            p = run_end(s_, p, '*') - 2;
            const std::size_t q = s_.find('*', p + 2);
            if (q == NPOS)
                break;  // no asterisk after this pair
            if (q > p + 2 && q + 1 < s_.size() && s_[q + 1] == '*') {
                m.begin = p;
                m.g1 = p + 2;
                m.g1_end = q;
                m.end = q + 2;
                pos_ = m.end;
                return true;
            }
            pos_ = p + 1;
        }
        done_ = true;
        return false;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

// The whole of s as a fence. The code may then hold "```" itself: only the
// last three backticks can close.
bool fence_fullmatch(std::string_view s, Match& m) {
    if (s.size() < 7 || s.substr(0, 3) != TRIPLE)
        return false;
    const std::size_t q = find_backtick_or_lf(s, 3);
    if (q == NPOS || s[q] != '\n')
        return false;
    if (s.size() < q + 1 + 3 || s.substr(s.size() - 3) != TRIPLE)
        return false;
    m = Match{0, s.size(), 3, q, q + 1, s.size() - 3};
    return true;
}

bool inline_fullmatch(std::string_view s) {
    if (s.size() < 3 || s.front() != '`' || s.back() != '`')
        return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '`' || s[i] == '\n')
            return false;
    }
    return true;
}

// ---- Escaping ----

struct EscapeTable {
    std::array<const char*, 256> entity{};
    constexpr EscapeTable() {
        entity['&'] = "&amp;";
        entity['<'] = "&lt;";
        entity['>'] = "&gt;";
        entity['"'] = "&quot;";
        entity['\''] = "&#x27;";
    }
};
constexpr EscapeTable ESCAPES;

void append_escaped(std::string& out, std::string_view s, bool newlines_to_br) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* replacement = ESCAPES.entity[c];
        if (replacement == nullptr) {
            if (c != '\n' || !newlines_to_br)
                continue;
            replacement = "<br>";
        }
        out.append(s.data() + start, i - start);
        out.append(replacement);
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
}

std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    append_escaped(out, s, false);
    return out;
}

// ---- Input clean-up ----

// utf8_is_valid with fast paths for ASCII runs and two-byte characters
// (Cyrillic), which make up nearly all hint text.
bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            i += 2;
        } else {
            const std::size_t start = i;
            if (utf8_next(s, i) == REPLACEMENT_CHARACTER &&
                (i - start != 3 || s.substr(start, 3) != "\xEF\xBF\xBD")) {
                return false;
            }
        }
    }
    return true;
}

// Valid UTF-8 without NUL: the text itself; otherwise a cleaned copy in `buf`.
std::string_view clean_text(std::string_view text, std::string& buf, bool strip_nul) {
    const bool valid = is_valid_utf8(text);
    const bool has_nul =
        strip_nul && !text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr;
    if (valid && !has_nul)
        return text;
    if (valid) {
        buf.assign(text);
    } else {
        buf = utf8_sanitize(text);
    }
    if (has_nul)
        std::erase(buf, '\0');
    return buf;
}

// The text without trailing white space (the white-space set of common/text.h),
// looking only at its end.
std::string_view rstrip(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        const char32_t cp = utf8_next(s, pos);
        if (pos != end || !is_space(cp))
            break;
        end = start;
    }
    return s.substr(0, end);
}

// The text without white space at either end.
std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t pos = begin;
        if (!is_space(utf8_next(s, pos)))
            break;
        begin = pos;
    }
    return rstrip(s.substr(begin));
}

// ---- Inner steps on already clean text ----

struct FenceParts {
    std::string info;
    std::string_view code;
};

FenceParts fence_parts(std::string_view raw) {
    Match m;
    const std::string_view trimmed = strip(raw);
    if (fence_fullmatch(trimmed, m)) {
        return {std::string(strip(trimmed.substr(m.g1, m.g1_end - m.g1))),
                trimmed.substr(m.g2, m.g2_end - m.g2)};
    }
    FenceScanner scanner(raw);
    if (scanner.next(m)) {
        return {std::string(strip(raw.substr(m.g1, m.g1_end - m.g1))),
                raw.substr(m.g2, m.g2_end - m.g2)};
    }
    return {std::string(), raw};
}

std::string_view inline_inner(std::string_view raw) {
    if (inline_fullmatch(raw))
        return raw.substr(1, raw.size() - 2);
    InlineScanner scanner(raw);
    Match m;
    if (scanner.next(m))
        return raw.substr(m.g1, m.g1_end - m.g1);
    const std::size_t first = raw.find_first_not_of('`');
    if (first == NPOS)
        return {};
    return raw.substr(first, raw.find_last_not_of('`') + 1 - first);
}

std::string fence_qt(std::string_view raw) {
    const FenceParts parts = fence_parts(raw);
    std::string out(QT_FENCE_OPEN);
    append_escaped(out, rstrip(parts.code), false);
    out += "</pre>";
    return out;
}

std::string fence_web(std::string_view raw) {
    const FenceParts parts = fence_parts(raw);
    std::string out = "<pre class=\"hintwell-code\"";
    if (!parts.info.empty()) {
        out += " data-lang=\"";
        append_escaped(out, parts.info, false);
        out += '"';
    }
    out += "><code>";
    append_escaped(out, rstrip(parts.code), false);
    out += "</code></pre>";
    return out;
}

std::string fence_tg(std::string_view raw) {
    const FenceParts parts = fence_parts(raw);
    std::string out = "<pre>";
    append_escaped(out, rstrip(parts.code), false);
    out += "</pre>";
    return out;
}

std::string speak_html(std::string_view open, std::string_view raw, std::string_view close) {
    std::string out;
    out.reserve(open.size() + SPEAKING_HEAD.size() + raw.size() + close.size() + 16);
    out += open;
    out += SPEAKING_HEAD;
    append_escaped(out, raw, false);
    out += close;
    return out;
}

// ---- Passes and expansion ----

void append_token(std::string& out, Kind kind, std::size_t index) {
    out += '\0';
    out += KIND_NAMES[kind];
    out += ':';
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, index);
    out.append(digits, res.ptr);
    out += '\0';
}

// One pass: every match of the scanner in `in` becomes a token in `out`; the
// raw texts are views into `in`, which must outlive them. Returns the new
// working copy (`in` itself when nothing matched).
template <class Scanner>
std::string_view run_pass(std::string_view in, Kind kind, std::string& out,
                          std::vector<std::string_view>& store) {
    Scanner scanner(in);
    Match m;
    std::size_t last = 0;
    while (scanner.next(m)) {
        if (store.empty()) {
            out.clear();
            out.reserve(in.size() + 64);
        }
        out.append(in.data() + last, m.begin - last);
        if (kind == BOLD) {
            store.push_back(in.substr(m.g1, m.g1_end - m.g1));
        } else {
            store.push_back(in.substr(m.begin, m.end - m.begin));
        }
        append_token(out, kind, store.size() - 1);
        last = m.end;
    }
    if (store.empty())
        return in;
    out.append(in.data() + last, in.size() - last);
    return out;
}

struct Expander {
    const std::array<std::vector<std::string_view>, KIND_COUNT>& store;
    const HintwellPieceRenderer& render_speak;
    const HintwellPieceRenderer& render_fence;

    // Copies `text` to `out`, escaping it when asked, and replaces every token
    // of a kind below `below` by its rendering. Only earlier passes' kinds can
    // sit inside a raw text, so this recursion is at most four deep; anything
    // else that looks like a token is copied as it stands.
    void emit(std::string& out, std::string_view text, bool escape, bool newlines_to_br,
              int below) const {
        std::size_t pos = 0;
        while (pos < text.size()) {
            const void* hit = std::memchr(text.data() + pos, '\0', text.size() - pos);
            const std::size_t nul =
                hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
                    : text.size();
            const std::string_view stretch = text.substr(pos, nul - pos);
            if (escape) {
                append_escaped(out, stretch, newlines_to_br);
            } else {
                out.append(stretch);
            }
            if (nul == text.size())
                break;
            const std::size_t close = text.find('\0', nul + 1);
            Kind kind = KIND_COUNT;
            std::size_t index = 0;
            if (close != NPOS && parse_token(text.substr(nul + 1, close - nul - 1), kind, index) &&
                kind < below && index < store[kind].size()) {
                emit_token(out, kind, index);
                pos = close + 1;
            } else {
                out += '\0';
                pos = nul + 1;
            }
        }
    }

    void emit_token(std::string& out, Kind kind, std::size_t index) const {
        const std::string_view raw = store[kind][index];
        switch (kind) {
            case BOLD:
                out += "<b>";
                emit(out, raw, true, false, BOLD);
                out += "</b>";
                break;
            case INLINE:
                out += "<code>";
                emit(out, inline_inner(raw), true, false, INLINE);
                out += "</code>";
                break;
            case SPEAK:
                emit(out, render_speak(raw), false, false, SPEAK);
                break;
            case FENCE:
                emit(out, render_fence(raw), false, false, FENCE);
                break;
            case KIND_COUNT:
                break;
        }
    }

    static bool parse_token(std::string_view body, Kind& kind, std::size_t& index) {
        const std::size_t colon = body.find(':');
        if (colon == NPOS || colon + 1 == body.size())
            return false;
        const std::string_view name = body.substr(0, colon);
        int k = 0;
        while (k < KIND_COUNT && KIND_NAMES[k] != name)
            ++k;
        if (k == KIND_COUNT)
            return false;
        const char* first = body.data() + colon + 1;
        const char* last = body.data() + body.size();
        for (const char* c = first; c != last; ++c) {
            if (*c < '0' || *c > '9')
                return false;
        }
        const auto res = std::from_chars(first, last, index);
        if (res.ec != std::errc() || res.ptr != last)
            return false;
        kind = static_cast<Kind>(k);
        return true;
    }
};

std::string speak_qt(std::string_view raw) {
    return speak_html(QT_SPEAK_OPEN, raw, "</span>");
}
std::string speak_web(std::string_view raw) {
    return speak_html("<span class=\"hintwell-say\">", raw, "</span>");
}
std::string speak_tg(std::string_view raw) {
    return speak_html("<b>", raw, "</b>");
}

// Appends the formatted segment to `out`.
// The working copies and raw-text lists of one call. Spare sets are kept
// between calls: the hints panel reformats its whole history on every
// streamed piece, and fresh buffers each time cost more in page faults than
// the formatting itself. Sets larger than SCRATCH_KEEP_BYTES are released.
struct Scratch {
    std::string clean;
    std::array<std::string, KIND_COUNT> stages;
    std::array<std::vector<std::string_view>, KIND_COUNT> store;

    std::size_t bytes() const {
        std::size_t n = clean.capacity();
        for (const auto& s : stages)
            n += s.capacity();
        for (const auto& v : store)
            n += v.capacity() * sizeof(std::string_view);
        return n;
    }
    void clear() {
        clean.clear();
        for (auto& s : stages)
            s.clear();
        for (auto& v : store)
            v.clear();
    }
};

constexpr std::size_t SCRATCH_KEEP_BYTES = std::size_t{16} << 20;
// As many as format at once, a few threads at most.
constexpr std::size_t SCRATCH_SPARES = 4;

// The spare sets of the whole process. Not thread_local: MinGW frees a
// thread's thread_local storage before it runs their destructors, so a
// thread that had formatted crashed as it ended.
class ScratchPool {
  public:
    std::unique_ptr<Scratch> take() {
        {
            std::lock_guard lock(mutex_);
            if (!spares_.empty()) {
                std::unique_ptr<Scratch> scratch = std::move(spares_.back());
                spares_.pop_back();
                return scratch;
            }
        }
        return std::make_unique<Scratch>();
    }
    void give(std::unique_ptr<Scratch> scratch) {
        if (scratch->bytes() > SCRATCH_KEEP_BYTES)
            return;
        scratch->clear();
        std::lock_guard lock(mutex_);
        if (spares_.size() < SCRATCH_SPARES)
            spares_.push_back(std::move(scratch));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> spares_;
};

ScratchPool& scratch_pool() {
    static ScratchPool pool;
    return pool;
}

// A set for one call; a renderer that formats again from inside a call gets
// another one.
class ScratchLease {
  public:
    ScratchLease() : scratch_(scratch_pool().take()) {}
    ~ScratchLease() { scratch_pool().give(std::move(scratch_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    Scratch& operator*() const { return *scratch_; }

  private:
    std::unique_ptr<Scratch> scratch_;
};

void format_segment(std::string& out, std::string_view text,
                    const HintwellPieceRenderer& render_speak,
                    const HintwellPieceRenderer& render_fence, bool newlines_to_br) {
    const ScratchLease lease;
    Scratch& scratch = *lease;
    const std::string_view clean = clean_text(text, scratch.clean, true);
    if (clean.empty())
        return;

    auto& stages = scratch.stages;
    auto& store = scratch.store;
    std::string_view work = clean;
    work = run_pass<FenceScanner>(work, FENCE, stages[FENCE], store[FENCE]);
    work = run_pass<SpeakScanner>(work, SPEAK, stages[SPEAK], store[SPEAK]);
    work = run_pass<InlineScanner>(work, INLINE, stages[INLINE], store[INLINE]);
    work = run_pass<BoldScanner>(work, BOLD, stages[BOLD], store[BOLD]);

    // Room for the escapes and the markup around each piece, so the output
    // is not moved while it grows.
    out.reserve(out.size() + clean.size() + clean.size() / 8 +
                (store[SPEAK].size() + store[FENCE].size()) * 200 +
                (store[INLINE].size() + store[BOLD].size()) * 16 + 64);
    const Expander expander{store, render_speak, render_fence};
    expander.emit(out, work, true, newlines_to_br, KIND_COUNT);
}

}  // namespace

std::string escape_hintwell_html(std::string_view text) {
    std::string buf;
    return escaped(clean_text(text, buf, false));
}

std::string _format_rich_segment(std::string_view text, const HintwellPieceRenderer& render_speak,
                                 const HintwellPieceRenderer& render_fence, bool newlines_to_br) {
    std::string out;
    format_segment(out, text, render_speak, render_fence, newlines_to_br);
    return out;
}

HintwellFenceBody _fence_body(std::string_view raw) {
    std::string buf;
    FenceParts parts = fence_parts(clean_text(raw, buf, false));
    return {std::move(parts.info), std::string(parts.code)};
}

std::string _render_inline_code(std::string_view raw) {
    std::string buf;
    const std::string_view inner = inline_inner(clean_text(raw, buf, false));
    std::string out = "<code>";
    append_escaped(out, inner, false);
    out += "</code>";
    return out;
}

std::string _render_speak_qt(std::string_view raw) {
    std::string buf;
    return speak_qt(clean_text(raw, buf, false));
}

std::string _render_speak_web(std::string_view raw) {
    std::string buf;
    return speak_web(clean_text(raw, buf, false));
}

std::string _render_speak_tg(std::string_view raw) {
    std::string buf;
    return speak_tg(clean_text(raw, buf, false));
}

std::string _render_fence_qt(std::string_view raw) {
    std::string buf;
    return fence_qt(clean_text(raw, buf, false));
}

std::string _render_fence_web(std::string_view raw) {
    std::string buf;
    return fence_web(clean_text(raw, buf, false));
}

std::string _render_fence_tg(std::string_view raw) {
    std::string buf;
    return fence_tg(clean_text(raw, buf, false));
}

// The flavours hand the renderers raw texts that are already clean, so they
// use the variants that skip the check.
std::string format_hintwell_qt_html(std::optional<std::string_view> text) {
    std::string out(QT_WRAPPER_OPEN);
    format_segment(out, text.value_or(""), speak_qt, fence_qt, true);
    out += "</div>";
    return out;
}

std::string format_hintwell_web_html(std::optional<std::string_view> text) {
    std::string out;
    format_segment(out, text.value_or(""), speak_web, fence_web, false);
    return out;
}

std::string format_hintwell_telegram_html(std::optional<std::string_view> text) {
    std::string out;
    format_segment(out, text.value_or(""), speak_tg, fence_tg, false);
    return out;
}

std::string wrap_telegram_hintwell_message(std::string_view header,
                                           std::optional<std::string_view> body,
                                           std::size_t limit) {
    std::string header_buf;
    std::string out = escaped(clean_text(header, header_buf, true));

    // NUL goes first, so a body of NULs counts as blank and is not cut short.
    std::string body_buf;
    std::string text(strip(clean_text(body.value_or(""), body_buf, true)));
    if (utf8_length(text) > limit) {
        text = utf8_cut(text, limit);
        text += "\xE2\x80\xA6";  // …
    }
    if (text.empty())
        return out;
    out += "\n\n";
    format_segment(out, text, speak_tg, fence_tg, false);
    return out;
}

}  // namespace hintwell
