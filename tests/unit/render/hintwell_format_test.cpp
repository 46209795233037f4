/*
 * Checks the hint formatter against markup written out by hand, in its Qt, web and Telegram
 * flavours. A table of inputs runs through format(), with the Qt wrapper added where it applies.
 * Further tests call the segment, fence and inline code helpers directly, and check how the
 * Telegram message wrapper trims and cuts its body. Others format from inside a renderer, from
 * several threads at once and from threads that end while others work; the threaded ones compare
 * with results computed beforehand on the main thread. Long runs of unmatched marks close the set
 * and must come out unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "render/hintwell_format.h"

namespace hintwell {
namespace {

// The expected markup, written out independently of the formatter.
const std::string SAY_QT =
    "<span style=\"color:#fbbf24;font-weight:700;background:rgba(251,191,36,0.15);"
    "padding:1px 4px;border-radius:3px;\">🗣 ";
const std::string SAY_WEB = "<span class=\"hintwell-say\">🗣 ";
const std::string SAY_TG = "<b>🗣 ";
const std::string PRE_QT =
    "<pre style=\"background:#0b0f14;color:#e2e8f0;padding:8px;border-radius:6px;"
    "font-family:Consolas,monospace;font-size:10pt;white-space:pre-wrap;\">";
const std::string WRAP_QT = "<div style=\"color:#e8eaed;font-family:Segoe UI;font-size:11pt;\">";
// U+FFFD in UTF-8, expected where the input holds bytes that do not decode.
const std::string FFFD = "\xEF\xBF\xBD";

// n counts units, not bytes: repeat("я", 800) is 800 characters in 1600 bytes.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

enum class Flavour { Qt, Web, Tg };

// Lets one table drive all three formatters. The return after the switch is reached by none of the
// named flavours.
std::string format(Flavour flavour, const std::string& text) {
    switch (flavour) {
        case Flavour::Qt:
            return format_hintwell_qt_html(text);
        case Flavour::Web:
            return format_hintwell_web_html(text);
        case Flavour::Tg:
            return format_hintwell_telegram_html(text);
    }
    return {};
}

// input is a std::string and not a C string because some rows hold NUL, which would end a C
// string. name only labels a failure.
struct Case {
    const char* name;
    Flavour flavour;
    std::string input;
    std::string expected;  // the Qt flavour's body, without its wrapper
};

// The leftmost possible match wins, and marks that cannot open one stay as text. In
// "````\ncode```" the info may not hold a backtick, so the fence starts at the second backtick and
// the first is left over. In "***a***" bold text may not hold an asterisk, so the match starts at
// the second one, and one asterisk remains on each side.
std::vector<Case> format_cases() {
    // Lengths at the bound and one past it, in characters of two and four bytes. Counting bytes
    // would fail the row with 800 letters, and counting UTF-16 units the one with 800 emoji.
    const std::string p800 = repeat("я", 800);
    const std::string p801 = repeat("я", 801);
    const std::string e800 = repeat("😀", 800);  // 1600 UTF-16 units, 800 characters
    const std::string e801 = repeat("😀", 801);
    // "```code```" is no fence, as no line feed follows its info; the innermost backticks then
    // make inline code and two stay on each side. Inputs with NUL give their length, because a
    // literal alone would end at the first one: "\0bold:0\0 **x** \0speak:7\0" is 8 + 1 + 5 + 1 +
    // 9 = 24 bytes.
    return {
        // Escaping and line feeds outside markup.
        {"escape qt", Flavour::Qt, "a & b < c > d \"e\" 'f'",
         "a &amp; b &lt; c &gt; d &quot;e&quot; &#x27;f&#x27;"},
        {"escape web", Flavour::Web, "&amp;<", "&amp;amp;&lt;"},
        {"escape tg", Flavour::Tg, "'\"", "&#x27;&quot;"},
        {"lines qt", Flavour::Qt, "одна\nдве", "одна<br>две"},
        {"lines web", Flavour::Web, "одна\nдве", "одна\nдве"},
        {"lines tg", Flavour::Tg, "одна\nдве", "одна\nдве"},
        {"carriage return kept", Flavour::Qt, "a\r\nb", "a\r<br>b"},

        // Phrases and their 800-character bound.
        {"phrase", Flavour::Qt, "Скажите «Добрый день» им",
         "Скажите " + SAY_QT + "«Добрый день»</span> им"},
        {"phrase web", Flavour::Web, "«да»", SAY_WEB + "«да»</span>"},
        {"phrase tg", Flavour::Tg, "«да»", SAY_TG + "«да»</b>"},
        {"phrase escaped", Flavour::Web, "«a<b & 'c'»",
         SAY_WEB + "«a&lt;b &amp; &#x27;c&#x27;»</span>"},
        {"phrase of 800", Flavour::Qt, "«" + p800 + "»", SAY_QT + "«" + p800 + "»</span>"},
        {"phrase of 801", Flavour::Qt, "«" + p801 + "»", "«" + p801 + "»"},
        {"phrase of 800 emoji", Flavour::Tg, "«" + e800 + "»", SAY_TG + "«" + e800 + "»</b>"},
        {"phrase of 801 emoji", Flavour::Tg, "«" + e801 + "»", "«" + e801 + "»"},
        {"empty guillemets", Flavour::Qt, "«» и «»", "«» и «»"},
        {"unclosed guillemet", Flavour::Web, "«нет конца", "«нет конца"},
        {"phrase over lines", Flavour::Qt, "«раз\nдва»\nтри", SAY_QT + "«раз\nдва»</span><br>три"},
        {"leftmost phrase", Flavour::Tg, "««a» b»", SAY_TG + "««a»</b> b»"},
        // A run too long for one phrase is searched again from its next character.
        {"long run then phrase", Flavour::Tg, "«" + repeat("a", 900) + "«b»",
         "«" + repeat("a", 900) + SAY_TG + "«b»</b>"},
        {"two phrases", Flavour::Tg, "«a» и «b»", SAY_TG + "«a»</b> и " + SAY_TG + "«b»</b>"},

        // Code fences.
        {"fence sql web", Flavour::Web, "```sql\nSELECT 1;\n```",
         "<pre class=\"hintwell-code\" data-lang=\"sql\"><code>SELECT 1;</code></pre>"},
        {"fence sql qt", Flavour::Qt, "```sql\nSELECT 1;\n```", PRE_QT + "SELECT 1;</pre>"},
        {"fence sql tg", Flavour::Tg, "```sql\nSELECT 1;\n```", "<pre>SELECT 1;</pre>"},
        {"fence no info web", Flavour::Web, "```\nx = 1\n```",
         "<pre class=\"hintwell-code\"><code>x = 1</code></pre>"},
        {"fence info trimmed", Flavour::Web, "``` c++ \nint a;```",
         "<pre class=\"hintwell-code\" data-lang=\"c++\"><code>int a;</code></pre>"},
        {"fence info escaped", Flavour::Web, "```a\"b\nx```",
         "<pre class=\"hintwell-code\" data-lang=\"a&quot;b\"><code>x</code></pre>"},
        {"fence keeps leading blanks", Flavour::Tg, "```\n\n  if (a<b && c)\n\n```",
         "<pre>\n  if (a&lt;b &amp;&amp; c)</pre>"},
        {"fence among lines qt", Flavour::Qt, "До\n```\nx\ny\n```\nПосле",
         "До<br>" + PRE_QT + "x\ny</pre><br>После"},
        {"fence unclosed", Flavour::Qt, "```py\nprint(1)", "```py<br>print(1)"},
        {"fence without line feed", Flavour::Tg, "```code```", "``<code>code</code>``"},
        {"fence of four backticks", Flavour::Tg, "````\ncode```", "`<pre>code</pre>"},
        {"fence closes at first triple", Flavour::Tg, "```\na```b```", "<pre>a</pre>b```"},
        {"two fences", Flavour::Tg, "```\na```\n```\nb```", "<pre>a</pre>\n<pre>b</pre>"},

        // Markup inside a fence or a phrase stays as written.
        {"markup in fence", Flavour::Web, "```\n«a» `b` **c**\n```",
         "<pre class=\"hintwell-code\"><code>«a» `b` **c**</code></pre>"},
        {"markup in phrase", Flavour::Tg, "«run `ls` **now**»", SAY_TG + "«run `ls` **now**»</b>"},

        // Nesting both ways.
        {"phrase in bold", Flavour::Tg, "**«Да»**", "<b>" + SAY_TG + "«Да»</b></b>"},
        {"phrase in inline code", Flavour::Web, "`«x»`", "<code>" + SAY_WEB + "«x»</span></code>"},
        {"fence in phrase", Flavour::Qt, "«см. ```\ncode\n``` выше»",
         SAY_QT + "«см. " + PRE_QT + "code</pre> выше»</span>"},
        {"fence in phrase in bold", Flavour::Tg, "**x «```\nc```»**",
         "<b>x " + SAY_TG + "«<pre>c</pre>»</b></b>"},

        // Inline code and bold.
        {"inline code", Flavour::Qt, "use `x<y`", "use <code>x&lt;y</code>"},
        {"inline across line feed", Flavour::Qt, "`a\nb`", "`a<br>b`"},
        {"empty inline", Flavour::Tg, "`` x", "`` x"},
        {"bold", Flavour::Tg, "**важно** & ok", "<b>важно</b> &amp; ok"},
        {"bold over lines qt", Flavour::Qt, "**a\nb**", "<b>a\nb</b>"},
        {"bold of three asterisks", Flavour::Tg, "***a***", "*<b>a</b>*"},
        {"lone asterisks", Flavour::Tg, "2 * 3 ** 4", "2 * 3 ** 4"},

        // Text that reads like a token's inside, right after a token, is text.
        {"token-like text after fence", Flavour::Tg, "```\nx```bold:0**y**",
         "<pre>x</pre>bold:0<b>y</b>"},
        {"token-like text after inline", Flavour::Tg, "`a`speak:0«b»",
         "<code>a</code>speak:0" + SAY_TG + "«b»</b>"},

        // Empty input, NUL and invalid UTF-8.
        {"empty qt", Flavour::Qt, "", ""},
        {"empty web", Flavour::Web, "", ""},
        {"empty tg", Flavour::Tg, "", ""},
        {"only NUL", Flavour::Web, std::string("\0\0", 2), ""},
        {"NUL removed", Flavour::Tg, std::string("a\0b", 3), "ab"},
        {"forged token", Flavour::Tg, std::string("\0bold:0\0 **x** \0speak:7\0", 24),
         "bold:0 <b>x</b> speak:7"},
        {"invalid UTF-8", Flavour::Tg, "«\xFF»a\xC3", SAY_TG + "«" + FFFD + "»</b>a" + FFFD},
        {"broken lead before guillemet", Flavour::Tg, "\xC2«x»", FFFD + SAY_TG + "«x»</b>"},
    };
}

TEST(HintFormat, CasesInEveryFlavour) {
    for (const Case& c : format_cases()) {
        std::string expected = c.expected;
        // The rows hold only the body, so that they need not repeat the wrapper, which the other
        // two flavours do not have.
        if (c.flavour == Flavour::Qt)
            expected = WRAP_QT + expected + "</div>";
        EXPECT_EQ(format(c.flavour, c.input), expected) << c.name;
    }
}

// std::nullopt gives the same as an empty string: nothing in the web and Telegram flavours, the
// bare wrapper in Qt.
TEST(HintFormat, AbsentTextCountsAsEmpty) {
    EXPECT_EQ(format_hintwell_qt_html(std::nullopt), WRAP_QT + "</div>");
    EXPECT_EQ(format_hintwell_web_html(std::nullopt), "");
    EXPECT_EQ(format_hintwell_telegram_html(std::nullopt), "");
}

// The renderers stand in for real ones and record what they get. The fence is cut out before the
// phrase, so speak sees the fence's token in place of its text and passes it on; the token in its
// result is then replaced by what fence returned.
TEST(HintFormat, RichSegmentHandsRawTextsToTheRenderersAndExpandsTheirTokens) {
    std::vector<std::string> speak_seen, fence_seen;
    const HintwellPieceRenderer speak = [&](std::string_view raw) {
        // Stored as a copy, so the checks below do not depend on how long the view stays valid.
        speak_seen.emplace_back(raw);
        return "S(" + std::string(raw) + ")";
    };
    const HintwellPieceRenderer fence = [&](std::string_view raw) {
        fence_seen.emplace_back(raw);
        return std::string("F");
    };
    // The true asks for <br> in place of line feeds outside markup, as after the phrase here. The
    // line feeds inside the fence reach its renderer unchanged.
    EXPECT_EQ(_format_rich_segment("«a ```\nx\n``` b»\n<", speak, fence, true),
              "S(«a F b»)<br>&lt;");
    // Must stop the test on failure, since the next line reads element 0.
    ASSERT_EQ(speak_seen.size(), 1u);
    // The length counts bytes: two for each guillemet, nine for the token with its NUL at both
    // ends, and four for the letters and spaces, 17 in all.
    EXPECT_EQ(speak_seen[0], std::string("«a \0fence:0\0 b»", 17));
    EXPECT_EQ(fence_seen, std::vector<std::string>{"```\nx\n```"});
    // Empty text gives an empty result even with <br> switched on.
    EXPECT_EQ(_format_rich_segment("", speak, fence, true), "");
}

TEST(HintFormat, RendererMayFormatAgainFromInside) {
    // The inner call must not disturb the outer call's working copies.
    const HintwellPieceRenderer speak = [](std::string_view raw) {
        // Each guillemet takes two bytes in UTF-8, so two go at the front and four in all.
        const std::string inner(raw.substr(2, raw.size() - 4));  // without « and »
        return "[" + format_hintwell_telegram_html(inner) + "]";
    };
    // The text after the phrase has the same kinds of markup as its inside, so pieces mixed up
    // between the inner and the outer call would show in the result.
    EXPECT_EQ(_format_rich_segment("x «**a** `b`» and **c** `d`", speak, _render_fence_tg, false),
              "x [<b>a</b> <code>b</code>] and <b>c</b> <code>d</code>");
}

TEST(HintFormat, ThreadsFormatAtTheSameTime) {
    std::vector<std::string> texts, expected;
    // The texts differ in number and length, so an answer that belongs to another thread's text
    // would not match.
    for (int i = 0; i < 8; ++i) {
        texts.push_back(
            repeat("«фраза " + std::to_string(i) + "» **b** `c`\n```\nx\n```\n", 50 + i));
        // Computed before any of the threads starts, so these results come from undisturbed calls.
        expected.push_back(format_hintwell_qt_html(texts.back()));
    }
    // Each thread adds only to its own element and the vector is not resized, so no lock is
    // needed. The elements must be separate objects for this, which those of a vector<bool> would
    // not be.
    std::vector<int> mismatches(texts.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The vectors are captured by
        // reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The comparison yields 0 or 1, so the sum is the number of wrong answers in 200
                // rounds.
                mismatches[t] += format_hintwell_qt_html(texts[t]) != expected[t];
            }
        });
    }
    // The counts may be read only after every thread has been joined.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(texts.size(), 0));
}

// Threads that formatted end while others format (on Windows, one that
// ended used to free what it kept for later after that memory had gone to
// another: crashes, and now and then a wrong answer elsewhere).
TEST(HintFormat, ThreadsThatFormattedEndWhileOthersFormat) {
    std::vector<std::string> texts, expected;
    for (int i = 0; i < 8; ++i) {
        texts.push_back(
            repeat("«фраза " + std::to_string(i) + "» **b** `c`\n```\nx\n```\n", 5 + i));
        // As above, the expected results are ready before the lanes start.
        expected.push_back(format_hintwell_qt_html(texts.back()));
    }
    // Each lane runs one short-lived thread after another.
    std::vector<int> mismatches(texts.size(), 0);
    std::vector<std::thread> lanes;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        lanes.emplace_back([&, t] {
            for (int n = 0; n < 60; ++n) {
                // Joined at once, so a lane has one such thread at a time and its additions to
                // mismatches[t] cannot overlap. With eight lanes side by side, 8 × 60 = 480
                // threads come and go while other lanes are formatting.
                std::thread([&] {
                    for (int i = 0; i < 3; ++i)
                        mismatches[t] += format_hintwell_qt_html(texts[t]) != expected[t];
                }).join();
            }
        });
    }
    // Joining a lane also covers its short-lived threads, since it joins each of them itself.
    for (auto& lane : lanes)
        lane.join();
    EXPECT_EQ(mismatches, std::vector<int>(texts.size(), 0));
}

// The info comes back trimmed but the code does not: "x = 1\n" keeps its line feed, which the
// renderers drop later. Without a complete fence the raw text comes back unchanged as the code,
// with an empty info.
TEST(HintFormat, FenceBodyTriesWholeThenSearchThenFallsBack) {
    struct {
        std::string raw, info, code;
    } cases[] = {
        {"```py\nx = 1\n```", "py", "x = 1\n"},
        {" \n```py \ncode```\t\n", "py", "code"},  // surrounding white space trimmed
        {"```\na```b```", "", "a```b"},            // as a whole, only the last backticks close
        {"before ```js\ncode``` after ```x\ny```", "js", "code"},  // first fence inside
        {"no fence here", "", "no fence here"},
        {"```unclosed\ncode", "", "```unclosed\ncode"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const HintwellFenceBody body = _fence_body(c.raw);
        EXPECT_EQ(body.info, c.info) << c.raw;
        EXPECT_EQ(body.code, c.code) << c.raw;
    }
}

// Only the first inline code found is kept and the text around it is dropped, so "x `b` y `c`"
// gives just b. A text of nothing but backticks gives an empty element.
TEST(HintFormat, InlineCodeTriesWholeThenSearchThenStripsBackticks) {
    struct {
        std::string raw, html;
    } cases[] = {
        {"`a<b`", "<code>a&lt;b</code>"}, {"x `b` y `c`", "<code>b</code>"},
        {"``a``", "<code>a</code>"},      // not whole; the search finds `a`
        {"`a\nb`", "<code>a\nb</code>"},  // no inline code at all: backticks stripped
        {"```", "<code></code>"},         {"plain", "<code>plain</code>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_render_inline_code(c.raw), c.html) << c.raw;
}

TEST(HintFormat, TelegramMessageCutsTheBodyInCodePoints) {
    const std::string header = "Подсказка <1> & «ко»";
    const std::string escaped_header = "Подсказка &lt;1&gt; &amp; «ко»";

    // No limit is passed in these calls, so they pin the default: 3500 characters pass whole, and
    // one more is cut off and replaced by the ellipsis.
    const std::string exact = repeat("ж", 3500);
    EXPECT_EQ(wrap_telegram_hintwell_message(header, exact), escaped_header + "\n\n" + exact);
    EXPECT_EQ(wrap_telegram_hintwell_message(header, exact + "ж"),
              escaped_header + "\n\n" + exact + "…");

    // The cut comes before formatting: a phrase cut open stays plain text.
    const std::string phrase = "«" + repeat("a", 3499) + "»";
    // The phrase has 1 + 3499 + 1 = 3501 characters, so the cut takes off just the closing
    // guillemet.
    EXPECT_EQ(wrap_telegram_hintwell_message(header, phrase),
              escaped_header + "\n\n«" + repeat("a", 3499) + "…");

    // The white space at both ends is gone before formatting, so the line feed after < does not
    // show.
    EXPECT_EQ(wrap_telegram_hintwell_message("h", "  **x** <\n"), "h\n\n<b>x</b> &lt;");
    // The limit of 3 covers the guillemet and two letters, and the ellipsis is added on top.
    // Without its » the rest is no phrase, so it gets no tag.
    EXPECT_EQ(wrap_telegram_hintwell_message("h", "«abcdef»", 3), "h\n\n«ab…");
    // Trimming comes before counting: the leading space takes none of the two places, and each
    // emoji takes one although it has four bytes.
    EXPECT_EQ(wrap_telegram_hintwell_message("h", " 😀😀😀 ", 2), "h\n\n😀😀…");
}

TEST(HintFormat, TelegramMessageWithBlankBodyIsTheHeaderAlone) {
    // Absent, empty, white space including U+3000, and a space between two NULs: each leaves no
    // body, so the two line feeds after the header are left out as well. The header is escaped all
    // the same.
    for (const std::optional<std::string>& body :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \n\t\u3000"),
          std::optional<std::string>(std::string("\0 \0", 3))}) {
        EXPECT_EQ(wrap_telegram_hintwell_message("<h>", body), "&lt;h&gt;");
    }
}

// None of these runs holds a complete piece: the guillemets have no », and nothing stands between
// the backticks or asterisks. With 100000 units, a search that read on to the end from each mark
// would take very long, though no time is checked here.
TEST(HintFormat, LongUnmatchedMarkupComesOutUnchanged) {
    for (const std::string& unit : {std::string("«"), std::string("```"), std::string("**"),
                                    std::string("`"), std::string("«a")}) {
        const std::string text = repeat(unit, 100000);
        EXPECT_EQ(format_hintwell_web_html(text), text) << unit;
    }
    // Every « shares the one far-away », more than 800 characters on.
    const std::string many = repeat("«" + repeat("b", 900), 200) + "»";
    EXPECT_EQ(format_hintwell_web_html(many), many);
}

}  // namespace
}  // namespace hintwell
