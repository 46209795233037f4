// Tray icon, background mode, exit and the exclusion from screen capture.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include "common/files.h"
#include "common/log.h"
#include "common/log_file.h"
#include "platform/display_affinity.h"
#include "state/roles_store.h"
#include "ui/capture_exclusion.h"
#include "ui/overlay.h"

namespace hintwell {
namespace {

// The name given here marks what this file logs as coming from the overlay.
constexpr Logger logger{"overlay"};

// Drawn when the icon file is missing: a tray entry without any picture is
// invisible, and the hidden window could not be brought back.
QIcon drawn_tray_icon() {
    // A blue rounded square with a white H on a transparent 32 by 32 pixmap. The rectangle is
    // inset by one pixel, which leaves its smoothed edge room inside the picture.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x3d, 0x7e, 0xff));
    painter.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(20);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("H"));
    // The painter has to end before the pixmap is copied into the icon: a pixmap must not be
    // copied while something still paints on it.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

// Puts up the tray icon and its menu. _tray is set only when a tray exists, and closeEvent() reads
// it as the sign that a hidden window can be brought back; after the early return, closing the
// window ends the program.
void OverlayWindow::_setup_tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        emit _bridge->append_log(QStringLiteral("Трей недоступен — фон через скрытие окна"));
        return;
    }
    QIcon icon = windowIcon();
    if (icon.isNull())
        icon = _app_icon();
    if (icon.isNull()) {
        logger.warning("tray: assets/hintwell.ico not found, using a drawn icon");
        icon = drawn_tray_icon();
    }

    auto* tray = new QSystemTrayIcon(icon, this);
    // setContextMenu() does not take ownership, so the menu gets the window as its parent and is
    // deleted with it.
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Показать")), &QAction::triggered, this,
            &OverlayWindow::_restore_from_background);
    connect(menu->addAction(QStringLiteral("В фон")), &QAction::triggered, this,
            &OverlayWindow::_go_background);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Сохранить разговор…")), &QAction::triggered, this,
            &OverlayWindow::_save_conversation);
    connect(menu->addAction(QStringLiteral("Открыть журнал")), &QAction::triggered, this, [this] {
        const QString dir = QString::fromStdString(path_text(log_dir()));
        // Opening a folder that does not exist fails, so it is made first. The result is not
        // checked here: a failure shows up in openUrl() below.
        QDir().mkpath(dir);
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
            emit _bridge->append_log(QStringLiteral("Не удалось открыть папку журнала: %1")
                                         .arg(QDir::toNativeSeparators(dir)));
        }
    });
    connect(menu->addAction(QStringLiteral("Выход")), &QAction::triggered, this,
            &OverlayWindow::_request_exit);
    tray->setContextMenu(menu);
    tray->setToolTip(QStringLiteral("Hintwell"));
    connect(tray, &QSystemTrayIcon::activated, this, &OverlayWindow::_on_tray_activated);
    tray->show();
    _tray = tray;

    // While the overlay is hidden, closing some other window could count as closing the last one
    // and end the program. With this off, closeEvent() has to ask for the exit itself.
    QApplication::setQuitOnLastWindowClosed(false);
}

void OverlayWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // A right click has another reason, Context, and is left to the menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        _restore_from_background();
    }
}

void OverlayWindow::_go_background() {
    hide();
    if (_tray) {
        _tray->showMessage(QStringLiteral("Hintwell"),
                           QStringLiteral("Работает в фоне. Клик по иконке — показать окно."),
                           QSystemTrayIcon::Information, 2500);
    }
    emit _bridge->append_log(QStringLiteral("Окно в фоне (трей)"));
}

void OverlayWindow::_restore_from_background() {
    showNormal();
    raise();
    activateWindow();
    // showNormal() need not send a show event to a window that was already visible, so the
    // exclusion is queued here as well as in showEvent(). The zero delay runs it from the event
    // loop, after this call has returned.
    QTimer::singleShot(0, this, [this] { _apply_exclude_from_capture(); });
}

void OverlayWindow::_request_exit() {
    // Set before close(), because closeEvent() reads it; without the flag and with a tray, the
    // close would only hide the window.
    _force_quit = true;
    close();
}

void OverlayWindow::closeEvent(QCloseEvent* event) {
    if (!_force_quit && _tray) {
        event->ignore();
        _go_background();
        return;
    }
    _shutdown_capture(false);
    if (_tray)
        _tray->hide();
    QCoreApplication::quit();
    event->accept();
    QMainWindow::closeEvent(event);
}

void OverlayWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    QTimer::singleShot(0, this, [this] { _apply_exclude_from_capture(); });
}

void OverlayWindow::_shutdown_capture(bool flush) {
    // The watch and the hotkeys stop first, so neither is still running when the session ends the
    // capture.
    _capture_watch->stop();
    _hotkeys->stop();
    // Ends the mute too; the capture stops on this thread.
    _session->stop_capture_now(flush);
}

// Brings the window in line with the check box and returns whether the exclusion holds. _exclusion
// does the work where it is available; otherwise the plain call on the window handle does.
bool OverlayWindow::_apply_exclude_from_capture() {
    if (_exclusion && _exclusion->available()) {
        const bool checked = _ui.exclude_capture_cb->isChecked();
        // Unchecked after a failure: the window is shown in captures as it is.
        if (!checked && _exclusion->last().state == CaptureExclusion::failed)
            return false;
        const CaptureExclusionResult result = _exclusion->apply(checked);
        const bool holds = result.state == CaptureExclusion::excluded ||
                           result.state == CaptureExclusion::black_box;
        if (checked && !holds) {
            // The box shows what holds; the preference keeps the wish.
            const QSignalBlocker blocker(_ui.exclude_capture_cb);
            // Blocked signals keep this from reaching a handler that would save false as the
            // user's choice. After a failed result the box is clear and the last state still
            // failed, so the next call returns early, until the user ticks the box again.
            _ui.exclude_capture_cb->setChecked(false);
        }
        const QString text = _exclusion->last_text();
        // Showing the window can queue this method twice; an unchanged text is reported once.
        if (text != _exclusion_reported) {
            _exclusion_reported = text;
            logger.info(text.toStdString());
            emit _bridge->append_log(text);
        }
        return holds;
    }
    std::uintptr_t handle = 0;
    try {
        handle = static_cast<std::uintptr_t>(winId());
    } catch (...) {
        return false;
    }
    if (handle == 0)
        return false;
    return _set_exclude_from_capture(handle, _ui.exclude_capture_cb->isChecked());
}

void OverlayWindow::_on_exclude_capture_changed() {
    const bool checked = _ui.exclude_capture_cb->isChecked();
    // Read and saved before it is applied, because applying may clear the box.
    save_prefs(nlohmann::ordered_json{{"exclude_from_capture", checked}});
    if (_exclusion && _exclusion->available()) {
        // The state that holds, said even when it has not changed.
        _exclusion_reported.clear();
        _apply_exclude_from_capture();
        return;
    }
    const bool applied = _apply_exclude_from_capture();
    QString line = checked ? QStringLiteral("Скрытие при захвате: вкл")
                           : QStringLiteral("Скрытие при захвате: выкл");
    if (checked && !applied)
        line += QStringLiteral(" (API недоступен / не применилось)");
    emit _bridge->append_log(line);
}

}  // namespace hintwell
