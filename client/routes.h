// The Hintwell service's routes: the one list that the client, the stand-in
// service and the tests all use.
#pragma once

#include <string>
#include <string_view>

namespace hintwell::routes {

inline constexpr const char* AUTH_VERIFY = "/api/auth/verify";
inline constexpr const char* AUTH_ME = "/api/auth/me";
inline constexpr const char* AUTH_LOGOUT = "/api/auth/logout";
inline constexpr const char* MODELS = "/api/hintwell/models";
inline constexpr const char* SETTINGS = "/api/hintwell/settings";
inline constexpr const char* ROLES = "/api/hintwell/roles";
// One role: this prefix, then its id as one percent-encoded path segment.
inline constexpr const char* ROLE_PREFIX = "/api/hintwell/roles/";
inline constexpr const char* CLEAR = "/api/hintwell/clear";
inline constexpr const char* TRANSCRIBE = "/api/hintwell/transcribe";
inline constexpr const char* STREAM = "/api/hintwell/stream";

// ROLE_PREFIX and the id's encoded segment (see percent_encode_path_segment).
std::string role(std::string_view role_id);

}  // namespace hintwell::routes
