/*
 * Keeps the window reachable through a tray icon and applies the capture exclusion that the
 * checkbox asks for. The icon's menu and clicks lead to showing, hiding or closing the window, and
 * tray_ stays null when no tray exists, which turns off hiding on close. Showing or restoring the
 * window schedules apply_exclusion() again through the event loop. That method uses the guard if
 * it is available and otherwise a direct call on the window handle.
 */
#include "ui/tray_presence.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QMainWindow>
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
#include "ui/app_icon.h"
#include "ui/capture_exclusion.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// Drawn when the icon file is missing: a tray entry without any picture is
// invisible, and the hidden window could not be brought back.
QIcon drawn_tray_icon() {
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
    // The painter has to finish before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

TrayPresence::TrayPresence(QMainWindow& window, QCheckBox& exclude_box, Hooks hooks)
    : QObject(&window), window_(window), exclude_box_(exclude_box), hooks_(std::move(hooks)) {
    exclusion_ = new CaptureExclusionGuard(&window_);
    // Without the guard, apply_exclusion() would call winId(), which creates the native window if
    // there is none yet; that path is left to the deferred call below.
    if (exclusion_->available())
        apply_exclusion();
    QTimer::singleShot(0, this, [this] { apply_exclusion(); });
}

void TrayPresence::setup_tray() {
    // Returning here leaves tray_ null and the quit-on-last-window setting unchanged, so closing
    // the window still ends the application.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        hooks_.log(QStringLiteral("Трей недоступен — фон через скрытие окна"));
        return;
    }
    QIcon icon = window_.windowIcon();
    if (icon.isNull())
        icon = _app_icon();
    if (icon.isNull()) {
        logger.warning("tray: assets/hintwell.ico not found, using a drawn icon");
        icon = drawn_tray_icon();
    }

    auto* tray = new QSystemTrayIcon(icon, &window_);
    auto* menu = new QMenu(&window_);
    connect(menu->addAction(QStringLiteral("Показать")), &QAction::triggered, this,
            &TrayPresence::restore);
    connect(menu->addAction(QStringLiteral("В фон")), &QAction::triggered, this,
            &TrayPresence::go_background);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Сохранить разговор…")), &QAction::triggered, this,
            [this] { hooks_.save_conversation(); });
    connect(menu->addAction(QStringLiteral("Открыть журнал")), &QAction::triggered, this,
            &TrayPresence::open_log_folder);
    connect(menu->addAction(QStringLiteral("Выход")), &QAction::triggered, this,
            &TrayPresence::request_exit);
    tray->setContextMenu(menu);
    tray->setToolTip(QStringLiteral("Hintwell"));
    connect(tray, &QSystemTrayIcon::activated, this, &TrayPresence::on_tray_activated);
    tray->show();
    tray_ = tray;

    // Set only once the icon exists: hiding the window must not quit the application when the tray
    // can bring it back.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TrayPresence::open_log_folder() {
    const QString dir = QString::fromStdString(path_text(log_dir()));
    QDir().mkpath(dir);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
        hooks_.log(QStringLiteral("Не удалось открыть папку журнала: %1")
                       .arg(QDir::toNativeSeparators(dir)));
    }
}

void TrayPresence::on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        restore();
}

void TrayPresence::go_background() {
    window_.hide();
    if (tray_) {
        tray_->showMessage(QStringLiteral("Hintwell"),
                           QStringLiteral("Работает в фоне. Клик по иконке — показать окно."),
                           QSystemTrayIcon::Information, 2500);
    }
    hooks_.log(QStringLiteral("Окно в фоне (трей)"));
}

void TrayPresence::restore() {
    window_.showNormal();
    window_.raise();
    window_.activateWindow();
    QTimer::singleShot(0, this, [this] { apply_exclusion(); });
}

void TrayPresence::request_exit() {
    // Set before close(), so that close_to_tray() answers false if it is asked during the closing
    // and the window really closes.
    force_quit_ = true;
    window_.close();
}

// Returns true when the window was hidden instead, meaning the close should be refused. False lets
// it go on, either for an exit from the menu or because there is no tray.
bool TrayPresence::close_to_tray() {
    if (force_quit_ || !tray_)
        return false;
    go_background();
    return true;
}

void TrayPresence::hide_tray() {
    if (tray_)
        tray_->hide();
}

void TrayPresence::window_shown() {
    QTimer::singleShot(0, this, [this] { apply_exclusion(); });
}

// Returns whether the window is now kept out of captures on the guard's path, where a black box
// counts as success too; unchecked, this is normally false. On the fallback path it is the result
// of the direct call.
bool TrayPresence::apply_exclusion() {
    if (exclusion_->available()) {
        const bool checked = exclude_box_.isChecked();
        // Unchecked after a failure: the window is shown in captures as it is.
        if (!checked && exclusion_->last().state == CaptureExclusion::failed)
            return false;
        const CaptureExclusionResult result = exclusion_->apply(checked);
        const bool holds = result.state == CaptureExclusion::excluded ||
                           result.state == CaptureExclusion::black_box;
        if (checked && !holds) {
            // The box shows what holds; the preference keeps the wish.
            const QSignalBlocker blocker(&exclude_box_);
            exclude_box_.setChecked(false);
        }
        const QString text = exclusion_->last_text();
        // Repeated runs after each show or restore log nothing unless the text has changed.
        if (text != exclusion_reported_) {
            exclusion_reported_ = text;
            logger.info(text.toStdString());
            hooks_.log(text);
        }
        return holds;
    }
    std::uintptr_t handle = 0;
    try {
        handle = static_cast<std::uintptr_t>(window_.winId());
    } catch (...) {
        return false;
    }
    if (handle == 0)
        return false;
    return _set_exclude_from_capture(handle, exclude_box_.isChecked());
}

void TrayPresence::exclusion_changed() {
    // Read and saved before applying, because apply_exclusion() may uncheck the box after a
    // failure. The later log line also needs the value the user chose.
    const bool checked = exclude_box_.isChecked();
    save_prefs(nlohmann::ordered_json{{"exclude_from_capture", checked}});
    if (exclusion_->available()) {
        // The state that holds, said even when it has not changed.
        exclusion_reported_.clear();
        apply_exclusion();
        return;
    }
    const bool applied = apply_exclusion();
    QString line = checked ? QStringLiteral("Скрытие при захвате: вкл")
                           : QStringLiteral("Скрытие при захвате: выкл");
    if (checked && !applied)
        line += QStringLiteral(" (API недоступен / не применилось)");
    hooks_.log(line);
}

QString TrayPresence::exclusion_text() const {
    return exclusion_->available() ? exclusion_->last_text() : QString();
}

}  // namespace hintwell
