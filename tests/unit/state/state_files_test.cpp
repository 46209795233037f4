/*
 * Pins the exact text that state files get and what reading them back refuses. One sample value
 * and its expected lines are written out side by side; the layout tests join those lines with each
 * layout's line end and compare them with a dump in memory and with a file on disk. The reading
 * tests write hand-made files and look at the error message. The last test fixes which JSON values
 * count as true.
 */
#include <gtest/gtest.h>

#include "common/json_values.h"
#include "state/state_files.h"
#include "state_test_support.h"

namespace hintwell {
namespace {

using nlohmann::ordered_json;

// Must change together with SAMPLE_LINES. "zeta" goes in before "alpha" so that a dump with sorted
// keys would fail.
ordered_json sample() {
    ordered_json v = ordered_json::object();
    v["zeta"] = "Привет, «мир» — ёж";
    v["alpha"] = ordered_json::object();
    v["alpha"]["list"] = ordered_json::array({1, 2.5, nullptr, ordered_json::object()});
    v["alpha"]["empty"] = ordered_json::array();
    v["escaped"] = "tab\tquote\"back\\slash/\x01";
    v["flag"] = false;
    return v;
}

constexpr std::string_view SAMPLE_LINES[] = {
    "{",
    "  \"zeta\": \"Привет, «мир» — ёж\",",
    "  \"alpha\": {",
    "    \"list\": [",
    "      1,",
    "      2.5,",
    "      null,",
    "      {}",
    "    ],",
    "    \"empty\": []",
    "  },",
    "  \"escaped\": \"tab\\tquote\\\"back\\\\slash/\\u0001\",",
    "  \"flag\": false",
    "}",
};

std::string join(std::string_view separator) {
    std::string out;
    for (const auto line : SAMPLE_LINES) {
        // A separator goes only between lines, so the expected text has no line end after the last
        // brace.
        if (!out.empty())
            out += separator;
        out += line;
    }
    return out;
}

TEST(StateFileLayout, PrettyPrintKeepsOrderAndNonAscii) {
    EXPECT_EQ(dump_state_json(sample(), StateFileLayout::Unix), join("\n"));
    EXPECT_EQ(dump_state_json(sample(), StateFileLayout::Windows), join("\r\n"));
}

TEST(StateFileLayout, InvalidUtf8IsReplacedNotThrown) {
    ordered_json v = ordered_json::object();
    // Two literals, because a hex escape takes in every hex digit after it and would swallow the
    // "b". 0xFF is never valid UTF-8 and 0xC3 lacks its second byte; each becomes one U+FFFD.
    v["bad"] = std::string(
        "a\xFF"
        "b\xC3");
    EXPECT_EQ(dump_state_json(v, StateFileLayout::Unix), "{\n  \"bad\": \"a\uFFFDb\uFFFD\"\n}");
}

TEST(StateFileLayout, WritesTheSelectedLayoutToDisk) {
    const test::TempHome home;
    const auto path = home.path() / "out.json";
    {
        const test::LayoutGuard layout(StateFileLayout::Windows);
        write_state_json(path, sample());
        EXPECT_EQ(test::read_text(path), join("\r\n"));
    }
    {
        const test::LayoutGuard layout(StateFileLayout::Unix);
        // Writes over the CRLF file, which is 13 bytes longer for its 13 line ends, so leftovers
        // of the old content would show.
        write_state_json(path, sample());
        EXPECT_EQ(test::read_text(path), join("\n"));
    }
    EXPECT_EQ(read_state_json(path), sample());
}

TEST(StateFileReading, RefusesWhatIsNotPlainUtf8Json) {
    const test::TempHome home;
    const auto path = home.path() / "in.json";
    const struct {
        std::string content;
        std::string error_part;
    } cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{\"a\": \"\xFF\"}", "UTF-8"},
        {"{\"token\": \"secret-value-123", "parse error"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        test::write_text(path, c.content);
        try {
            read_state_json(path);
            ADD_FAILURE() << "accepted: " << c.content;
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
            // The message never quotes the file (it may hold a token).
            EXPECT_EQ(message.find("secret-value"), std::string::npos) << message;
        }
    }
}

// A state file beyond 1 MiB is not read at all, and counts as damaged.
TEST(StateFileReading, ReadsNoMoreThanOneMebibyte) {
    const test::TempHome home;
    const auto path = home.path() / "in.json";
    const std::string frame = R"({"token": ""})";
    const auto file_of = [&](std::size_t bytes) {
        // The frame is 13 bytes, so a file of 1048576 bytes holds 1048563 filler characters.
        return R"({"token": ")" + std::string(bytes - frame.size(), 'x') + "\"}";
    };
    test::write_text(path, file_of(STATE_FILE_MAX_BYTES));
    EXPECT_EQ(read_state_json(path)["token"].get<std::string>().size(),
              STATE_FILE_MAX_BYTES - frame.size());

    test::write_text(path, file_of(STATE_FILE_MAX_BYTES + 1));
    try {
        read_state_json(path);
        ADD_FAILURE() << "read a file over the limit";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 1048576 bytes"), std::string::npos)
            << e.what();
    }
}

TEST(JsonTruthy, FollowsTheUsualTruthValue) {
    for (const auto& v :
         {ordered_json(nullptr), ordered_json(false), ordered_json(0), ordered_json(0.0),
          ordered_json(""), ordered_json::array(), ordered_json::object()}) {
        EXPECT_FALSE(json_truthy(v)) << v.dump();
    }
    // Strings and containers count by being non-empty, whatever they hold: "false", [0] and {"a":
    // 0} are all true.
    for (const auto& v :
         {ordered_json(true), ordered_json(1), ordered_json(-0.5), ordered_json("no"),
          ordered_json("false"), ordered_json::array({0}), ordered_json{{"a", 0}}}) {
        EXPECT_TRUE(json_truthy(v)) << v.dump();
    }
}

}  // namespace
}  // namespace hintwell
