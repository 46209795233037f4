// Work that the window's first frame need not wait for.
#pragma once

#include <functional>

class QWidget;

namespace hintwell {

// Runs `step` from the event loop once `widget` has painted for the first
// time. A watch installed later sees the paint first, so its step is queued
// before those of earlier watches.
void after_first_paint(QWidget& widget, std::function<void()> step);

}  // namespace hintwell
