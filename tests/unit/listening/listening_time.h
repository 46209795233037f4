// Points on the listening clock given as seconds, the way the tables read.
#pragma once

#include <chrono>

#include "listening/clock.h"

namespace hintwell::test {

inline ListeningTime at(double seconds) {
    return ListeningTime(
        std::chrono::round<ListeningClock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace hintwell::test
