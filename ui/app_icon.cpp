#include "ui/app_icon.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

#include "platform/program_dir.h"

namespace hintwell {

QIcon _app_icon_from(const std::vector<std::filesystem::path>& base_dirs) {
    for (const auto& dir : base_dirs) {
        std::error_code ec;
        const auto candidate = dir / "assets" / "hintwell.ico";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            // Not string(): on Windows that is the ANSI code page, which may
            // not hold the folder's name at all.
#if defined(_WIN32)
            return QIcon(QString::fromStdWString(candidate.wstring()));
#else
            return QIcon(QString::fromStdString(candidate.string()));
#endif
        }
    }
    return QIcon();
}

QIcon _app_icon() {
    // Beside the executable (the build tree, Windows), or the installed
    // tree's share/hintwell (Linux packages).
    std::vector<std::filesystem::path> dirs{program_dir(),
                                            program_dir().parent_path() / "share" / "hintwell"};
    // Beside the executable as it was started (a link may point elsewhere).
    if (QCoreApplication::instance() && !QCoreApplication::arguments().isEmpty()) {
        const QFileInfo invoked(QCoreApplication::arguments().front());
        if (invoked.exists())
            dirs.emplace_back(invoked.absolutePath().toStdString());
    }
    return _app_icon_from(dirs);
}

}  // namespace hintwell
