#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/base64.h"
#include "common/files.h"
#include "common/uuid.h"
#include "support/test_support.h"

namespace hintwell {
namespace {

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

}  // namespace
}  // namespace hintwell
