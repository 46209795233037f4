// Per-user protection of the bearer token at rest.
// Windows: DPAPI (CryptProtectData, current user, no UI), Base64 of the blob.
// Linux: the Secret Service (libsecret); the protected text is Base64 of an
// opaque reference to the keyring item that holds the token.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace hintwell {

class TokenProtectionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Returns the protected form as Base64 text; throws TokenProtectionError.
std::string protect_token(std::string_view token);
// Returns the token; throws TokenProtectionError (another user, another
// machine, a missing keyring item, junk).
std::string unprotect_token(std::string_view protected_base64);
// Forgets what protect_token stored outside the file, where anything was
// (the keyring item on Linux). Never throws.
void forget_protected_token(std::string_view protected_base64) noexcept;

}  // namespace hintwell
