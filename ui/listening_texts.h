// What the listening session's typed reports read as: the status line's and
// the log pane's words for each, and the device list's entries. Pure, so
// every wording is tabled without a window.
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "listening/session_events.h"

namespace hintwell {

// The status line while Hintwell is muted.
extern const QString MUTE_STATUS;
// The device list's entry that only warns (no far-side capture): its data.
inline constexpr const char* WARN_DEVICE = "__warn__";

QString status_text(const StatusEvent& status);
QString note_text(const NoteEvent& note);
// The status line of listening on a source.
QString listening_status(const QString& label);

// A change the capture made by itself: the log pane's line, then the status
// line's (empty: the status line stays as it is).
struct CaptureChangeTexts {
    QString log;
    QString status;
};
CaptureChangeTexts capture_change_texts(const CaptureChange& change);

// The log pane's lines when listening has started; `chosen_label` names the
// device chosen by hand, if it turned out to be gone.
QStringList listening_started_lines(const ListeningStarted& started, const QString& chosen_label);

// One entry of the device list after the automatic choice; without a key the
// entry selects nothing.
struct DeviceEntry {
    QString text;
    std::optional<QString> key;

    bool operator==(const DeviceEntry&) const = default;
};
std::vector<DeviceEntry> device_entries(const DeviceListing& listing);

}  // namespace hintwell
