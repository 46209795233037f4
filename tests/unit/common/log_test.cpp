/*
 * Sends records through loggers and checks the text and the filtering at the other end, either
 * through LogCapture or a sink set by hand. A logger carries just a name; the sink and the
 * threshold are shared by the whole process, so a test that changes them has to put them back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "common/log.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

TEST(Log, LineFormatMatchesTheProcessLogLayout) {
    test::LogCapture capture;
    constexpr Logger log{"session_store"};
    log.warning("Не удалось прочитать сессию: boom");
    root_logger.info("Hintwell start api_base=https://x saved_session=False");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Date, time, a comma and three digits of milliseconds, then a blank. The time itself varies,
    // so only its shape is checked.
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_NE(lines[0].find(" [WARNING] session_store: Не удалось прочитать сессию: boom"),
              std::string::npos);
    EXPECT_NE(lines[1].find(" [INFO] root: Hintwell start"), std::string::npos);
}

TEST(Log, ErrorsWithDetailsAddTheTraceOnFollowingLines) {
    test::LogCapture capture;
    constexpr Logger log{"overlay"};
    try {
        // Thrown and caught for real, because exception() takes no exception argument and its
        // details must come from the one being handled.
        throw std::runtime_error("device gone");
    } catch (...) {
        log.exception("capture stop on exit failed");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The trace belongs to the same record: one entry in lines, with a line break inside it.
    // Searching from that break shows the details come after the message.
    const auto newline = lines[0].find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_NE(lines[0].find("[ERROR] overlay: capture stop on exit failed\n"), std::string::npos);
    EXPECT_NE(lines[0].find("device gone", newline), std::string::npos);
}

TEST(Log, ThresholdDropsDebugByDefault) {
    const LogLevel before = log_threshold();
    set_log_threshold(LogLevel::Info);
    std::vector<std::string> seen;
    auto previous = set_log_sink([&](const LogRecord& r) { seen.push_back(r.message); });
    constexpr Logger log{"api_client"};
    log.debug("logout request failed");
    log.info("shown");
    // Restored before the assertions, since a failing ASSERT returns at once. The sink refers to
    // the local seen and must not outlive it.
    set_log_sink(previous);
    set_log_threshold(before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "shown");
}

}  // namespace
}  // namespace hintwell
