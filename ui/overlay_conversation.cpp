// "Сохранить разговор…": the conversation record as Markdown. Nothing is saved unless
// the user asks, and "Очистить диалог" empties what would be saved.
#include <QDateTime>
#include <QDir>
#include <QFileDialog>

#include "common/files.h"
#include "common/text.h"
#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {

QString OverlayWindow::_ask_save_path(const QString& suggested) {
    return QFileDialog::getSaveFileName(this, QStringLiteral("Сохранить разговор"), suggested,
                                        QStringLiteral("Markdown (*.md)"));
}

void OverlayWindow::_save_conversation() {
    if (_hints_panel->conversation_empty()) {
        emit _bridge->set_status(QStringLiteral("Нечего сохранять — диалог пуст"));
        return;
    }
    // ~/Documents/Hintwell (on Windows the home folder is %USERPROFILE%).
    const QDir folder(QDir::homePath() + QStringLiteral("/Documents/Hintwell"));
    folder.mkpath(QStringLiteral("."));  // only a suggestion: the dialog may go elsewhere
    const QString name =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm")) + ".md";
    const QString path = _ask_save_path(folder.filePath(name));
    if (path.isEmpty())
        return;
    _write_conversation(path);
}

bool OverlayWindow::_write_conversation(const QString& path) {
    const std::string started =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
    const std::string markdown = conversation_markdown(_hints_panel->conversation(), started);
    const QString shown = QDir::toNativeSeparators(path);
    try {
        write_file_atomic(path_from_utf8(path.toStdString()), markdown);
    } catch (const std::exception& error) {
        const QString line =
            QStringLiteral("Не удалось сохранить разговор: %1").arg(qs(error.what()));
        emit _bridge->set_status(line);
        _on_log(line);
        return false;
    }
    emit _bridge->set_status(QStringLiteral("Разговор сохранён: %1").arg(shown));
    _on_log(QStringLiteral("Разговор сохранён: %1").arg(shown));
    return true;
}

}  // namespace hintwell
