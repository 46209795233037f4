/*
 * Does nothing: on Windows the font read-ahead is an empty call.
 */
#include "platform/font_config.h"

namespace hintwell {

void read_font_config_ahead() noexcept {}

}  // namespace hintwell
