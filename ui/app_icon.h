// The application icon, for the window, the tray and the application.
#pragma once

#include <filesystem>
#include <vector>

#include <QIcon>

namespace hintwell {

// "hintwell.ico" in the first of these directories' "assets" folders that
// holds it as a regular file; a null icon otherwise.
QIcon _app_icon_from(const std::vector<std::filesystem::path>& base_dirs);
// Beside the executable (the build tree, Windows), the installed tree's
// share/hintwell (Linux packages), or beside the executable as started.
QIcon _app_icon();

}  // namespace hintwell
