// The roles and prompt dialog.
#include "ui/overlay.h"

namespace hintwell {

void OverlayWindow::_open_prompt_dialog() {}

}  // namespace hintwell
