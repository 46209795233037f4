/*
 * Checks small shared helpers against fixed expectations: number texts under a comma-decimal
 * locale, random UUIDs, base64, atomic file replacement and the return of free heap memory. The
 * tests share no state and can run in any order. The locale change is held by a scoped object, and
 * the file test works in a temporary directory that it removes at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/number_text.h"
#include "common/uuid.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

// Under a Russian locale printf writes a decimal comma; these never do.
TEST(NumberText, DecimalPointInEveryLocale) {
    const test::ScopedLocale russian(test::RUSSIAN_LOCALE);
    ASSERT_TRUE(russian.active()) << "ru_RU.UTF-8 is not installed (scripts/setup.sh)";
    char printf_text[16];
    // Proves the precondition: if printf still wrote a point here, the checks below would pass
    // without testing the locale.
    std::snprintf(printf_text, sizeof printf_text, "%.1f", 1.5);
    ASSERT_STREQ(printf_text, "1,5") << "the locale does not change printf here";

    struct Case {
        double value;
        int places;
        const char* fixed;
        const char* decimal;
    };
    // The fixed form keeps all its places and the sign, so -0.00001 at 2 places is "-0.00"; the
    // decimal form drops trailing zeros, a bare point and the sign of zero. The zeros of 700 stand
    // before the point and stay.
    const Case cases[] = {
        {1.5, 4, "1.5000", "1.5"},
        {4.35, 2, "4.35", "4.35"},
        {0.0123, 3, "0.012", "0.012"},
        {2.0, 4, "2.0000", "2"},
        {14.0, 1, "14.0", "14"},
        {700.0, 0, "700", "700"},
        {-0.00001, 2, "-0.00", "0"},
        {1234567.5, 1, "1234567.5", "1234567.5"},
        {0.1, 0, "0", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixed_text(c.value, c.places), c.fixed) << c.value;
        EXPECT_EQ(decimal_text(c.value, c.places), c.decimal) << c.value;
    }

    // Six significant digits, as with %g: 123456.7 rounds to 123457, while 2000000 needs seven
    // digits and turns to exponent form.
    const std::pair<double, const char*> general[] = {
        {150.0, "150"},       {12.5, "12.5"},
        {2000000.0, "2e+06"}, {20.0, "20"},
        {0.5, "0.5"},         {0.00001, "1e-05"},
        {123456.7, "123457"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : general)
        EXPECT_EQ(general_text(value), text) << value;
}

TEST(Uuid, Version4CanonicalForm) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = uuid4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(uuid4_hex().size(), 32u);
}

TEST(Base64, RoundTripsAndRejectsJunk) {
    // Lengths 0 to 6 cover every padding case; the explicit length 3 keeps a string that begins
    // with a NUL.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                         "foobar", std::string("\0\xFF\x01", 3)}) {
        const auto decoded = base64_decode(base64_encode(s));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_FALSE(base64_decode("Zm9v!mFy").has_value());
    EXPECT_FALSE(base64_decode("Zm8").has_value());
    EXPECT_FALSE(base64_decode("Zm=v").has_value());
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
    const auto dir = test::make_temp_dir();
    const auto file = dir / "x.json";
    // Longer than its successor, so that overwriting in place without truncation would leave a
    // tail.
    write_file_atomic(file, "first version, long");
    write_file_atomic(file, "second");
    EXPECT_EQ(read_file(file), "second");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(write_file_atomic(dir / "missing" / "x.json", "y"), std::system_error);
    EXPECT_THROW(read_file(dir / "nothing"), std::system_error);
    std::filesystem::remove_all(dir);
}

// Every exchange with the service ends in one; the first ones of the
// process may end together (under a sanitizer that once crashed).
TEST(Heap, FreePagesGoBackFromManyThreadsAtOnce) {
    // The threads spin on this flag so that their calls overlap; the test passes if every call
    // returns.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            return_free_heap();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
}

}  // namespace
}  // namespace hintwell
