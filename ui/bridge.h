// Carries reports from any thread to the window's slots on the GUI thread:
// the listening session's, the account's, the roles dialog's. Queued across
// threads; every payload is copied into the queued call. On the GUI thread
// itself an emit is a direct call.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include "account/account_events.h"
#include "client/answers.h"

namespace hintwell {

class _Bridge : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void set_hints(QString text);
    void hints_begin();
    // The question of the stream that has just begun (after hints_begin).
    void exchange_begin(QString transcript);
    void hints_commit(QString text);
    void hints_clear();
    void set_status(QString text);
    void set_transcript(QString text);
    void append_log(QString text);
    // Model records and output-mode records exactly as the service sends them.
    void set_models(nlohmann::json models, QString preferred);
    void set_output_modes(nlohmann::json modes, QString current);
    void set_targets(hintwell::DeliveryTargets targets);
    void set_level(double rms);
    void set_account(hintwell::AccountView account);
    void unlock_login();
};

}  // namespace hintwell

#ifdef _WIN32
// Qt for Windows streams MSG, an incomplete type here, into QDebug; probing
// whether a json streams into QDebug would then try json's implicit
// conversion to it and fail to compile. A json has no QDebug form anyway.
template <>
struct QTypeTraits::has_ostream_operator<QDebug, nlohmann::json> : std::false_type {};
#endif

Q_DECLARE_METATYPE(nlohmann::json)
Q_DECLARE_METATYPE(hintwell::DeliveryTargets)
Q_DECLARE_METATYPE(hintwell::AccountView)
