// TEMPORARY: stands in for platform/ until that component is merged. Removed then.
#include "common/log.h"
#include "platform/display_affinity.h"

namespace hintwell {
bool _set_exclude_from_capture(std::uintptr_t, bool) { return false; }
}  // namespace hintwell
