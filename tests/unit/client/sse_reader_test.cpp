/*
 * Feeds bytes of a server-sent event stream to the line splitter and to the hint reader built for
 * such lines, and checks what comes out. The splitter turns chunks cut anywhere into whole lines;
 * the reader takes the JSON from data lines, keeps the answer so far and reports deltas, the end
 * and errors through callbacks. Both hold state between feeds, and finish() is what releases a
 * last line without an end. Junk lines are logged or skipped, while an error event, an overlong
 * line or a throwing callback leaves feed() as an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/errors.h"
#include "client/sse_reader.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

using nlohmann::json;

// Runs the chunks through one splitter, so a line may begin in one chunk and end in another. Each
// line is copied into a string because the callback gets only a view.
std::vector<std::string> split_whole(const std::vector<std::string_view>& chunks) {
    SseLineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (auto chunk : chunks)
        splitter.feed(chunk, collect);
    splitter.finish(collect);
    return lines;
}

TEST(SseLineSplitter, EveryLineEndAtEverySplitPoint) {
    // LF, CRLF, CR, an empty line of each kind, and a last line without an end.
    const std::string stream = "one\ntwo\r\nthree\rfour\n\r\n\r\rfive\r\n\nlast";
    const std::vector<std::string> expected = {"one", "two", "three", "four", "",
                                               "",    "",    "five",  "",     "last"};
    ASSERT_EQ(split_whole({stream}), expected);
    // The stream is 35 bytes long. Cuts at 0 and 35 give an empty chunk, which must change
    // nothing; a cut at 8 parts the CR of "two" from its LF, which must not produce an extra empty
    // line.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const std::string_view all = stream;
        EXPECT_EQ(split_whole({all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
        // Starting at cut rather than cut + 1 also tries an empty middle chunk, as when a CR and
        // its LF come with nothing between them.
        for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
            ASSERT_EQ(
                split_whole({all.substr(0, cut), all.substr(cut, cut2 - cut), all.substr(cut2)}),
                expected)
                << "cuts at " << cut << " and " << cut2;
        }
    }
}

// The splitter can't wait for the byte after a CR, or the last event received would hang until
// more data came. It has to remember that CR instead, and drop an LF that opens the next chunk.
TEST(SseLineSplitter, HandsOutEachLineAsSoonAsItEnds) {
    SseLineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    splitter.feed("data: a", collect);
    EXPECT_TRUE(lines.empty());
    splitter.feed("b\r", collect);  // a CR ends the line even before the next byte
    EXPECT_EQ(lines, std::vector<std::string>{"data: ab"});
    splitter.feed("\n", collect);  // ... and the LF that follows adds no empty line
    EXPECT_EQ(lines.size(), 1u);
    splitter.feed("\n", collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"data: ab", ""}));
}

struct Seen {
    std::vector<std::string> deltas;
    std::vector<json> dones;
    std::vector<std::string> errors;
};

// Records what the reader reports. The callbacks hold this, so a copied or moved Reader would
// still write into the first one's seen; keep it where it was made.
struct Reader {
    Seen seen;
    HintStreamReader reader{[this](const std::string& t) { seen.deltas.push_back(t); },
                            [this](const json& e) { seen.dones.push_back(e); },
                            [this](const std::string& m) { seen.errors.push_back(m); }};
};

// A line may be as long as the limit, in one chunk or many; one byte more,
// whether it ends or not, fails the stream and drops what it held.
TEST(SseLineSplitter, ALineLongerThanTheLimitFails) {
    // The limit here is 8 bytes and leaves out the line end: "12345678" passes even with CR and LF
    // after it. Length is summed over chunks, so "1234" and "56789" fail together at 9 bytes
    // without waiting for an end.
    const struct {
        std::vector<std::string_view> chunks;
        bool fails;
    } cases[] = {
        {{"12345678\n"}, false},
        {{"1234", "5678", "\r\n"}, false},
        {{"12345678"}, false},  // unended, but not too long yet
        {{"123456789\n"}, true},
        {{"1234", "56789"}, true},
        {{"ok\n123456", "789", "\n"}, true},
    };
    for (const auto& c : cases) {
        SseLineSplitter splitter(8);
        std::vector<std::string> lines;
        const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
        try {
            // No finish() here: the failure has to come from feed() itself, before the rest of the
            // stream arrives.
            for (auto chunk : c.chunks)
                splitter.feed(chunk, collect);
            EXPECT_FALSE(c.fails) << c.chunks.front();
        } catch (const HintwellApiError& e) {
            EXPECT_TRUE(c.fails) << c.chunks.front();
            EXPECT_EQ(e.kind, ErrorKind::BadAnswer);
            EXPECT_STREQ(e.what(), "Строка потока ответа слишком длинная (больше 1 МБ)");
            EXPECT_EQ(splitter.pending_bytes(), 0u) << "nothing of the line is kept";
        }
        // Lines completed before the failure have already been handed out, such as "ok" in the
        // last case; none may exceed the limit.
        for (const auto& line : lines)
            EXPECT_LE(line.size(), 8u);
    }

    // The real limit: a data line of exactly 1 MiB still counts.
    Seen seen;
    // The 32 bytes are the JSON around the text: 30 up to and including its opening quote, and 2
    // for the closing quote and brace. Change the event's wording and this number must follow.
    const std::string text(SSE_LINE_MAX_BYTES - 32, 'x');
    const std::string line = R"(data: {"type":"delta","text":")" + text + "\"}";
    ASSERT_EQ(line.size(), SSE_LINE_MAX_BYTES);
    HintStreamReader reader([&](const std::string& t) { seen.deltas.push_back(t); });
    reader.feed(line.substr(0, 1000));
    reader.feed(line.substr(1000) + "\n");
    ASSERT_EQ(seen.deltas.size(), 1u);
    EXPECT_EQ(seen.deltas[0].size(), text.size());
    reader.feed(line.substr(0, 1000));
    try {
        // The "y" makes the line one byte too long. It would also spoil the JSON, but bad JSON is
        // only logged, so the exception shows that the length is checked first.
        reader.feed(line.substr(1000) + "y\n");
        ADD_FAILURE() << "a line past the limit was taken";
    } catch (const HintwellApiError& e) {
        EXPECT_EQ(e.kind, ErrorKind::BadAnswer);
    }
    EXPECT_EQ(reader.text().size(), text.size()) << "the answer so far stays";
}

TEST(HintStreamReader, DeltasAccumulateAndDoneFallsBackToThem) {
    Reader r;
    // A delta's piece may come under "text" or "delta". The callback gets the whole text so far,
    // not the piece, and is called even for a delta with neither key, which is why "first second"
    // appears twice.
    r.reader.feed(
        "data: {\"type\":\"session\",\"session_id\":\"s\"}\n\n"
        "data: {\"type\":\"delta\",\"text\":\"first \"}\n\n"
        "data: {\"type\":\"delta\",\"delta\":\"second\"}\n\n"
        "data: {\"type\":\"delta\"}\n\n"
        "data: {\"type\":\"done\",\"model_name\":\"GPT\"}\n\n");
    r.reader.finish();
    EXPECT_EQ(r.seen.deltas, (std::vector<std::string>{"first ", "first second", "first second"}));
    ASSERT_EQ(r.seen.dones.size(), 1u);
    EXPECT_EQ(r.seen.dones[0]["model_name"], "GPT");
    EXPECT_EQ(r.reader.text(), "first second");
}

TEST(HintStreamReader, DoneReplacesTheTextAndReadingGoesOn) {
    struct Case {
        std::string done;
        std::string expected;
    };
    // The final text is the first non-empty string among "text" and "reply". If neither is one, as
    // with the number 5 and an empty reply, the text gathered from deltas stays.
    const std::vector<Case> cases = {
        {R"({"type":"done","text":"final","reply":"other"})", "final"},
        {R"({"type":"done","text":"","reply":"the reply"})", "the reply"},
        {R"({"type":"done","text":5,"reply":""})", "acc"},
        {R"({"type":"done"})", "acc"},
    };
    for (const auto& c : cases) {
        Reader r;
        r.reader.feed("data: {\"type\":\"delta\",\"text\":\"acc\"}\n");
        r.reader.feed("data: " + c.done + "\n");
        EXPECT_EQ(r.reader.text(), c.expected) << c.done;
        // Events after "done" are handled like any other.
        r.reader.feed("data: {\"type\":\"delta\",\"text\":\"+\"}\n");
        // The new delta is added to the replaced text, giving "final+" in the first case and not
        // "acc+".
        EXPECT_EQ(r.reader.text(), c.expected + "+") << c.done;
        EXPECT_EQ(r.seen.dones.size(), 1u);
    }
}

TEST(HintStreamReader, OnlyDataLinesCountAndEachStandsAlone) {
    test::LogCapture log;
    Reader r;
    r.reader.feed(
        ": a comment\n"
        "event: delta\n"
        "id: 7\n"
        "retry: 1000\n"
        "data:{\"type\":\"delta\",\"text\":\"a\"}\n"      // no blank after the colon
        "data:    {\"type\":\"delta\",\"text\":\"b\"}\n"  // several blanks
        "data:\t{\"type\":\"delta\",\"text\":\"c\"}\n"    // a tab
        " data: {\"type\":\"delta\",\"text\":\"x\"}\n"    // not at the start of the line
        "DATA: {\"type\":\"delta\",\"text\":\"x\"}\n"
        "data: {\"type\":\"delta\",\n"  // an event split over two lines
        "data: \"text\":\"x\"}\n"
        "data: [1,2]\n"  // JSON, but not an object
        "data: \"text\"\n"
        "data: {\"type\":\"unknown\",\"text\":\"x\"}\n"
        "data: {\"text\":\"x\"}\n"
        "data: {\"type\":\"delta\",\"text\":\"d\"}");  // last line, no line end
    // The "d" line has no end yet, so it is still waiting in the splitter until finish() below.
    EXPECT_EQ(r.reader.text(), "abc");
    r.reader.finish();
    EXPECT_EQ(r.reader.text(), "abcd");
    // The two halves of the split event are each logged; nothing else is.
    std::size_t bad = 0;
    // The prefix picks out parse failures. Valid JSON that is no object, or has an unknown type or
    // none, is passed over without such a record.
    for (const auto& record : log.records()) {
        if (record.message.rfind("bad SSE json: ", 0) == 0)
            ++bad;
    }
    EXPECT_EQ(bad, 2u);
}

TEST(HintStreamReader, BadJsonIsLoggedCutAndSkipped) {
    test::LogCapture log;
    Reader r;
    const std::string long_junk(150, 'x');
    // This is 252 characters in 254 bytes, as the two Cyrillic letters take two bytes each.
    // Counting bytes would cut the logged text two characters earlier than expected below.
    const std::string cyrillic_junk = "ж" + long_junk + "ы" + std::string(100, 'y');
    r.reader.feed("data:   [DONE]\n");
    r.reader.feed("data: " + cyrillic_junk + "\n");
    r.reader.feed("data: {\"type\":\"delta\",\"text\":\"still here\"}\n");

    const auto records = log.records();
    // The blanks before [DONE] are gone from its record, and neither bad line stops the delta
    // after them from being read.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "api_client");
    EXPECT_EQ(records[0].level, LogLevel::Warning);
    EXPECT_EQ(records[0].message, "bad SSE json: [DONE]");
    // 200 code points, not bytes.
    EXPECT_EQ(records[1].message, "bad SSE json: ж" + long_junk + "ы" + std::string(48, 'y'));
    EXPECT_EQ(r.reader.text(), "still here");
}

TEST(HintStreamReader, ErrorEventCallsBackThenFails) {
    struct Case {
        std::string event;
        std::string message;
        std::optional<int> code;
    };
    // A missing or empty message becomes "error", and a number is turned into text. The code is
    // kept only if it is a whole number that fits an int: 429.0 gives 429, while a string, 1.5,
    // true and 99999999999 give none.
    const std::vector<Case> cases = {
        {R"({"type":"error","message":"Модель недоступна","code":503})", "Модель недоступна", 503},
        {R"({"type":"error","message":"boom"})", "boom", std::nullopt},
        {R"({"type":"error"})", "error", std::nullopt},
        {R"({"type":"error","message":"","code":"429"})", "error", std::nullopt},
        {R"({"type":"error","message":42,"code":429.0})", "42", 429},
        {R"({"type":"error","message":"m","code":1.5})", "m", std::nullopt},
        {R"({"type":"error","message":"m","code":true})", "m", std::nullopt},
        {R"({"type":"error","message":"m","code":99999999999})", "m", std::nullopt},
    };
    for (const auto& c : cases) {
        Reader r;
        r.reader.feed("data: {\"type\":\"delta\",\"text\":\"partial\"}\n");
        try {
            // The late delta travels in the same chunk as the error, so it would be seen if feed()
            // went on with the remaining lines before throwing.
            r.reader.feed("data: " + c.event + "\ndata: {\"type\":\"delta\",\"text\":\"late\"}\n");
            ADD_FAILURE() << "no error for " << c.event;
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.event;
            EXPECT_EQ(error.code, c.code) << c.event;
        }
        // The callback has run by the time the exception arrives, so a caller using both hears of
        // the same error twice.
        EXPECT_EQ(r.seen.errors, std::vector<std::string>{c.message}) << c.event;
        EXPECT_EQ(r.seen.deltas.size(), 1u) << "reading stops at the error: " << c.event;
    }
}

TEST(HintStreamReader, LongErrorMessageIsCutTo400CodePoints) {
    // Made without callbacks: the reader must cope with none being set and still throw.
    HintStreamReader reader;
    std::string long_message;
    for (int i = 0; i < 500; ++i)
        long_message += "ю";
    try {
        reader.feed("data: " + json{{"type", "error"}, {"message", long_message}}.dump() + "\n");
        FAIL();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(std::string(error.what()).size(), 800u);  // 400 two-byte characters
    }
}

TEST(HintStreamReader, CallbackExceptionEndsReading) {
    int calls = 0;
    // An exception from a callback passes through feed() unchanged, and the second delta in the
    // same chunk is never reported.
    HintStreamReader reader([&](const std::string&) {
        ++calls;
        throw std::runtime_error("window gone");
    });
    EXPECT_THROW(reader.feed("data: {\"type\":\"delta\",\"text\":\"a\"}\n"
                             "data: {\"type\":\"delta\",\"text\":\"b\"}\n"),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(HintStreamReader, TextIsAlwaysValidUtf8) {
    Reader r;
    // An invalid byte inside a JSON string becomes U+FFFD instead of failing the event.
    r.reader.feed(std::string("data: {\"type\":\"delta\",\"text\":\"a\xFF") + "b\"}\n");
    // EF BF BD is U+FFFD in UTF-8. The literal is split because "b" is a hex digit and would
    // otherwise be read as part of the escape before it; the input above is split for the same
    // reason.
    EXPECT_EQ(r.reader.text(),
              "a\xEF\xBF\xBD"
              "b");

    // A declared single-byte charset is honoured.
    std::vector<std::string> deltas;
    HintStreamReader cp1251([&](const std::string& t) { deltas.push_back(t); }, {}, {},
                            Charset::Windows1251);
    // Six bytes, one for each letter in Windows-1251. Read as UTF-8 they would be invalid and end
    // up as replacement characters.
    cp1251.feed(std::string("data: {\"type\":\"delta\",\"text\":\"\xCF\xF0\xE8\xE2\xE5\xF2\"}\n"));
    EXPECT_EQ(deltas, std::vector<std::string>{"Привет"});
}

TEST(HintStreamReader, DeeplyNestedDataIsRefusedNotRecursedInto) {
    test::LogCapture log;
    HintStreamReader reader;
    // A parser that recursed once for each bracket could run out of stack here and take the
    // process down, so this must end as an ordinary logged bad line.
    reader.feed("data: " + std::string(100000, '[') + "\n");
    EXPECT_TRUE(log.contains("bad SSE json: [[["));
    // The refused line leaves nothing behind that would disturb the next one.
    reader.feed("data: {\"type\":\"delta\",\"text\":\"ok\"}\n");
    EXPECT_EQ(reader.text(), "ok");
}

}  // namespace
}  // namespace hintwell
