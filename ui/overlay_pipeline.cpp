// Listening and the hint pipeline: device list, capture, transcription,
// hint stream and the hints panel.
#include <QComboBox>
#include <QVariant>

#include "ui/overlay.h"

namespace hintwell {
namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void OverlayWindow::_fill_devices() {
    const QVariant previous = device_combo->currentData();
    device_combo->clear();
    _devices_listed = true;
    device_combo->addItem(QString::fromUtf8(AUTO_DEVICE_TEXT));
    try {
        const auto targets = list_capture_targets();
        bool can_capture_far_side = false;
        for (const auto& target : targets) {
            if (target.kind == DeviceKind::wasapi_loopback ||
                target.kind == DeviceKind::loopback_input || target.kind == DeviceKind::cable) {
                can_capture_far_side = true;
            }
        }
        if (!can_capture_far_side) {
            device_combo->addItem(QStringLiteral("⚠ Нет захвата — нужен %1 / Stereo Mix / VB-Cable")
                                      .arg(qs(loopback_backend_name())),
                                  QStringLiteral("__warn__"));
        }
        for (const auto& target : targets) {
            device_combo->addItem(qs(target.label), qs(target.key));
        }
    } catch (const std::exception& error) {
        device_combo->addItem(
            QStringLiteral("(нет устройств: %1)").arg(QString::fromUtf8(error.what())));
    } catch (...) {
        device_combo->addItem(QStringLiteral("(нет устройств: неизвестная ошибка)"));
    }
    if (previous.isValid()) {
        const int index = device_combo->findData(previous);
        if (index >= 0)
            device_combo->setCurrentIndex(index);
    }
}

void OverlayWindow::_toggle_listen() {}

void OverlayWindow::_on_audio_chunk(std::string /*wav_bytes*/, double /*rms*/) {}

void OverlayWindow::_run_stream(const std::string& /*transcript*/) {}

void OverlayWindow::_queue_transcript(const std::string& /*text*/) {}

void OverlayWindow::_flush_pending_after_unmute() {}

void OverlayWindow::_on_hints_clear() {}

void OverlayWindow::_on_hints_begin() {}

void OverlayWindow::_on_hints_draft(const QString& /*text*/) {}

void OverlayWindow::_on_hints_commit(const QString& /*text*/) {}

void OverlayWindow::_render_hints_panel(bool /*scroll*/) {}

void OverlayWindow::_scroll_hints_to_bottom() {}

void OverlayWindow::_clear_dialog() {}

}  // namespace hintwell
