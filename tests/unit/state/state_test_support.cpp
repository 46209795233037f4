/*
 * Helpers that depend on the machine: a probe of the keyring, the line ends of the current file
 * layout, and UTC time stamps turned into epoch seconds.
 */
#include "state_test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/env.h"
#include "platform/token_protection.h"

namespace hintwell::test {

bool keyring_usable() {
    // The probe runs once per process and its answer is kept, so a failure is reported only in the
    // test that asks first.
    static const bool usable = [] {
        try {
            // Stores and removes a throwaway token, so a successful probe leaves no entry behind.
            forget_protected_token(protect_token("hintwell keyring probe"));
            return true;
        } catch (const TokenProtectionError& e) {
            if (get_env("HINTWELL_TEST_ENV_INNER") == "1") {
                ADD_FAILURE() << "the test environment's keyring is not usable: " << e.what();
            }
            return false;
        }
    }();
    return usable;
}

std::string native_lines(const std::string& lf_text) {
    if (state_file_layout() == StateFileLayout::Unix)
        return lf_text;
    std::string crlf;
    for (const char c : lf_text) {
        if (c == '\n')
            crlf.push_back('\r');
        crlf.push_back(c);
    }
    return crlf;
}

std::optional<std::time_t> parse_utc_stamp(const std::string& text) {
    static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$)");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0: "2024-03-01T00:00:00Z" gives 124 and 2.
    // The conversions below read the fields as UTC, where mktime would apply the local zone.
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
#if defined(_WIN32)
    return _mkgmtime(&tm);
#else
    return timegm(&tm);
#endif
}

}  // namespace hintwell::test
