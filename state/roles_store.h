// The preferences file (prefs.json) and the local roles file (roles.json).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompts/hintwell_roles.h"

namespace hintwell {

// --- preferences ---------------------------------------------------------
std::filesystem::path _prefs_file();
nlohmann::ordered_json load_prefs();  // an object; empty when unusable
// Whether prefs.json exists but cannot be used, so every preference takes its
// default until the next save replaces the file.
bool prefs_file_damaged();
void save_prefs(const nlohmann::ordered_json& prefs);  // merges keys, keeps order
std::string get_roles_storage_pref();                  // "desktop" or "api"
std::string set_roles_storage_pref(std::string_view mode);
// The truth value of exclude_from_capture (absent means true).
bool get_exclude_from_capture_pref();

// --- local roles file ----------------------------------------------------
// Local roles operations report I/O failures with the system's message.
class RolesFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::filesystem::path _roles_file();
std::vector<Role> load_local_roles();
void _save_local_roles(const std::vector<Role>& roles);
// Throws RoleValidationError (limit or validation) or RolesFileError.
Role create_local_role(std::string_view title, std::optional<std::string> prompt = std::nullopt);
std::optional<Role> update_local_role(std::string_view role_id,
                                      std::optional<std::string> title = std::nullopt,
                                      std::optional<std::string> prompt = std::nullopt);
bool delete_local_role(std::string_view role_id);

}  // namespace hintwell
