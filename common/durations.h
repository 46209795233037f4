// Durations in interfaces are std::chrono types; settings and time-outs that
// may hold a fraction count in doubles.
#pragma once

#include <chrono>

namespace hintwell {

using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::duration<double, std::milli>;

}  // namespace hintwell
