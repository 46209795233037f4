// The one failure that sends the standard backend of Linux to its fallback.
#pragma once

#include <stdexcept>

namespace hintwell {

// No sound server to talk to: none running, its socket missing or refusing.
// A server that answered and then failed, or never answered in time, is a
// plain std::runtime_error.
class NoSoundServerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace hintwell
