#pragma once

#include <string>

namespace hintwell {

// A random version-4 UUID in canonical form: 36 characters, lower-case hex
// in groups 8-4-4-4-12 (RFC 4122 version and variant bits set).
std::string uuid4();

// The same 128 random bits as 32 lower-case hex digits without hyphens.
std::string uuid4_hex();

}  // namespace hintwell
