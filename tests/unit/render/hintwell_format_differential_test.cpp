// The formatter against a reference built literally on regular expressions
// (QRegularExpression, i.e. PCRE2), over thousands of random hint-like texts.
//
// Character counts: QRegularExpression works on UTF-16 but always compiles in
// PCRE2's UTF mode, so "{1,800}" counts code points even for characters
// outside the BMP. ReferenceCountsCodePoints checks that, and the generator
// makes phrases of 790..810 emoji and mixed characters around the bound.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <random>
#include <string>

#include "render/hintwell_format.h"

namespace hintwell {
namespace {

// The byte count comes from the string itself, so a NUL inside the text does not end the
// conversion early.
QString q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// ---- The reference ----

const QRegularExpression FENCE_REF(q("```([^\\n`]*)\\n(.*?)```"),
                                   QRegularExpression::DotMatchesEverythingOption |
                                       QRegularExpression::UseUnicodePropertiesOption);
// Only the closing guillemet is barred from the inside, so in "««a» b»" the phrase is "««a»", from
// the first « to the first ».
const QRegularExpression SPEAK_REF(q("«([^»]{1,800})»"),
                                   QRegularExpression::UseUnicodePropertiesOption);
// Inline code may not run over a line feed, while the bold pattern below may.
const QRegularExpression INLINE_REF(q("`([^`\\n]+)`"));
const QRegularExpression BOLD_REF(q("\\*\\*([^*]+)\\*\\*"));
// Matches what token() makes. The backslashes are doubled so that the pattern holds the escape
// \x00 as text and no real NUL.
const QRegularExpression TOKEN_REF(q("\\x00(?:fence|speak|inline|bold):\\d+\\x00"));

// The white-space set of str.strip(): Unicode separators, the C0 spaces and
// the information separators U+001C..U+001F.
bool ref_space(QChar c) {
    // QChar::isSpace() does not count U+001C..U+001F, so they are added by hand. TextMaker draws
    // U+001F among its pieces.
    return c.isSpace() || (c.unicode() >= 0x1C && c.unicode() <= 0x1F);
}

// Used alone on code, where leading blank lines and indentation must stay.
QString ref_rstrip(const QString& s) {
    qsizetype end = s.size();
    while (end > 0 && ref_space(s[end - 1]))
        --end;
    return s.left(end);
}

QString ref_strip(const QString& s) {
    qsizetype begin = 0;
    while (begin < s.size() && ref_space(s[begin]))
        ++begin;
    return ref_rstrip(s.mid(begin));
}

// The ampersand goes first. Done later, it would escape the entities made by the other steps
// again, and < would end up as &amp;lt;.
QString ref_escape(QString s) {
    s.replace('&', "&amp;");
    s.replace('<', "&lt;");
    s.replace('>', "&gt;");
    s.replace('"', "&quot;");
    s.replace('\'', "&#x27;");
    return s;
}

// Tries three readings in turn: the trimmed text as one whole fence, then the first fence found in
// the untrimmed text, then the raw text itself as code without info. The order matters for
// "```\na```b```": read as a whole the code is "a```b", while a plain search would stop at "a".
std::pair<QString, QString> ref_fence_body(const QString& raw) {
    // The anchored pattern adds no capture of its own, so 1 is still the info and 2 the code. The
    // options have to be passed along, or the dot would not match line feeds.
    const QRegularExpression whole(QRegularExpression::anchoredPattern(FENCE_REF.pattern()),
                                   FENCE_REF.patternOptions());
    QRegularExpressionMatch m = whole.match(ref_strip(raw));
    if (!m.hasMatch())
        m = FENCE_REF.match(raw);
    if (!m.hasMatch())
        return {QString(), raw};
    return {ref_strip(m.captured(1)), m.captured(2)};
}

// The same order as ref_fence_body(): whole text, first match inside, then a fallback. Text around
// a match found inside is dropped.
QString ref_inline_code(const QString& raw) {
    const QRegularExpression whole(QRegularExpression::anchoredPattern(INLINE_REF.pattern()));
    QRegularExpressionMatch m = whole.match(raw);
    if (!m.hasMatch())
        m = INLINE_REF.match(raw);
    QString inner;
    if (m.hasMatch()) {
        inner = m.captured(1);
    } else {
        // Each loop is bounded by the other end, so a text of backticks alone leaves an empty
        // inner and not a negative length.
        qsizetype begin = 0, end = raw.size();
        while (begin < end && raw[begin] == '`')
            ++begin;
        while (end > begin && raw[end - 1] == '`')
            --end;
        inner = raw.mid(begin, end - begin);
    }
    return "<code>" + ref_escape(inner) + "</code>";
}

const QString HEAD = q("🗣 ");

// Holds what differs between the flavours: how phrases and fences are rendered, and whether a line
// feed outside markup becomes <br>. Bold and inline code are rendered alike in all three by
// ref_segment().
struct RefFlavour {
    std::function<QString(const QString&)> speak, fence;
    bool br;
};

const RefFlavour REF_QT{
    [](const QString& raw) {
        // The raw phrase may still hold a fence token. ref_escape() leaves NUL, letters, digits
        // and colons alone, so the token survives for the later fence step.
        return q("<span style=\"color:#fbbf24;font-weight:700;background:rgba(251,191,36,0.15);"
                 "padding:1px 4px;border-radius:3px;\">") +
               HEAD + ref_escape(raw) + "</span>";
    },
    [](const QString& raw) {
        return q("<pre style=\"background:#0b0f14;color:#e2e8f0;padding:8px;border-radius:6px;"
                 "font-family:Consolas,monospace;font-size:10pt;white-space:pre-wrap;\">") +
               ref_escape(ref_rstrip(ref_fence_body(raw).second)) + "</pre>";
    },
    true};

const RefFlavour REF_WEB{
    [](const QString& raw) {
        return "<span class=\"hintwell-say\">" + HEAD + ref_escape(raw) + "</span>";
    },
    [](const QString& raw) {
        const auto [info, code] = ref_fence_body(raw);
        // A blank info gives no attribute at all. The double quote is escaped too, so an info such
        // as a"b cannot end the attribute early.
        const QString lang = info.isEmpty() ? QString() : " data-lang=\"" + ref_escape(info) + "\"";
        return "<pre class=\"hintwell-code\"" + lang + "><code>" + ref_escape(ref_rstrip(code)) +
               "</code></pre>";
    },
    false};

const RefFlavour REF_TG{[](const QString& raw) { return "<b>" + HEAD + ref_escape(raw) + "</b>"; },
                        [](const QString& raw) {
                            // The info is dropped here as in REF_QT; only REF_WEB puts it out.
                            return "<pre>" + ref_escape(ref_rstrip(ref_fence_body(raw).second)) +
                                   "</pre>";
                        },
                        false};

// A placeholder such as "\0bold:2\0", where the number is the position in the list stored for that
// kind. Input text cannot bring a token of its own, because ref_segment() removes NUL first.
QString token(const char* kind, qsizetype index) {
    return QChar(0) + QString::fromLatin1(kind) + ":" + QString::number(index) + QChar(0);
}

// Works in three stages: each kind of markup is cut out and replaced by tokens, the text left
// between the tokens is escaped, and the tokens are then replaced by rendered markup.
QString ref_segment(QString text, const RefFlavour& flavour) {
    text.remove(QChar(0));  // NUL is dropped before formatting
    if (text.isEmpty())
        return {};
    // The order decides what may nest. Fences go first, so markup inside code stays as written; a
    // piece can hold tokens only of kinds listed before its own. patterns and stored use the same
    // indexes.
    const char* kinds[] = {"fence", "speak", "inline", "bold"};
    const QRegularExpression* patterns[] = {&FENCE_REF, &SPEAK_REF, &INLINE_REF, &BOLD_REF};
    QStringList stored[4];
    for (int k = 0; k < 4; ++k) {
        QString out;
        qsizetype last = 0;
        QRegularExpressionMatchIterator it = patterns[k]->globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            out += text.mid(last, m.capturedStart() - last);
            // Bold is stored without its asterisks. The others keep their marks, since a phrase is
            // shown with its guillemets and the fence and inline renderers take the text apart
            // themselves.
            stored[k].append(k == 3 ? m.captured(1) : m.captured(0));
            out += token(kinds[k], stored[k].size() - 1);
            last = m.capturedEnd();
        }
        out += text.mid(last);
        // The next kind searches the text with the tokens in place, so a fence inside a phrase
        // counts towards the 800 as its token: "\0fence:0\0" is 9 characters, however long the
        // code.
        text = out;
    }

    // Escaping comes before <br> goes in, or the tag's own brackets would be escaped. Stored
    // pieces do not pass through here, so a line feed inside a phrase or bold text stays a line
    // feed even in the Qt flavour.
    const auto stretch = [&](const QString& s) {
        QString e = ref_escape(s);
        if (flavour.br)
            e.replace('\n', "<br>");
        return e;
    };
    QString html;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = TOKEN_REF.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        html += stretch(text.mid(last, m.capturedStart() - last)) + m.captured(0);
        last = m.capturedEnd();
    }
    html += stretch(text.mid(last));

    // Substitution, bold first and fence last. Tokens are found with the
    // token pattern over the whole text, left to right, and only those of the
    // step's kind replaced. Searching for one token's own text instead would
    // go wrong on "```\nx```bold:0**y**": its working copy
    // "\0fence:0\0bold:0\0bold:0\0" holds "\0bold:0\0" first at the fence
    // token's closing NUL.
    const auto substitute = [&](const char* kind,
                                const std::function<QString(const QString&)>& render,
                                const QStringList& raws) {
        const QString prefix = QChar(0) + QString::fromLatin1(kind) + ":";
        QString out;
        qsizetype last = 0;
        QRegularExpressionMatchIterator tokens = TOKEN_REF.globalMatch(html);
        while (tokens.hasNext()) {
            const QRegularExpressionMatch m = tokens.next();
            // last is not moved for a token of another kind, so that token is copied along with
            // the text around it and waits for its own step.
            if (!m.captured(0).startsWith(prefix))
                continue;
            // Without the prefix and the closing NUL only the number is left: "\0speak:12\0" gives
            // 12.
            const qsizetype index = m.captured(0).mid(prefix.size()).chopped(1).toLongLong();
            out += html.mid(last, m.capturedStart() - last) + render(raws[index]);
            last = m.capturedEnd();
        }
        html = out + html.mid(last);
    };
    // This is the reverse of the order in which pieces were cut out, so tokens that a rendered
    // piece brings along are still to be replaced. In "**x «```\nc```»**" bold puts out a speak
    // token, and speak a fence token.
    substitute(
        "bold", [](const QString& raw) { return "<b>" + ref_escape(raw) + "</b>"; }, stored[3]);
    substitute("inline", ref_inline_code, stored[2]);
    substitute("speak", flavour.speak, stored[1]);
    substitute("fence", flavour.fence, stored[0]);
    return html;
}

// The wrapper is there for empty text too, where ref_segment() returns nothing.
QString ref_qt(const QString& text) {
    return q("<div style=\"color:#e8eaed;font-family:Segoe UI;font-size:11pt;\">") +
           ref_segment(text, REF_QT) + "</div>";
}

// NUL is removed before trimming, so that one at the edge does not shield the white space behind
// it. The cut comes before formatting, so the limit counts source characters and never splits a
// tag or an entity.
QString ref_wrap_telegram(const QString& header, QString body, qsizetype limit) {
    const QString head = ref_escape(QString(header).remove(QChar(0)));
    body = ref_strip(body.remove(QChar(0)));
    // One element per code point, so the cut cannot split a surrogate pair. The ellipsis comes on
    // top of the limit: with limit 0 a body that is not blank shrinks to the ellipsis alone.
    const QList<uint> points = body.toUcs4();
    if (points.size() > limit) {
        body = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), limit) +
               QChar(0x2026);
    }
    if (body.isEmpty())
        return head;
    return head + "\n\n" + ref_segment(body, REF_TG);
}

// ---- Random hint-like texts ----

class TextMaker {
  public:
    // The engine gives the same numbers for a seed everywhere, but uniform_int_distribution may
    // map them differently from one standard library to another, so a case number names the same
    // text only within one library.
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    // Pieces are joined without separators so that marks run into each other. No pieces at all
    // gives the empty text.
    std::string hint() {
        std::string s;
        const int pieces = pick(0, 40);
        for (int i = 0; i < pieces; ++i) {
            if (pick(0, 60) == 0) {
                s += long_phrase();
            } else {
                s += piece();
            }
        }
        return s;
    }

    // Input for the fence and inline code helpers: fewer pieces, with white space at either end
    // one time in three to exercise the trimming.
    std::string raw() {
        std::string s = pick(0, 2) == 0 ? " \n" : "";
        const int pieces = pick(0, 10);
        for (int i = 0; i < pieces; ++i)
            s += piece();
        if (pick(0, 2) == 0)
            s += "\t ";
        return s;
    }

    // Both ends are included. Each call moves rng_ on, so a draw added anywhere changes the texts
    // that follow.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  private:
    std::string piece() {
        // Single marks make broken and overlapping markup, while the complete pieces at the end
        // make sure of real matches. Entries listed twice are drawn twice as often.
        static const std::string pieces[] = {
            "«",
            "»",
            "«",
            "»",
            "`",
            "``",
            "```",
            "```",
            "```sql\n",
            "```py ",
            "*",
            "**",
            "**",
            "\n",
            "\n",
            " ",
            " ",
            "слово",
            "Да",
            "word",
            "x",
            "<",
            ">",
            "&",
            "'",
            "\"",
            "😀",
            "🗣",
            "\t",
            "\r\n",
            std::string(1, '\0'),
            "bold:0",
            "fence:1",
            "…",
            "\u3000",
            "\x1f",
            "&amp;",
            "«Скажите: да»",
            "`код`",
            "**жирный**",
            "```\nSELECT 1;\n```",
        };
        return pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    }

    // A phrase close to the 800-character bound, in characters of 1 to 4
    // bytes (emoji are two UTF-16 units each), sometimes holding a fence
    // whose token then counts instead of its text.
    std::string long_phrase() {
        static const std::string units[] = {"a", "я", "😀", " ", "\n", "«"};
        std::string s = "«";
        // Each unit is one code point, so without a fence n is the exact length after the «: 800
        // still fits, 801 is too long when counted from there.
        const int n = pick(790, 810);
        // A position equal to n is never reached by the loop, so no fence is put in then.
        const int fence_at = pick(0, 3) == 0 ? pick(0, n) : -1;
        const int unit = pick(0, 3);
        for (int i = 0; i < n; ++i) {
            if (i == fence_at)
                s += "```\nx```";
            // Five times in six the phrase's main unit, one of the first four; otherwise a draw
            // from all six, which is how line feeds and further « get in.
            s += units[pick(0, 5) == 0 ? pick(0, 5) : unit];
        }
        // One phrase in five stays open, though a » in a later piece may still close it.
        if (pick(0, 4) != 0)
            s += "»";
        return s;
    }

    std::mt19937 rng_;
};

// Makes a text readable in a failure message. The cut is at 400 bytes, so it may split a
// character.
std::string show(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\0') {
            out += "\\0";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out.size() > 400 ? out.substr(0, 400) + "..." : out;
}

TEST(HintFormatDifferential, ReferenceCountsCodePoints) {
    std::string e800, e801;
    for (int i = 0; i < 800; ++i)
        e800 += "😀";
    e801 = e800 + "😀";
    EXPECT_TRUE(SPEAK_REF.match(q("«" + e800 + "»")).hasMatch());
    EXPECT_FALSE(SPEAK_REF.match(q("«" + e801 + "»")).hasMatch());
}

TEST(HintFormatDifferential, RandomTextsMatchTheRegexReferenceInEveryFlavour) {
    TextMaker maker(20240611);
    int long_ones = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string text = maker.hint();
        const QString qtext = q(text);
        // size() counts bytes, so a phrase made mainly of one-byte characters does not reach this
        // by itself.
        if (text.size() > 1600)
            ++long_ones;
        ASSERT_EQ(format_hintwell_qt_html(text), ref_qt(qtext).toStdString())
            << "case " << i << ": " << show(text);
        ASSERT_EQ(format_hintwell_web_html(text), ref_segment(qtext, REF_WEB).toStdString())
            << "case " << i << ": " << show(text);
        ASSERT_EQ(format_hintwell_telegram_html(text), ref_segment(qtext, REF_TG).toStdString())
            << "case " << i << ": " << show(text);

        // Limits this small let the cut fall inside markup. The draw comes from the texts' own
        // generator, so later texts depend on it.
        const int limit = maker.pick(0, 80);
        ASSERT_EQ(
            wrap_telegram_hintwell_message("Вопрос <" + std::to_string(i) + ">", text, limit),
            ref_wrap_telegram(q("Вопрос <" + std::to_string(i) + ">"), qtext, limit).toStdString())
            << "case " << i << " limit " << limit << ": " << show(text);
    }
    EXPECT_GT(long_ones, 100);  // the 800 bound was really exercised
}

// Calls the helpers with texts that the formatter would not cut out as pieces, such as ones
// without any fence or backtick, so that their fallbacks are compared as well.
TEST(HintFormatDifferential, RandomRawTextsMatchTheReferenceSteps) {
    TextMaker maker(77);
    for (int i = 0; i < 3000; ++i) {
        const std::string raw = maker.raw();
        const QString qraw = q(raw);
        const HintwellFenceBody body = _fence_body(raw);
        const auto [info, code] = ref_fence_body(qraw);
        ASSERT_EQ(body.info, info.toStdString()) << show(raw);
        ASSERT_EQ(body.code, code.toStdString()) << show(raw);
        ASSERT_EQ(_render_inline_code(raw), ref_inline_code(qraw).toStdString()) << show(raw);
    }
}

}  // namespace
}  // namespace hintwell
