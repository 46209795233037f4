/*
 * Sets only the target key and leaves the other capture settings at their defaults.
 */
#include "listening/capture_defaults.h"

#include <utility>

namespace hintwell {

CaptureSettings listening_capture_settings(std::optional<std::string> target_key) {
    CaptureSettings settings;
    settings.target_key = std::move(target_key);
    return settings;
}

}  // namespace hintwell
