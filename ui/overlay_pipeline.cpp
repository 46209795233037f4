// What the listening session reports, shown; the device list, starting and
// stopping, the mute's status line and the hints panel.
#include <optional>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVariant>

#include "common/log.h"
#include "common/number_text.h"
#include "common/text.h"
#include "render/hintwell_format.h"
#include "ui/latest_text.h"
#include "ui/overlay.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

// Carries the session's reports to the window and the user's listening commands back to the
// session. Reports that only need text become _bridge signals; those that change the window's own
// state are posted as lambdas that copy their arguments and run on this object's thread. Device
// listing, start and stop share _audio_pending, which is set when a task begins and cleared by
// audio_task_done(), so a second press meanwhile does nothing. Streamed hints pass through a relay
// that drops surplus drafts, and the panel slots show them only while the desktop target is on.
constexpr Logger logger{"overlay"};

// Item data of the warning row in the device list. _start_listening() compares against it, so this
// marker is never handed to the session as a device key.
constexpr const char* WARN_DEVICE = "__warn__";
constexpr const char* SIGN_IN_FIRST = "Сначала войдите кодом из бота (/web)";
const QString MUTE_STATUS = QStringLiteral("Мут Hintwell (Ctrl+Space) — собеседник вас слышит");

// Turns a status into the line shown to the user. The switch has no default, so a kind without a
// case falls through to an empty string.
QString status_text(const StatusEvent& status) {
    switch (status.kind) {
        case SessionStatus::transcribing:
            // Fixed notation with three decimals: an rms of 0.01234 is shown as 0.012.
            return QStringLiteral("STT… (rms=%1)").arg(status.rms, 0, 'f', 3);
        case SessionStatus::listening:
            return QStringLiteral("Слушаю · %1").arg(qs(status.text));
        case SessionStatus::queued:
            return QStringLiteral("В очереди…");
        case SessionStatus::sign_in_first:
            return QString::fromUtf8(SIGN_IN_FIRST);
        case SessionStatus::streaming:
            return QStringLiteral("Стрим…");
        case SessionStatus::done:
            return QStringLiteral("Готово · %1").arg(qs(status.text));
        case SessionStatus::service_message:
            return qs(status.text);
        case SessionStatus::no_credits:
            return QStringLiteral("Недостаточно токенов для STT");
        case SessionStatus::forced_send:
            return QStringLiteral("Принудительная отправка…");
        case SessionStatus::dialog_cleared:
            return QStringLiteral("Диалог очищен");
    }
    return {};
}

// Builds the log line for a note. Which optional fields are read depends on the kind: only
// stt_charged looks at the credits and the duration.
QString note_text(const NoteEvent& note) {
    switch (note.kind) {
        case SessionNote::stt_queue_full:
            return QStringLiteral("STT очередь полна — кусок пропущен");
        case SessionNote::stt_charged: {
            // A missing charge is written as 0, while a missing duration leaves its part of the
            // line out.
            std::string line =
                "STT списано: " + decimal_text(note.charged_credits.value_or(0), 4) + " кред.";
            if (note.duration_seconds)
                line += " · " + decimal_text(*note.duration_seconds, 2) + "с";
            return qs(line);
        }
        // A refusal and a transcript get the same prefix, so only the text itself tells them apart
        // in the log.
        case SessionNote::stt_refused:
        case SessionNote::transcript:
            return QStringLiteral("STT: %1").arg(qs(note.text));
        case SessionNote::stt_failed:
            return QStringLiteral("STT err: %1").arg(qs(note.text));
        case SessionNote::transcript_while_muted:
            return QStringLiteral("STT (мут→очередь): %1").arg(qs(note.text));
        case SessionNote::hint_deferred:
            return QStringLiteral("Запрос отложен до конца текущего стрима");
        case SessionNote::stream_refused:
            return QStringLiteral("API: %1").arg(qs(note.text));
        case SessionNote::sign_in_needed:
            return QStringLiteral(
                "STT идёт через API бота — нужен вход (кредиты списываются с аккаунта)");
        case SessionNote::clear_failed:
            return QStringLiteral("Очистка: %1").arg(qs(note.text));
        case SessionNote::dialog_cleared:
            return QStringLiteral("Hintwell: память и карточки сброшены");
        case SessionNote::force_send_muted:
            return QStringLiteral(
                "Ctrl+Enter: сейчас мут (Ctrl+Space) — отпустите, затем повторите");
        case SessionNote::force_sent:
            return QStringLiteral("Ctrl+Enter: фраза принудительно в STT→ИИ");
    }
    return {};
}

}  // namespace

// ---- what the session reports: queued to the GUI thread, in order ----------------

namespace {

// Passes each report to the window method of the same name on the calling thread; the change of
// thread is left to those methods. It holds a plain reference, so the window must outlive it.
class SessionReports : public SessionEvents {
  public:
    explicit SessionReports(OverlayWindow& window) : window_(window) {}

    void session_status(const StatusEvent& s) override { window_.session_status(s); }
    void session_note(const NoteEvent& n) override { window_.session_note(n); }
    void session_transcript(const std::string& t) override { window_.session_transcript(t); }
    void hint_begin(const std::string& t) override { window_.hint_begin(t); }
    void hint_draft(const std::string& t) override { window_.hint_draft(t); }
    void hint_commit(const std::string& t) override { window_.hint_commit(t); }
    void dialog_cleared() override { window_.dialog_cleared(); }
    void level(double rms) override { window_.level(rms); }
    void devices_listed(const DeviceListing& l) override { window_.devices_listed(l); }
    void listening_started(const ListeningStarted& s) override { window_.listening_started(s); }
    void capture_failed(const std::string& m) override { window_.capture_failed(m); }
    void capture_changed(const CaptureChange& c) override { window_.capture_changed(c); }
    void listening_stopped() override { window_.listening_stopped(); }
    void audio_task_done() override { window_.audio_task_done(); }
    void mute_changed(bool muted, const std::optional<std::string>& label) override {
        window_.mute_changed(muted, label);
    }
    void session_expired() override { window_.session_expired(); }

  private:
    OverlayWindow& window_;
};

}  // namespace

std::unique_ptr<SessionEvents> OverlayWindow::_session_reports() {
    return std::make_unique<SessionReports>(*this);
}

void OverlayWindow::session_status(const StatusEvent& status) {
    emit _bridge->set_status(status_text(status));
}

void OverlayWindow::session_note(const NoteEvent& note) {
    emit _bridge->append_log(note_text(note));
}

void OverlayWindow::session_transcript(const std::string& text) {
    emit _bridge->set_transcript(qs(text));
}

// Starts a new hint stream. _draft_relay is replaced here and read in hint_draft() without a lock,
// so the two must not be called at the same time. The new relay has to be in place before the
// first draft of the stream arrives.
void OverlayWindow::hint_begin(const std::string& transcript) {
    // Each stream its own relay: a hand-over still queued for the last one
    // shows that one's draft, never this one's.
    _draft_relay = std::make_shared<LatestText>();
    emit _bridge->hints_begin();
    emit _bridge->exchange_begin(qs(transcript));
}

void OverlayWindow::hint_draft(const std::string& so_far) {
    // One hand-over queued at a time: a stream faster than the window skips
    // drafts instead of piling copies of the growing answer up.
    const std::shared_ptr<LatestText> relay = _draft_relay;
    // Only an accepted offer posts a call. The lambda owns a share of the relay, so it stays alive
    // even if hint_begin() has replaced _draft_relay by then, and the text is taken when the
    // lambda runs, not when it was posted.
    if (relay->offer(so_far)) {
        QMetaObject::invokeMethod(
            _bridge.get(), [this, relay] { emit _bridge->set_hints(qs(relay->take())); },
            Qt::QueuedConnection);
    }
}

// The final text skips the relay and is sent whole, so it cannot be dropped the way a draft can.
void OverlayWindow::hint_commit(const std::string& final_text) {
    emit _bridge->hints_commit(qs(final_text));
}

void OverlayWindow::dialog_cleared() {
    emit _bridge->hints_clear();
    emit _bridge->set_transcript(QString());
}

void OverlayWindow::level(double rms) {
    emit _bridge->set_level(rms);
}

void OverlayWindow::devices_listed(const DeviceListing& listing) {
    // Captured by value because the reference is good only for this call, while the lambda may run
    // later. With the default connection type it runs at once on the window's own thread and is
    // queued from another.
    QMetaObject::invokeMethod(this, [this, listing] { _apply_devices(listing); });
}

void OverlayWindow::listening_started(const ListeningStarted& started) {
    QMetaObject::invokeMethod(this, [this, started] { _on_listening_started(started); });
}

void OverlayWindow::capture_failed(const std::string& message) {
    QMetaObject::invokeMethod(this, [this, message] { _report_capture_failure(message); });
}

void OverlayWindow::capture_changed(const CaptureChange& change) {
    // The whole decision is made inside the posted lambda, because _mute_shown belongs to the
    // window's thread and must be read at the moment the status would be shown.
    QMetaObject::invokeMethod(this, [this, change] {
        const QString now = qs(change.new_label);
        QString status;
        switch (change.kind) {
            case CaptureChange::Kind::device_switched:
                emit _bridge->append_log(QStringLiteral("Устройство вывода сменилось: %1 → %2")
                                             .arg(qs(change.old_label), now));
                status = QStringLiteral("Слушаю · %1").arg(now);
                break;
            case CaptureChange::Kind::server_lost:
                status = QStringLiteral("Захват: звуковой сервер недоступен — переподключаюсь…");
                emit _bridge->append_log(status);
                break;
            case CaptureChange::Kind::resumed:
                emit _bridge->append_log(QStringLiteral("Устройство: %1").arg(now));
                status = QStringLiteral("Слушаю · %1").arg(now);
                break;
            case CaptureChange::Kind::chosen_device_lost:
                // The loss is always logged. Without a new label status stays empty, and the check
                // below then leaves the current status line alone.
                emit _bridge->append_log(
                    QStringLiteral(
                        "Выбранное устройство больше не найдено: %1 — выбрано автоматически")
                        .arg(qs(change.old_label)));
                if (!now.isEmpty())
                    status = QStringLiteral("Слушаю · %1").arg(now);
                break;
        }
        // The mute's line stays; its end names the source in use then.
        if (!status.isEmpty() && !_mute_shown)
            emit _bridge->set_status(status);
    });
}

void OverlayWindow::listening_stopped() {
    emit _bridge->set_status(QStringLiteral("Захват остановлен"));
}

void OverlayWindow::audio_task_done() {
    // Ends the wait begun by a listing, a start or a stop. If this report did not come, both
    // buttons would stay disabled.
    QMetaObject::invokeMethod(this, [this] { _set_audio_pending(false); });
}

void OverlayWindow::mute_changed(bool muted, const std::optional<std::string>& listening_label) {
    QMetaObject::invokeMethod(
        this, [this, muted, listening_label] { _show_mute(muted, listening_label); });
}

// ---- listening ------------------------------------------------------------------

void OverlayWindow::_set_audio_pending(bool pending) {
    // The flag and the buttons change together. The flag is still needed, because _fill_devices()
    // and _toggle_listen() check it themselves and do not rely on a disabled button.
    _audio_pending = pending;
    _ui.listen_btn->setEnabled(!pending);
    _ui.refresh_dev_btn->setEnabled(!pending);
}

bool OverlayWindow::_audio_work_running() const {
    // Asks the session itself, since _audio_pending is cleared only once the lambda from
    // audio_task_done() has run.
    return _session->audio_work_running();
}

void OverlayWindow::_fill_devices() {
    // Set even when the check below returns without starting a listing.
    _devices_listed = true;
    // The sound server may take its time or never answer: the listing runs
    // off this thread, one audio task at a time.
    if (_audio_pending)
        return;
    // Set before the call, so a completion report that comes straight back still finds the flag
    // set and clears it.
    _set_audio_pending(true);
    _session->list_devices();
}

// Rebuilds the list and keeps the selection by key, not by row, because rows shift. With targets a
// and b, a is row 1 when far-side capture exists, but row 2 when the warning row is put in before
// it.
void OverlayWindow::_apply_devices(const DeviceListing& listing) {
    // Must be read before clear(). The automatic row carries no data, so it gives an invalid value
    // here.
    const QVariant previous = _ui.device_combo->currentData();
    _ui.device_combo->clear();
    _ui.device_combo->addItem(QString::fromUtf8(AUTO_DEVICE_TEXT));
    // The error row gets no item data, so starting with it selected acts like the automatic
    // choice.
    if (listing.error) {
        _ui.device_combo->addItem(QStringLiteral("(нет устройств: %1)").arg(qs(*listing.error)));
        _report_capture_failure(*listing.error);
    } else {
        if (!listing.far_side_capture) {
            _ui.device_combo->addItem(
                QStringLiteral("⚠ Нет захвата — нужен %1 / Stereo Mix / VB-Cable")
                    .arg(qs(listing.loopback_name)),
                QString::fromUtf8(WARN_DEVICE));
        }
        for (const auto& target : listing.targets) {
            _ui.device_combo->addItem(qs(target.label), qs(target.key));
        }
    }
    // If the earlier key is gone, findData() gives -1 and the selection stays on the automatic
    // row, which became current as the first item added to the empty list.
    if (previous.isValid()) {
        const int index = _ui.device_combo->findData(previous);
        if (index >= 0)
            _ui.device_combo->setCurrentIndex(index);
    }
}

void OverlayWindow::_toggle_listen() {
    // A listing, start or stop under way answers this press when it is done.
    if (_audio_pending)
        return;
    // Decided by the session's state, not by the button's text, which changes at other moments.
    if (_session->listening()) {
        _stop_listening();
    } else {
        _start_listening();
    }
}

// Notices a capture that ended on its own. Once the session is no longer listening there is
// nothing to watch, so the watch stops itself.
void OverlayWindow::_check_capture() {
    if (!_session->listening()) {
        _capture_watch->stop();
        return;
    }
    // _stop_listening() also stops the watch, so one failure is not logged again on a later check.
    if (const auto failure = _session->capture_failure()) {
        logger.error(format_s("capture ended: %s", {*failure}));
        _stop_listening(*failure);
    }
}

// Used for the user's stop, without a failure, and for a broken capture, with its message. The
// button text changes at once, but the button is disabled until the task is done if the session
// reports that it began one.
void OverlayWindow::_stop_listening(const std::optional<std::string>& failure) {
    _capture_watch->stop();
    _hotkeys->stop();
    _ui.listen_btn->setText(QStringLiteral("Слушать"));
    // The session ends the mute first, then stops the capture off this thread.
    if (_session->stop_listening(failure))
        _set_audio_pending(true);
}

// Takes the device from the list and asks the session to start. The button's text is not touched
// here: _on_listening_started() changes it, so a start that fails leaves it as it was. The wait is
// set only if the session accepted the task; a completion from another thread is posted to this
// one and cannot run before that.
void OverlayWindow::_start_listening() {
    const QVariant selected = _ui.device_combo->currentData();
    const bool warning_item =
        selected.isValid() && selected.toString() == QLatin1String(WARN_DEVICE);
    // Signed out, the session's refusal comes first.
    if (warning_item && _service->ready()) {
        emit _bridge->set_status(QStringLiteral("Выберите реальное устройство или Авто"));
        return;
    }
    // Stays empty for the automatic row, for the error row, and for the warning row while signed
    // out, so the marker is not passed on as a key.
    std::optional<std::string> target_key;
    if (selected.isValid() && !warning_item)
        target_key = selected.toString().toStdString();
    // Named in the log pane if that device turns out to be gone.
    _listening_chosen_label = target_key ? _ui.device_combo->currentText() : QString();
    // Opening the streams runs off this thread, and the button waits, so a
    // second press starts nothing more.
    if (_session->start_listening(std::move(target_key)))
        _set_audio_pending(true);
}

void OverlayWindow::_on_listening_started(const ListeningStarted& started) {
    const QString label = qs(started.label);
    _ui.listen_btn->setText(QStringLiteral("Стоп"));
    emit _bridge->set_status(QStringLiteral("Слушаю · %1").arg(label));
    // Uses the label saved when the start was asked for, since the list's selection may have
    // changed while the streams were opening.
    if (started.chosen_missing) {
        emit _bridge->append_log(
            QStringLiteral("Выбранное устройство больше не найдено: %1 — выбрано автоматически")
                .arg(_listening_chosen_label));
    }
    emit _bridge->append_log(QStringLiteral("Устройство: %1").arg(label));
    emit _bridge->append_log(QStringLiteral(
        "VAD: фраза → пауза ~0.7с или max 14с → Whisper → ИИ (хвост при Стоп тоже уходит)"));
    emit _bridge->append_log(
        QStringLiteral("STT: через API бота (Whisper + списание кредитов, наценка как у моделей)"));
    emit _bridge->append_log(QStringLiteral(
        "Хоткей: Ctrl+Space — мут Hintwell; Ctrl+Enter — сразу отправить фразу в ИИ"));
    // Both start only now that the session has reported listening; _check_capture() would stop the
    // watch if it ran while the session was not listening.
    _hotkeys->start();
    _capture_watch->start();
    // Only a warning: listening on the microphone goes on.
    if (started.kind == DeviceKind::mic) {
        emit _bridge->append_log(QStringLiteral(
            "Внимание: выбран микрофон — собеседника из звонка может не быть. Выберите LOOPBACK "
            "наушников (общий захват того, что играет)."));
    }
}

// Serves failed listings as well as failed captures. The status line gets a prefix; the log gets
// the bare message.
void OverlayWindow::_report_capture_failure(const std::string& message) {
    emit _bridge->set_status(QStringLiteral("Захват: %1").arg(qs(message)));
    emit _bridge->append_log(qs(message));
}

// Swaps the status line for the mute's line and back. Each mute must be ended before the next
// begins, or the saved text would be the mute's line itself.
void OverlayWindow::_show_mute(bool muted, const std::optional<std::string>& listening_label) {
    if (muted) {
        _pause_status_before = _ui.status_lbl->text();
        _mute_shown = true;
        _ui.status_lbl->setText(MUTE_STATUS);
        emit _bridge->append_log(QStringLiteral("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"));
        return;
    }
    _mute_shown = false;
    // A label given by the session wins over the saved text, and the saved text over the plain
    // word. With "В очереди…" saved and the label "USB", the line becomes "Слушаю · USB".
    QString restore =
        _pause_status_before.isEmpty() ? QStringLiteral("Слушаю") : _pause_status_before;
    if (listening_label)
        restore = QStringLiteral("Слушаю · %1").arg(qs(*listening_label));
    _ui.status_lbl->setText(restore);
    emit _bridge->append_log(QStringLiteral("Хоткей: снова слушаю собеседника"));
}

// ---- hints panel -------------------------------------------------------------

void OverlayWindow::_on_hints_clear() {
    // Not tied to the desktop target, so hints shown before it was switched off can still be
    // cleared.
    _hints_panel->clear();
}

void OverlayWindow::_on_hints_begin() {
    // The target is checked anew for every signal, here and in the two slots below, so switching
    // it off in mid-stream also keeps the remaining drafts and the final text off the panel.
    if (_settings->targets().desktop)
        _hints_panel->begin();
}

void OverlayWindow::_on_hints_draft(const QString& text) {
    if (_settings->targets().desktop)
        _hints_panel->draft(text.toStdString());
}

void OverlayWindow::_on_hints_commit(const QString& text) {
    if (_settings->targets().desktop)
        _hints_panel->commit(text.toStdString());
}

void OverlayWindow::_clear_dialog() {
    // Only asks the session; the panel and the transcript are emptied when it reports back through
    // dialog_cleared().
    _session->clear_dialog();
}

}  // namespace hintwell
