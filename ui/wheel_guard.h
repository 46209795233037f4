// The mouse wheel changes a value widget (combo box, spin box, slider) only
// once the user has clicked into it; over one without the focus it scrolls
// the panel around it instead, so scrolling never changes a setting.
#pragma once

class QScrollArea;
class QWidget;

namespace hintwell {

// Guards every value widget inside `container`. `scroll` (may be null) is the
// area the wheel scrolls instead.
void guard_wheel(QWidget& container, QScrollArea* scroll);

}  // namespace hintwell
