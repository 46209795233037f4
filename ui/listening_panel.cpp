#include "ui/listening_panel.h"

#include <utility>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTime>
#include <QTimer>
#include <QVariant>

#include "common/log.h"
#include "common/text.h"
#include "listening/level_meter.h"
#include "ui/bridge.h"
#include "ui/hints_panel.h"
#include "ui/latest_text.h"
#include "ui/listening_texts.h"
#include "ui/panel_widgets.h"
#include "ui/qt_text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

}  // namespace

ListeningPanel::ListeningPanel(const PanelWidgets& ui, _Bridge& bridge, HintsPanel& hints,
                               SpeechService& service, ListeningParts parts, Hooks hooks)
    : ui_(ui),
      bridge_(bridge),
      hints_(hints),
      service_(service),
      hooks_(std::move(hooks)),
      draft_relay_(std::make_shared<LatestText>()) {
    connect(&bridge_, &_Bridge::set_status, this, &ListeningPanel::show_status);
    connect(&bridge_, &_Bridge::set_transcript, this, &ListeningPanel::show_transcript);
    connect(&bridge_, &_Bridge::set_level, this, &ListeningPanel::show_level);
    connect(&bridge_, &_Bridge::set_hints, this, &ListeningPanel::hints_draft);
    connect(&bridge_, &_Bridge::hints_begin, this, &ListeningPanel::hints_begin);
    connect(&bridge_, &_Bridge::exchange_begin, this, &ListeningPanel::exchange_begin);
    connect(&bridge_, &_Bridge::hints_commit, this, &ListeningPanel::hints_commit);
    connect(&bridge_, &_Bridge::hints_clear, this, &ListeningPanel::hints_clear);

    capture_watch_ = new QTimer(this);
    capture_watch_->setInterval(500);
    connect(capture_watch_, &QTimer::timeout, this, &ListeningPanel::check_capture);

    session_ = std::make_unique<ListeningSession>(service_, *this, std::move(parts));
}

ListeningPanel::~ListeningPanel() {
    session_->shutdown();
}

// ---- what the session reports: queued to the GUI thread, in order ----------------

void ListeningPanel::session_status(const StatusEvent& status) {
    emit bridge_.set_status(status_text(status));
}

void ListeningPanel::session_note(const NoteEvent& note) {
    emit bridge_.append_log(note_text(note));
}

void ListeningPanel::session_transcript(const std::string& text) {
    emit bridge_.set_transcript(qs(text));
}

void ListeningPanel::hint_begin(const std::string& transcript) {
    // Each stream its own relay: a hand-over still queued for the last one
    // shows that one's draft, never this one's.
    draft_relay_ = std::make_shared<LatestText>();
    emit bridge_.hints_begin();
    emit bridge_.exchange_begin(qs(transcript));
}

void ListeningPanel::hint_draft(const std::string& so_far) {
    // One hand-over queued at a time: a stream faster than the window skips
    // drafts instead of piling copies of the growing answer up.
    const std::shared_ptr<LatestText> relay = draft_relay_;
    if (relay->offer(so_far)) {
        _Bridge* bridge = &bridge_;
        QMetaObject::invokeMethod(
            bridge, [bridge, relay] { emit bridge->set_hints(qs(relay->take())); },
            Qt::QueuedConnection);
    }
}

void ListeningPanel::hint_commit(const std::string& final_text) {
    emit bridge_.hints_commit(qs(final_text));
}

void ListeningPanel::dialog_cleared() {
    emit bridge_.hints_clear();
    emit bridge_.set_transcript(QString());
}

void ListeningPanel::level(double rms) {
    emit bridge_.set_level(rms);
}

void ListeningPanel::devices_listed(const DeviceListing& listing) {
    QMetaObject::invokeMethod(this, [this, listing] { apply_devices(listing); });
}

void ListeningPanel::listening_started(const ListeningStarted& started) {
    QMetaObject::invokeMethod(this, [this, started] { on_listening_started(started); });
}

void ListeningPanel::capture_failed(const std::string& message) {
    QMetaObject::invokeMethod(this, [this, message] { report_capture_failure(message); });
}

void ListeningPanel::capture_changed(const CaptureChange& change) {
    QMetaObject::invokeMethod(this, [this, change] { on_capture_changed(change); });
}

void ListeningPanel::listening_stopped() {
    emit bridge_.set_status(QStringLiteral("Захват остановлен"));
}

void ListeningPanel::audio_task_done() {
    QMetaObject::invokeMethod(this, [this] { set_audio_pending(false); });
}

void ListeningPanel::mute_changed(bool muted, const std::optional<std::string>& listening_label) {
    QMetaObject::invokeMethod(
        this, [this, muted, listening_label] { show_mute(muted, listening_label); });
}

void ListeningPanel::session_expired() {
    QMetaObject::invokeMethod(this, [this] {
        if (hooks_.session_expired)
            hooks_.session_expired();
    });
}

// ---- the device list and listening ------------------------------------------------

void ListeningPanel::set_audio_pending(bool pending) {
    audio_pending_ = pending;
    ui_.listen_btn->setEnabled(!pending && !start_waits_);
    ui_.refresh_dev_btn->setEnabled(!pending);
    start_if_waiting();
}

void ListeningPanel::set_token_pending(bool pending) {
    token_pending_ = pending;
    start_if_waiting();
}

void ListeningPanel::drop_waiting_start() {
    if (std::exchange(start_waits_, false))
        ui_.listen_btn->setEnabled(!audio_pending_);
}

void ListeningPanel::start_if_waiting() {
    // One audio task at a time: a listing under way finishes first.
    if (!start_waits_ || token_pending_ || audio_pending_)
        return;
    start_waits_ = false;
    ui_.listen_btn->setEnabled(true);
    start_listening();
}

void ListeningPanel::list_devices() {
    devices_listed_ = true;
    // The sound server may take its time or never answer: the listing runs
    // off this thread, one audio task at a time.
    if (audio_pending_)
        return;
    set_audio_pending(true);
    session_->list_devices();
}

void ListeningPanel::apply_devices(const DeviceListing& listing) {
    QComboBox* combo = ui_.device_combo;
    const QVariant previous = combo->currentData();
    combo->clear();
    combo->addItem(QString::fromUtf8(AUTO_DEVICE_TEXT));
    for (const DeviceEntry& entry : device_entries(listing)) {
        if (entry.key)
            combo->addItem(entry.text, *entry.key);
        else
            combo->addItem(entry.text);
    }
    if (listing.error)
        report_capture_failure(*listing.error);
    if (previous.isValid()) {
        const int index = combo->findData(previous);
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
}

void ListeningPanel::toggle_listen() {
    // A listing, start or stop under way answers this press when it is done.
    if (audio_pending_ || start_waits_)
        return;
    if (session_->listening()) {
        stop_listening();
    } else if (token_pending_) {
        start_waits_ = true;
        ui_.listen_btn->setEnabled(false);
    } else {
        start_listening();
    }
}

void ListeningPanel::check_capture() {
    if (!session_->listening()) {
        capture_watch_->stop();
        return;
    }
    if (const auto failure = session_->capture_failure()) {
        logger.error(format_s("capture ended: %s", {*failure}));
        stop_listening(*failure);
    }
}

void ListeningPanel::stop_listening(const std::optional<std::string>& failure) {
    capture_watch_->stop();
    hooks_.listening_changed(false);
    ui_.listen_btn->setText(QStringLiteral("Слушать"));
    // The session ends the mute first, then stops the capture off this thread.
    if (session_->stop_listening(failure))
        set_audio_pending(true);
}

void ListeningPanel::shutdown_capture(bool flush) {
    capture_watch_->stop();
    hooks_.listening_changed(false);
    ui_.listen_btn->setText(QStringLiteral("Слушать"));
    // Ends the mute too; the capture stops on this thread.
    session_->stop_capture_now(flush);
}

void ListeningPanel::start_listening() {
    const QVariant selected = ui_.device_combo->currentData();
    const bool warning_item =
        selected.isValid() && selected.toString() == QLatin1String(WARN_DEVICE);
    // Signed out, the session's refusal comes first.
    if (warning_item && service_.ready()) {
        emit bridge_.set_status(QStringLiteral("Выберите реальное устройство или Авто"));
        return;
    }
    std::optional<std::string> target_key;
    if (selected.isValid() && !warning_item)
        target_key = selected.toString().toStdString();
    // Named in the log pane if that device turns out to be gone.
    chosen_label_ = target_key ? ui_.device_combo->currentText() : QString();
    // Opening the streams runs off this thread, and the button waits, so a
    // second press starts nothing more.
    if (session_->start_listening(std::move(target_key)))
        set_audio_pending(true);
}

void ListeningPanel::on_listening_started(const ListeningStarted& started) {
    ui_.listen_btn->setText(QStringLiteral("Стоп"));
    emit bridge_.set_status(listening_status(qs(started.label)));
    for (const QString& line : listening_started_lines(started, chosen_label_))
        emit bridge_.append_log(line);
    hooks_.listening_changed(true);
    capture_watch_->start();
}

void ListeningPanel::on_capture_changed(const CaptureChange& change) {
    const CaptureChangeTexts texts = capture_change_texts(change);
    emit bridge_.append_log(texts.log);
    // The mute's line stays; its end names the source in use then.
    if (!texts.status.isEmpty() && !mute_shown_)
        emit bridge_.set_status(texts.status);
}

void ListeningPanel::report_capture_failure(const std::string& message) {
    emit bridge_.set_status(QStringLiteral("Захват: %1").arg(qs(message)));
    emit bridge_.append_log(qs(message));
}

// ---- the status line and the mute -------------------------------------------------

void ListeningPanel::show_status(const QString& text) {
    // While muted the mute message stays; what arrives is kept for later.
    if (mute_shown_) {
        status_before_mute_ = text;
        return;
    }
    ui_.status_lbl->setText(text);
}

void ListeningPanel::show_mute(bool muted, const std::optional<std::string>& listening_label) {
    if (muted) {
        status_before_mute_ = ui_.status_lbl->text();
        mute_shown_ = true;
        ui_.status_lbl->setText(MUTE_STATUS);
        emit bridge_.append_log(QStringLiteral("Хоткей: мут Hintwell (новые STT→ИИ на паузе)"));
        return;
    }
    mute_shown_ = false;
    QString restore =
        status_before_mute_.isEmpty() ? QStringLiteral("Слушаю") : status_before_mute_;
    if (listening_label)
        restore = listening_status(qs(*listening_label));
    ui_.status_lbl->setText(restore);
    emit bridge_.append_log(QStringLiteral("Хоткей: снова слушаю собеседника"));
}

void ListeningPanel::show_transcript(const QString& text) {
    ui_.manual_input->setPlainText(text);
}

void ListeningPanel::show_level(double rms) {
    ui_.level_lbl->setText(qs(level_meter_text(rms)));
}

// ---- the hints view -------------------------------------------------------------

void ListeningPanel::hints_clear() {
    hints_.clear();
}

void ListeningPanel::hints_begin() {
    if (hooks_.show_hints())
        hints_.begin();
}

void ListeningPanel::hints_draft(const QString& text) {
    if (hooks_.show_hints())
        hints_.draft(text.toStdString());
}

void ListeningPanel::hints_commit(const QString& text) {
    if (hooks_.show_hints())
        hints_.commit(text.toStdString());
}

void ListeningPanel::exchange_begin(const QString& transcript) {
    hints_.exchange(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString(),
                    transcript.toStdString());
}

}  // namespace hintwell
