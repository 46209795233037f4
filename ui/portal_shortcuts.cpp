/*
 * Asks the desktop portal over D-Bus for two global shortcuts and reports their presses and
 * releases as signals. start() subscribes, then CreateSession and BindShortcuts go out one after
 * the other. Each is answered by a method reply that names a request object and by a Response
 * signal from that object; the Response moves the stage from creating to binding to bound.
 * _request holds the path awaited at the moment, _session the handle a press must carry. A failure
 * before bound ends the attempt with one unavailable signal, and start() works only from idle.
 */
#include "ui/portal_shortcuts.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRandomGenerator>
#include <QStringList>

#include "common/env.h"

namespace hintwell {
namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SHORTCUTS_IFACE = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString REQUEST_IFACE = QStringLiteral("org.freedesktop.portal.Request");

}  // namespace

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap options;
};

}  // namespace hintwell

// The macro specialises a Qt template and has to stand at global scope, so the namespace is closed
// around it.
Q_DECLARE_METATYPE(hintwell::PortalShortcut)

namespace hintwell {

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& shortcut) {
    out.beginStructure();
    out << shortcut.id << shortcut.options;
    out.endStructure();
    return out;
}

// Registering the type with Qt D-Bus takes both directions, though the calls here only send it.
// Fields are read in the order they are written.
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& shortcut) {
    in.beginStructure();
    in >> shortcut.id >> shortcut.options;
    in.endStructure();
    return in;
}

namespace {

// Letters and digits only: the token becomes an element of an object path, where a hyphen is not
// allowed.
QString fresh_token() {
    return QStringLiteral("hintwell%1").arg(QRandomGenerator::global()->generate());
}

// The session bus this process was given (tests point the variable at a
// private bus per window); Qt's default look-up when it is not set.
QDBusConnection open_bus(const QString& name) {
    if (const auto address = get_env_nonempty("DBUS_SESSION_BUS_ADDRESS"))
        return QDBusConnection::connectToBus(QString::fromStdString(*address), name);
    return QDBusConnection::sessionBus();
}

// A string or an object path inside a variant.
QString path_text(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

}  // namespace

// The bus is opened under _connection_name, so the class has to declare the name before the bus:
// members are initialised in the order of declaration.
PortalShortcuts::PortalShortcuts(QObject* parent)
    : QObject(parent),
      _connection_name(QStringLiteral("hintwell-portal-%1").arg(fresh_token())),
      _bus(open_bus(_connection_name)) {
    // The list needs its own registration; without both, the shortcuts could not be marshalled
    // into a call.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalShortcuts::~PortalShortcuts() {
    // Only a connection opened under our own name is closed. The fallback in open_bus() is the one
    // Qt shares across the process.
    if (_bus.name() == _connection_name)
        QDBusConnection::disconnectFromBus(_connection_name);
}

QString PortalShortcuts::_request_path(const QString& token) const {
    // The portal builds the path from the caller's unique name: ":1.42" loses the colon, becomes
    // "1_42", and with token t gives PORTAL_PATH/request/1_42/t.
    QString sender = _bus.baseService();
    sender.remove(0, 1).replace(QChar('.'), QChar('_'));
    return QStringLiteral("%1/request/%2/%3").arg(PORTAL_PATH, sender, token);
}

void PortalShortcuts::start() {
    if (_stage != Stage::idle)
        return;
    if (!_bus.isConnected()) {
        _fail(QStringLiteral("no session bus"));
        return;
    }
    // Any path: each request has its own object, known only from its token.
    _bus.connect(PORTAL_SERVICE, QString(), REQUEST_IFACE, QStringLiteral("Response"), this,
                 SLOT(_on_response(QDBusMessage)));
    _bus.connect(PORTAL_SERVICE, PORTAL_PATH, SHORTCUTS_IFACE, QStringLiteral("Activated"), this,
                 SLOT(_on_activated(QDBusMessage)));
    _bus.connect(PORTAL_SERVICE, PORTAL_PATH, SHORTCUTS_IFACE, QStringLiteral("Deactivated"), this,
                 SLOT(_on_deactivated(QDBusMessage)));
    // Set before the call, because _on_response() branches on the stage. The subscriptions above
    // come first too, so an early Response is not missed.
    _stage = Stage::creating;
    const QString token = fresh_token();
    _call(QStringLiteral("CreateSession"),
          {QVariantMap{{QStringLiteral("handle_token"), token},
                       {QStringLiteral("session_handle_token"), fresh_token()}}},
          token);
}

void PortalShortcuts::_call(const QString& method, const QList<QVariant>& args,
                            const QString& token) {
    const QString foretold = _request_path(token);
    // Stored before sending, so a Response that overtakes the method reply is still recognised.
    _request = foretold;
    QDBusMessage call =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, SHORTCUTS_IFACE, method);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, method, foretold](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *finished;
                if (reply.isError()) {
                    // The name says it; a service's message may run to a traceback.
                    const QString message = reply.error().message().section(QChar('\n'), 0, 0);
                    _fail(QStringLiteral("%1: %2 %3").arg(method, reply.error().name(), message));
                    return;
                }
                // Older portals may use another handle than the one foretold.
                // The Response may have come first, and the next call begun:
                // then this answer is stale.
                if (_request == foretold)
                    _request = reply.value().path();
            });
}

void PortalShortcuts::_bind() {
    const auto shortcut = [](const char* id, const QString& description, const char* trigger) {
        return PortalShortcut{
            QString::fromLatin1(id),
            {{QStringLiteral("description"), description},
             {QStringLiteral("preferred_trigger"), QString::fromLatin1(trigger)}}};
    };
    // The signals bring back the id, not the keys; the trigger is only a preference, and other
    // keys may end up bound.
    const QList<PortalShortcut> shortcuts = {
        shortcut(PORTAL_MUTE_ID, QStringLiteral("Мут Hintwell, пока клавиши нажаты"), "CTRL+space"),
        shortcut(PORTAL_FORCE_SEND_ID, QStringLiteral("Отправить текущую фразу сразу"),
                 "CTRL+Return"),
    };
    _stage = Stage::binding;
    const QString token = fresh_token();
    _call(QStringLiteral("BindShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(_session)), QVariant::fromValue(shortcuts),
           QString(), QVariantMap{{QStringLiteral("handle_token"), token}}},
          token);
}

void PortalShortcuts::_on_response(const QDBusMessage& message) {
    if (message.path() != _request || message.arguments().size() < 2)
        return;
    // Cleared before the next step: a repeated Response no longer matches, and a late method reply
    // finds another value than the one it foretold.
    _request.clear();
    const uint code = message.arguments().at(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    if (_stage == Stage::creating) {
        _session = path_text(results.value(QStringLiteral("session_handle")));
        // Code 0 means success, yet without a session handle there is nothing to bind to.
        if (code != 0 || _session.isEmpty()) {
            _fail(QStringLiteral("CreateSession refused (response %1)").arg(code));
            return;
        }
        _bind();
    } else if (_stage == Stage::binding) {
        if (code != 0) {
            _fail(QStringLiteral("BindShortcuts refused (response %1)").arg(code));
            return;
        }
        _stage = Stage::bound;
        emit bound();
    }
}

// True only once bound and for our own session. Requiring two arguments lets the callers read the
// shortcut id at index 1.
bool PortalShortcuts::_ours(const QDBusMessage& message) const {
    return _stage == Stage::bound && message.arguments().size() >= 2 &&
           path_text(message.arguments().at(0)) == _session;
}

void PortalShortcuts::_on_activated(const QDBusMessage& message) {
    if (_ours(message))
        emit activated(message.arguments().at(1).toString());
}

void PortalShortcuts::_on_deactivated(const QDBusMessage& message) {
    if (_ours(message))
        emit deactivated(message.arguments().at(1).toString());
}

void PortalShortcuts::_fail(const QString& why) {
    // The first failure is the one reported, and an error that comes after binding does not undo
    // it.
    if (_stage == Stage::failed || _stage == Stage::bound)
        return;
    _stage = Stage::failed;
    _request.clear();
    emit unavailable(why);
}

}  // namespace hintwell
