/*
 * Stores tokens in the desktop keyring and checks that callers get back only a reference. The
 * reference yields the token until it is forgotten, and text that is no such reference is
 * rejected.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/env.h"
#include "platform/token_protection.h"

namespace hintwell {
namespace {

// Inside the test environment the keyring must work; a bare run skips.
bool keyring_or_skip() {
    try {
        forget_protected_token(protect_token("probe"));
        return true;
    } catch (const TokenProtectionError& e) {
        // Here a missing keyring is a failure and not just a reason to skip, so the round trip
        // cannot drop out unnoticed.
        if (get_env("HINTWELL_TEST_ENV_INNER") == "1")
            ADD_FAILURE() << e.what();
        return false;
    }
}

TEST(TokenProtection, RoundTripThroughTheKeyringAndForget) {
#if defined(_WIN32)
    GTEST_SKIP() << "keyring references are the Linux form; tests/unit/windows covers DPAPI";
#endif
    if (!keyring_or_skip())
        GTEST_SKIP() << "no Secret Service";
    // Has a letter outside ASCII and over 300 bytes, so the size check below can pass only if the
    // token itself is left out.
    const std::string token = "tok-\u0416-" + std::string(300, 'x');
    const std::string first = protect_token(token);
    const std::string second = protect_token(token);
    EXPECT_NE(first, second) << "each save gets its own keyring item";
    EXPECT_EQ(first.find("tok-"), std::string::npos);
    const auto decoded = base64_decode(first);
    ASSERT_TRUE(decoded.has_value());
    // Base64 would hide the token from the search above, so the decoded bytes are searched too.
    EXPECT_EQ(decoded->find("tok-"), std::string::npos);
    EXPECT_LT(first.size(), 100u) << "only a reference, not the token";

    EXPECT_EQ(unprotect_token(first), token);
    forget_protected_token(first);
    EXPECT_THROW(unprotect_token(first), TokenProtectionError);
    EXPECT_EQ(unprotect_token(second), token);
    forget_protected_token(second);
    forget_protected_token(second);  // twice is harmless
}

TEST(TokenProtection, RejectsWhatItDidNotMake) {
    for (const std::string& junk :
         {std::string(), std::string("not base64!"), base64_encode(std::string(64, '\x01')),
          base64_encode("hintwell-secret-service:XYZ"),
          base64_encode("hintwell-secret-service:0123456789abcdef0123456789abcdeF")}) {
        EXPECT_THROW(unprotect_token(junk), TokenProtectionError) << junk;
        forget_protected_token(junk);  // never throws
    }
}

}  // namespace
}  // namespace hintwell
